#include "engine/lite/dynamic_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "engine/lite/errors.h"
#include "engine/state/test_util.h"
#include "engine/types/test_util.h"
#include "platform/encoding/hex.h"

namespace engine::lite {
namespace {

using engine::types::ValidatorSet;
using ValsPtr = std::shared_ptr<ValidatorSet>;

const std::string kChain = "lite-chain";

ValsPtr Vals(std::vector<uint8_t> seeds) {
  std::vector<engine::types::ValidatorPtr> vs;
  for (auto s : seeds) {
    auto v = std::make_shared<engine::types::Validator>();
    auto pk = engine::types::testing::Key(s).PubKey();
    v->PubKey = pk;
    v->Address = libs::bytes::HexBytes(pk->Address());
    v->VotingPower = 10;
    vs.push_back(v);
  }
  return ValidatorSet::New(vs);
}

// A chain whose height h is signed by sets[h]; full commits carry sets[h] and sets[h+1].
struct Chain {
  std::map<int64_t, ValsPtr> sets;
  FullCommit At(int64_t h) const {
    auto vals = sets.at(h);
    auto next = sets.at(h + 1);
    auto hd = std::make_shared<engine::types::Header>();
    hd->ChainID = kChain;
    hd->Height = h;
    hd->Time = engine::state::testing::GenesisTime().Add(h * 1000000000LL);
    hd->ValidatorsHash = libs::bytes::HexBytes(vals->Hash());
    hd->NextValidatorsHash = libs::bytes::HexBytes(next->Hash());
    hd->ProposerAddress = vals->Validators[0]->Address;
    engine::types::BlockID id{libs::bytes::HexBytes(hd->Hash()),
                              engine::types::PartSetHeader{1, platform::Bytes(32, 7)}};
    FullCommit fc;
    fc.SignedHeader.Header = hd;
    fc.SignedHeader.Commit = engine::state::testing::SignCommit(*vals, kChain, h, id, hd->Time);
    fc.Validators = vals;
    fc.NextValidators = next;
    return fc;
  }
};

// A provider over a map of full commits; the trusted store and the source are both this.
class MemProvider final : public PersistentProvider {
 public:
  explicit MemProvider(const Chain* chain = nullptr) : chain_(chain) {}
  std::atomic<int> fullCommitCalls{0};

  platform::Result<FullCommit> LatestFullCommit(const std::string&, int64_t minHeight, int64_t maxHeight) override {
    ++fullCommitCalls;
    std::lock_guard lock(mu_);
    if (chain_) {
      for (int64_t h = maxHeight; h >= minHeight && h > 0; --h) {
        if (chain_->sets.contains(h) && chain_->sets.contains(h + 1)) return chain_->At(h);
      }
      return std::unexpected(errors::ErrCommitNotFound());
    }
    auto it = maxHeight == 0 ? fcs_.end() : fcs_.upper_bound(maxHeight);
    while (it != fcs_.begin()) {
      --it;
      if (it->first < minHeight) break;
      return it->second;
    }
    return std::unexpected(errors::ErrCommitNotFound());
  }
  void SetLogger(libs::log::LoggerPtr) override {}
  platform::Result<ValsPtr> ValidatorSet(const std::string& chainID, int64_t height) override {
    std::lock_guard lock(mu_);
    if (chain_) {
      if (chain_->sets.contains(height)) return chain_->sets.at(height);
    } else if (auto it = vals_.find(height); it != vals_.end()) {
      return it->second;
    }
    return std::unexpected(errors::ErrUnknownValidators(chainID, height));
  }
  platform::Result<void> SaveFullCommit(const FullCommit& fc) override {
    std::lock_guard lock(mu_);
    fcs_[fc.Height()] = fc;
    vals_[fc.Height()] = fc.Validators;
    vals_[fc.Height() + 1] = fc.NextValidators;
    return {};
  }
  std::vector<int64_t> Heights() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto& [h, _] : fcs_) out.push_back(h);
    return out;
  }

 private:
  const Chain* chain_;
  std::mutex mu_;
  std::map<int64_t, FullCommit> fcs_;
  std::map<int64_t, ValsPtr> vals_;
};

// A chain of `n` heights (sets known up to n + 1) where the set changes completely at each
// height listed in `changes`.
Chain MakeChain(int64_t n, std::vector<int64_t> changes) {
  Chain c;
  uint8_t seed = 1;
  for (int64_t h = 1; h <= n + 1; ++h) {
    if (std::find(changes.begin(), changes.end(), h) != changes.end()) seed = static_cast<uint8_t>(seed + 3);
    c.sets[h] = Vals({seed, static_cast<uint8_t>(seed + 1), static_cast<uint8_t>(seed + 2)});
  }
  return c;
}

struct Trust {
  Chain chain;
  std::shared_ptr<MemProvider> trusted = std::make_shared<MemProvider>();
  std::shared_ptr<MemProvider> source;
  std::shared_ptr<DynamicVerifier> v;
  Trust(int64_t n, std::vector<int64_t> changes, int64_t seedHeight = 1) : chain(MakeChain(n, changes)) {
    source = std::make_shared<MemProvider>(&chain);
    EXPECT_TRUE(trusted->SaveFullCommit(chain.At(seedHeight)));
    v = NewDynamicVerifier(kChain, trusted, source);
  }
};

TEST(LiteDynamicVerifier, FollowsTheChain) {
  {
    // Adjacent height, same set: verified directly and saved with the trusted next set.
    Trust s(10, {});
    ASSERT_TRUE(s.v->Verify(s.chain.At(2).SignedHeader));
    EXPECT_EQ(s.trusted->Heights(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(s.v->LastTrustedHeight(), 2);
    // Already trusted with the same header: no call to the source.
    int before = s.source->fullCommitCalls;
    ASSERT_TRUE(s.v->Verify(s.chain.At(2).SignedHeader));
    EXPECT_EQ(s.source->fullCommitCalls, before);
  }
  {
    // A long gap without set changes: the trusted next set vouches at once, nothing fetched.
    Trust s(40, {});
    ASSERT_TRUE(s.v->Verify(s.chain.At(30).SignedHeader));
    EXPECT_EQ(s.source->fullCommitCalls, 0);
    EXPECT_EQ(s.trusted->Heights(), (std::vector<int64_t>{1, 30}));
  }
  {
    // A gap over which the set changed completely twice: the halving search trusts what it
    // needs on the way and ends.
    Trust s(40, {9, 25});
    auto r = s.v->Verify(s.chain.At(40).SignedHeader);
    ASSERT_TRUE(r) << r.error().Text();
    auto hs = s.trusted->Heights();
    EXPECT_EQ(hs.back(), 40);
    EXPECT_GT(hs.size(), 3u);
  }
  {
    // The source does not know the next set yet: accepted, not saved.
    Trust s(6, {});
    auto sh = s.chain.At(6).SignedHeader;
    s.chain.sets.erase(7);
    ASSERT_TRUE(s.v->Verify(sh));
    EXPECT_EQ(s.trusted->Heights(), (std::vector<int64_t>{1}));
  }
}

TEST(LiteDynamicVerifier, Refusals) {
  {
    // The trusted next set does not match the header's set at the adjacent height.
    Trust s(10, {3});
    auto sh = s.chain.At(3).SignedHeader;
    ASSERT_TRUE(s.v->Verify(s.chain.At(2).SignedHeader));
    Chain other = MakeChain(10, {});
    other.sets[3] = Vals({20, 21, 22});
    other.sets[4] = other.sets[3];
    auto forged = other.At(3).SignedHeader;
    auto r = s.v->Verify(forged);
    ASSERT_FALSE(r);
    // Height 2's next set (the chain's real set of 3) does not vouch for the forged set.
    EXPECT_EQ(r.error().Text(), "Validator set is different. Got " +
                                    platform::encoding::HexEncodeUpper(s.chain.sets[3]->Hash()) + " want " +
                                    platform::encoding::HexEncodeUpper(other.sets[3]->Hash()));
  }
  {
    // Adjacent heights whose sets share nothing: the search has no middle height to trust and
    // ends with the unexpected-validators error instead of searching forever.
    Trust s(10, {6}, 4);
    Chain forgedSource = s.chain;
    forgedSource.sets[5] = Vals({30, 31, 32});  // height 5 claims a set unrelated to height 4's next set
    forgedSource.sets[6] = s.chain.sets[6];
    auto src = std::make_shared<MemProvider>(&forgedSource);
    auto v = NewDynamicVerifier(kChain, s.trusted, src);
    auto r = v->Verify(forgedSource.At(6).SignedHeader);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("Validator set is different.")) << r.error().Text();
    EXPECT_EQ(s.trusted->Heights(), (std::vector<int64_t>{4}));
  }
}

TEST(LiteDynamicVerifier, SameHeightFromSeveralThreads) {
  Trust s(30, {10, 20});
  auto sh = s.chain.At(30).SignedHeader;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ok += s.v->Verify(sh).has_value() ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(s.trusted->Heights().back(), 30);
}

}  // namespace
}  // namespace engine::lite
