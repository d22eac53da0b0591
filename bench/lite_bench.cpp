// The first-generation light client's cost of verifying one commit, beside the bare ed25519
// checks of the same signatures with libsodium in the same run.
//
//   BM_LiteVerifyCommit/<n>     BaseVerifier::Verify of one signed header signed by all n
//                               validators (basic checks, sign bytes, n signature checks)
//   BM_BareEd25519Verify/<n>    crypto_sign_ed25519_verify_detached over the same n (sign bytes,
//                               signature, key) triples, sign bytes made beforehand
//
// The figure that matters is bare / verify: the share of the verifier's time that is signature
// checking (goal >= 0.8).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/lite/commit.h"
#include "engine/types/codec.h"
#include "engine/types/commit.h"
#include "engine/types/validator_set.h"
#include "engine/types/vote.h"
#include "platform/gotext/time.h"

namespace {

using namespace engine;

const std::string kChain = "bench-chain";

struct Signed {
  std::vector<crypto::ed25519::PrivKeyEd25519> keys;
  std::shared_ptr<types::ValidatorSet> vals;
  types::SignedHeader sh;
  // What the bare checks read: sign bytes, signature and key bytes per validator.
  std::vector<platform::Bytes> msgs, sigs, pubs;
};

Signed Make(int n) {
  types::InitCodec();
  Signed s;
  std::vector<types::ValidatorPtr> vs;
  for (int i = 0; i < n; ++i) {
    platform::Bytes seed(32, 0);
    seed[0] = static_cast<uint8_t>(i);
    seed[1] = static_cast<uint8_t>(i >> 8);
    seed[2] = 0x4c;
    s.keys.push_back(crypto::ed25519::GenPrivKeyFromSeed(seed));
    auto v = std::make_shared<types::Validator>();
    v->PubKey = s.keys.back().PubKey();
    v->Address = libs::bytes::HexBytes(v->PubKey->Address());
    v->VotingPower = 10;
    vs.push_back(v);
  }
  s.vals = types::ValidatorSet::New(vs);
  auto hd = std::make_shared<types::Header>();
  hd->ChainID = kChain;
  hd->Height = 10;
  hd->Time = platform::gotext::Time::Unix(1600000000, 0);
  hd->ValidatorsHash = libs::bytes::HexBytes(s.vals->Hash());
  hd->NextValidatorsHash = hd->ValidatorsHash;
  hd->ProposerAddress = s.vals->Validators[0]->Address;
  types::BlockID id{libs::bytes::HexBytes(hd->Hash()), types::PartSetHeader{1, platform::Bytes(32, 7)}};
  std::vector<types::CommitSig> sigs;
  for (size_t i = 0; i < s.vals->Validators.size(); ++i) {
    const auto& addr = s.vals->Validators[i]->Address;
    const crypto::ed25519::PrivKeyEd25519* key = nullptr;
    for (const auto& k : s.keys) {
      if (platform::Bytes(k.PubKey()->Address()) == platform::Bytes(addr)) key = &k;
    }
    types::Vote v;
    v.Type = types::SignedMsgType::kPrecommit;
    v.Height = hd->Height;
    v.BlockID = id;
    v.Timestamp = hd->Time.Add(static_cast<int64_t>(i) * 1000000);
    v.ValidatorAddress = addr;
    v.ValidatorIndex = static_cast<int64_t>(i);
    v.Signature = *key->Sign(v.SignBytes(kChain));
    sigs.push_back(types::CommitSigFromVote(&v));
  }
  s.sh.Header = hd;
  s.sh.Commit = std::make_shared<types::Commit>(hd->Height, 0, id, std::move(sigs));
  for (size_t i = 0; i < s.vals->Validators.size(); ++i) {
    s.msgs.push_back(s.sh.Commit->VoteSignBytes(kChain, static_cast<int64_t>(i)));
    s.sigs.push_back(s.sh.Commit->Signatures[i].Signature);
    auto pk = std::dynamic_pointer_cast<const crypto::ed25519::PubKeyEd25519>(s.vals->Validators[i]->PubKey);
    s.pubs.emplace_back(pk->key.begin(), pk->key.end());
  }
  return s;
}

void BM_LiteVerifyCommit(benchmark::State& state) {
  auto s = Make(static_cast<int>(state.range(0)));
  auto v = lite::NewBaseVerifier(kChain, 1, s.vals);
  if (!v->Verify(s.sh)) {
    state.SkipWithError("the commit does not verify");
    return;
  }
  for (auto _ : state) {
    auto r = v->Verify(s.sh);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LiteVerifyCommit)->Arg(4)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_BareEd25519Verify(benchmark::State& state) {
  auto s = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int bad = 0;
    for (size_t i = 0; i < s.msgs.size(); ++i) {
      bad += crypto_sign_ed25519_verify_detached(s.sigs[i].data(), s.msgs[i].data(), s.msgs[i].size(), s.pubs[i].data());
    }
    benchmark::DoNotOptimize(bad);
    if (bad != 0) state.SkipWithError("a signature does not verify");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareEd25519Verify)->Arg(4)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
