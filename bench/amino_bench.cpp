// Amino binary and JSON encode and decode of a vote-sized record, and the Merkle root of 10,000 leaves.
#include <benchmark/benchmark.h>

#include "engine/crypto/merkle/simple_tree.h"
#include "platform/amino/amino.h"

namespace {

namespace amino = platform::amino;

struct PartsHeader {
  int64_t Total = 0;
  platform::Bytes Hash;
  static constexpr auto AminoFields() {
    return amino::Fields("bench.PartsHeader", amino::Field(1, "total", &PartsHeader::Total),
                         amino::Field(2, "hash", &PartsHeader::Hash));
  }
};
struct BlockRef {
  platform::Bytes Hash;
  PartsHeader Parts;
  static constexpr auto AminoFields() {
    return amino::Fields("bench.BlockRef", amino::Field(1, "hash", &BlockRef::Hash),
                         amino::Field(2, "parts", &BlockRef::Parts));
  }
};
// The shape of a vote: type, height, round, block id, time, validator address and index,
// signature.
struct VoteLike {
  uint8_t Type = 0;
  int64_t Height = 0;
  int64_t Round = 0;
  BlockRef Block;
  platform::gotext::Time Timestamp;
  platform::Bytes Validator;
  int64_t Index = 0;
  platform::Bytes Signature;
  static constexpr auto AminoFields() {
    return amino::Fields("bench.Vote", amino::Field(1, "type", &VoteLike::Type),
                         amino::Field(2, "height", &VoteLike::Height),
                         amino::Field(3, "round", &VoteLike::Round),
                         amino::Field(4, "block_id", &VoteLike::Block),
                         amino::Field(5, "timestamp", &VoteLike::Timestamp),
                         amino::Field(6, "validator_address", &VoteLike::Validator),
                         amino::Field(7, "validator_index", &VoteLike::Index),
                         amino::Field(8, "signature", &VoteLike::Signature));
  }
};

VoteLike MakeVote() {
  VoteLike v;
  v.Type = 2;
  v.Height = 123456;
  v.Round = 1;
  v.Block.Hash.assign(32, 0xAB);
  v.Block.Parts.Total = 3;
  v.Block.Parts.Hash.assign(32, 0xCD);
  v.Timestamp = platform::gotext::Time::Unix(1600000000, 123456789);
  v.Validator.assign(20, 0x11);
  v.Index = 4;
  v.Signature.assign(64, 0x22);
  return v;
}

void BM_AminoEncodeVote(benchmark::State& state) {
  amino::Codec cdc;
  const VoteLike v = MakeVote();
  for (auto _ : state) benchmark::DoNotOptimize(cdc.MarshalBinaryLengthPrefixed(v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AminoEncodeVote);

void BM_AminoDecodeVote(benchmark::State& state) {
  amino::Codec cdc;
  const auto bz = *cdc.MarshalBinaryLengthPrefixed(MakeVote());
  VoteLike out;
  for (auto _ : state) benchmark::DoNotOptimize(cdc.UnmarshalBinaryLengthPrefixed(bz, out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AminoDecodeVote);

void BM_AminoJsonEncodeVote(benchmark::State& state) {
  amino::Codec cdc;
  const VoteLike v = MakeVote();
  for (auto _ : state) benchmark::DoNotOptimize(cdc.MarshalJSON(v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AminoJsonEncodeVote);

void BM_AminoJsonDecodeVote(benchmark::State& state) {
  amino::Codec cdc;
  const std::string text = *cdc.MarshalJSON(MakeVote());
  VoteLike out;
  for (auto _ : state) benchmark::DoNotOptimize(cdc.UnmarshalJSON(text, out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AminoJsonDecodeVote);

void BM_MerkleRoot10000(benchmark::State& state) {
  std::vector<platform::Bytes> leaves;
  for (int i = 0; i < 10000; ++i) leaves.emplace_back(32, static_cast<uint8_t>(i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::crypto::merkle::SimpleHashFromByteSlices(leaves));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MerkleRoot10000);

}  // namespace

BENCHMARK_MAIN();
