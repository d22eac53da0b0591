// The copyright module's hot paths outside consensus: segmenting search texts with the shipped
// dictionary (every resource search does it), loading that dictionary (once at start), and the
// keeper-facing record codec.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "chain/node/types/codec.h"
#include "chain/node/types/records.h"
#include "chain/testutil/init.h"
#include "chain/util/word_split.h"
#include "platform/amino/amino.h"

namespace {

const chain::util::Segmenter* Shipped() {
  static const auto seg = [] {
    auto s = chain::util::Segmenter::Load(chain::util::kDictionaryPath);
    return s ? std::make_unique<chain::util::Segmenter>(std::move(*s)) : nullptr;
  }();
  return seg.get();
}

void BM_WordSplitTitle(benchmark::State& state) {
  const auto* seg = Shipped();
  if (seg == nullptr) {
    state.SkipWithError("dictionary missing: run scripts/install-deps");
    return;
  }
  const std::string title = "流浪地球2 高清版 中华人民共和国成立七十周年纪念电影 Avatar.mp4";
  for (auto _ : state) benchmark::DoNotOptimize(chain::util::WordSplit(*seg, title));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(title.size()));
}
BENCHMARK(BM_WordSplitTitle);

void BM_LoadDictionary(benchmark::State& state) {
  if (!std::filesystem::exists(chain::util::kDictionaryPath)) {
    state.SkipWithError("dictionary missing: run scripts/install-deps");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(chain::util::Segmenter::Load(chain::util::kDictionaryPath));
}
BENCHMARK(BM_LoadDictionary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyrightRecordRoundTrip(benchmark::State& state) {
  chain::testutil::InitChain();
  const auto& cdc = chain::node::types::ModuleCdc();
  chain::node::types::CopyrightInfor c;
  c.DataHash = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
  c.Creator = chain::testutil::Addr(7);
  c.Status = 1;
  c.Title = "title";
  for (int i = 0; i < 20; ++i) c.Files_.Content.push_back({false, 1 << 20, "part" + std::to_string(i) + ".mp4", {}});
  for (auto _ : state) {
    auto bz = cdc.MustMarshalBinaryBare(c);
    chain::node::types::CopyrightInfor back;
    benchmark::DoNotOptimize(cdc.UnmarshalBinaryBare(bz, back));
  }
}
BENCHMARK(BM_CopyrightRecordRoundTrip);

}  // namespace

BENCHMARK_MAIN();
