// Helpers of the light client tests: a chain of signed headers whose validator sets the test
// chooses per height, and a provider over it that records what it was asked and can be told to
// serve forged answers. Included by tests only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/lite2/provider/provider.h"
#include "engine/state/test_util.h"
#include "engine/types/test_util.h"

namespace engine::lite2::testing {

using ValsPtr = std::shared_ptr<engine::types::ValidatorSet>;
using HeaderPtr = std::shared_ptr<engine::types::SignedHeader>;

inline const std::string kChainID = "lite2-chain";

// Validators with the given key seeds, power 10 each (or the powers given).
inline ValsPtr Vals(const std::vector<uint8_t>& seeds, const std::vector<int64_t>& powers = {}) {
  std::vector<engine::types::ValidatorPtr> vs;
  for (size_t i = 0; i < seeds.size(); ++i) {
    auto v = std::make_shared<engine::types::Validator>();
    auto pk = engine::types::testing::Key(seeds[i]).PubKey();
    v->PubKey = pk;
    v->Address = libs::bytes::HexBytes(pk->Address());
    v->VotingPower = powers.empty() ? 10 : powers[i];
    vs.push_back(v);
  }
  return engine::types::ValidatorSet::New(vs);
}

inline platform::gotext::Time HeaderTime(int64_t h) { return engine::state::testing::GenesisTime().Add(h * 1000000000LL); }
// A moment after every header of a test chain of up to 10,000 heights.
inline platform::gotext::Time Later() { return HeaderTime(20000); }

// Heights 1..n; height h is signed by valsAt(h) and names valsAt(h+1) as its successor. Each
// header names the previous one's block id.
struct Chain {
  std::string chainID = kChainID;
  std::map<int64_t, ValsPtr> sets;
  std::map<int64_t, HeaderPtr> headers;

  Chain(int64_t n, const std::function<ValsPtr(int64_t)>& valsAt, std::string chain = kChainID)
      : chainID(std::move(chain)) {
    for (int64_t h = 1; h <= n + 1; ++h) sets[h] = valsAt(h);
    engine::types::BlockID last;
    for (int64_t h = 1; h <= n; ++h) {
      headers[h] = Sign(h, last, sets[h], sets[h + 1]);
      last = headers[h]->Commit->BlockID;
    }
  }

  // A header of height h signed by `signers`, claiming `vals` and `next` as its sets.
  HeaderPtr Sign(int64_t h, const engine::types::BlockID& last, const ValsPtr& vals, const ValsPtr& next,
                 const ValsPtr& signers = nullptr, platform::Bytes appHash = platform::Bytes(32, 0xAA),
                 std::optional<platform::gotext::Time> time = std::nullopt, std::string chain = "") const {
    auto hd = std::make_shared<engine::types::Header>();
    hd->ChainID = chain.empty() ? chainID : chain;
    hd->Height = h;
    hd->Time = time ? *time : HeaderTime(h);
    hd->LastBlockID = last;
    hd->ValidatorsHash = libs::bytes::HexBytes(vals->Hash());
    hd->NextValidatorsHash = libs::bytes::HexBytes(next->Hash());
    hd->AppHash = libs::bytes::HexBytes(std::move(appHash));
    hd->ProposerAddress = vals->Validators[0]->Address;
    engine::types::BlockID id{libs::bytes::HexBytes(hd->Hash()),
                              engine::types::PartSetHeader{1, platform::Bytes(32, 7)}};
    auto sh = std::make_shared<engine::types::SignedHeader>();
    sh->Header = hd;
    sh->Commit = engine::state::testing::SignCommit(signers ? *signers : *vals, hd->ChainID, h, id, hd->Time);
    return sh;
  }

  const platform::Bytes Hash(int64_t h) const { return headers.at(h)->Header->Hash(); }
};

// A provider over a chain. Asked heights are recorded in order; `forge` may replace an answer.
class ChainProvider final : public provider::Provider {
 public:
  explicit ChainProvider(const Chain& chain, std::string name = "chain") : chain_(chain), name_(std::move(name)) {}

  std::function<HeaderPtr(int64_t)> forge;  // null answer: serve the chain's own

  std::string ChainID() const override { return chain_.chainID; }
  platform::Result<HeaderPtr> SignedHeader(int64_t height) override {
    {
      std::lock_guard l(mu_);
      headerCalls_.push_back(height);
    }
    if (forge) {
      if (auto f = forge(height)) return f;
    }
    if (height == 0) return chain_.headers.rbegin()->second;
    auto it = chain_.headers.find(height);
    if (it == chain_.headers.end()) return platform::Err("height " + std::to_string(height) + " not found");
    return it->second;
  }
  platform::Result<ValsPtr> ValidatorSet(int64_t height) override {
    ++valsCalls;
    if (height == 0) height = chain_.headers.rbegin()->first;
    auto it = chain_.sets.find(height);
    if (it == chain_.sets.end()) return platform::Err("validators of " + std::to_string(height) + " not found");
    return it->second->Copy();
  }
  std::string String() const override { return name_; }

  std::vector<int64_t> HeaderCalls() {
    std::lock_guard l(mu_);
    return headerCalls_;
  }
  void Reset() {
    std::lock_guard l(mu_);
    headerCalls_.clear();
    valsCalls = 0;
  }
  std::atomic<int> valsCalls{0};

 private:
  const Chain& chain_;
  std::string name_;
  std::mutex mu_;
  std::vector<int64_t> headerCalls_;
};

}  // namespace engine::lite2::testing
