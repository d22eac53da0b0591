// Engine record speed: a block of 10,000 transactions of 250 bytes cut into its part set,
// hashed (the header hash with its transaction Merkle root), encoded and decoded; a vote
// encoded, decoded (into a used vote and into a new one) and turned into its sign bytes; the
// hash of a commit of 100 entries; and the verification of a commit carrying 100 ed25519
// signatures.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/types/block.h"
#include "engine/types/codec.h"
#include "engine/types/validation.h"

namespace {

using namespace engine::types;
using platform::Bytes;

std::shared_ptr<Block> BigBlock() {
  InitCodec();
  Txs txs;
  txs.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) {
    Bytes tx(250);
    for (size_t k = 0; k < tx.size(); ++k) tx[k] = static_cast<uint8_t>(i * 7 + k);
    txs.push_back(std::move(tx));
  }
  const BlockID last{Bytes(32, 1), PartSetHeader{1, Bytes(32, 2)}};
  std::vector<CommitSig> sigs{CommitSig{BlockIDFlag::kCommit, Bytes(20, 3),
                                        platform::gotext::Time::Unix(1, 0), Bytes(64, 4)}};
  auto block = MakeBlock(2, std::move(txs), std::make_shared<Commit>(1, 0, last, sigs), {});
  block->Header.Populate({10, 0}, "bench-chain", platform::gotext::Time::Unix(2, 0), last,
                         Bytes(32, 5), Bytes(32, 5), Bytes(32, 6), Bytes{7}, Bytes(32, 8),
                         Bytes(20, 3));
  return block;
}

void BM_BlockPartSet(benchmark::State& state) {
  auto block = BigBlock();
  for (auto _ : state) {
    auto ps = block->MakePartSet(kBlockPartSizeBytes);
    benchmark::DoNotOptimize(ps);
  }
  state.SetBytesProcessed(state.iterations() * block->Size());
}
BENCHMARK(BM_BlockPartSet)->Unit(benchmark::kMillisecond);

// A fresh block each time (made outside the timing) so that the data hash is not cached.
void BM_BlockHash(benchmark::State& state) {
  auto proto = BigBlock();
  for (auto _ : state) {
    state.PauseTiming();
    auto block = MakeBlock(2, proto->Data.Txs, proto->LastCommit, {});
    block->Header = proto->Header;
    block->Header.DataHash.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(block->Hash());
  }
}
BENCHMARK(BM_BlockHash)->Unit(benchmark::kMillisecond);

void BM_BlockMarshal(benchmark::State& state) {
  InitCodec();
  auto block = BigBlock();
  for (auto _ : state) benchmark::DoNotOptimize(block->Marshal());
  state.SetBytesProcessed(state.iterations() * block->Size());
}
BENCHMARK(BM_BlockMarshal)->Unit(benchmark::kMillisecond);

void BM_BlockUnmarshal(benchmark::State& state) {
  InitCodec();
  const Bytes bz = BigBlock()->Marshal();
  for (auto _ : state) {
    Block back;
    if (auto r = back.Unmarshal(bz); !r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(back.Data.Txs.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bz.size()));
}
BENCHMARK(BM_BlockUnmarshal)->Unit(benchmark::kMillisecond);

Vote SampleVote() {
  Vote v;
  v.Type = SignedMsgType::kPrecommit;
  v.Height = 123456;
  v.Round = 1;
  v.BlockID = BlockID{Bytes(32, 0xAB), PartSetHeader{3, Bytes(32, 0xCD)}};
  v.Timestamp = platform::gotext::Time::Unix(1600000000, 123456789);
  v.ValidatorAddress = Bytes(20, 0x11);
  v.ValidatorIndex = 4;
  v.Signature = Bytes(64, 0x22);
  return v;
}

void BM_VoteEncode(benchmark::State& state) {
  InitCodec();
  const Vote v = SampleVote();
  for (auto _ : state) benchmark::DoNotOptimize(Cdc().MustMarshalBinaryBare(v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VoteEncode);

void BM_VoteDecode(benchmark::State& state) {
  InitCodec();
  const Bytes bz = Cdc().MustMarshalBinaryBare(SampleVote());
  Vote out;
  for (auto _ : state) benchmark::DoNotOptimize(Cdc().UnmarshalBinaryBare(bz, out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VoteDecode);

// As a receiver decodes: into a new vote each time, so no buffer is left from the last one.
void BM_VoteDecodeFresh(benchmark::State& state) {
  InitCodec();
  const Bytes bz = Cdc().MustMarshalBinaryBare(SampleVote());
  for (auto _ : state) {
    Vote out;
    benchmark::DoNotOptimize(Cdc().UnmarshalBinaryBare(bz, out));
    benchmark::DoNotOptimize(out.Signature.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VoteDecodeFresh);

void BM_VoteSignBytes(benchmark::State& state) {
  const Vote v = SampleVote();
  for (auto _ : state) benchmark::DoNotOptimize(v.SignBytes("bench-chain"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VoteSignBytes);

// A copy made outside the timing each round, so that the hash is not cached.
void BM_CommitHash100(benchmark::State& state) {
  const Vote v = SampleVote();
  std::vector<CommitSig> sigs(100, CommitSigFromVote(&v));
  const Commit proto(5, 0, v.BlockID, sigs);
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<Commit>(proto);
    state.ResumeTiming();
    benchmark::DoNotOptimize(c->Hash());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CommitHash100);

void BM_VerifyCommit100(benchmark::State& state) {
  engine::crypto::cryptoamino::InitCodecs();
  std::vector<engine::crypto::ed25519::PrivKeyEd25519> keys;
  std::vector<ValidatorPtr> vals;
  for (int i = 0; i < 100; ++i) {
    keys.push_back(engine::crypto::ed25519::GenPrivKeyFromSeed(Bytes(32, static_cast<uint8_t>(i + 1))));
    vals.push_back(Validator::New(keys.back().PubKey(), 10));
  }
  auto set = ValidatorSet::New(vals);
  const BlockID id{Bytes(32, 9), PartSetHeader{3, Bytes(32, 10)}};
  std::vector<CommitSig> sigs;
  for (int64_t i = 0; i < set->Size(); ++i) {
    const auto& addr = set->Validators[static_cast<size_t>(i)]->Address;
    for (const auto& k : keys) {
      if (k.PubKey()->Address() != addr) continue;
      Vote v;
      v.Type = SignedMsgType::kPrecommit;
      v.Height = 5;
      v.BlockID = id;
      v.Timestamp = platform::gotext::Time::Unix(1600000000, i);
      v.ValidatorAddress = addr;
      v.ValidatorIndex = i;
      v.Signature = *k.Sign(v.SignBytes("bench-chain"));
      sigs.push_back(CommitSigFromVote(&v));
    }
  }
  const Commit commit(5, 0, id, sigs);
  for (auto _ : state) {
    auto r = VerifyCommit(*set, "bench-chain", id, 5, commit);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_VerifyCommit100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
