// The resource search cuts every search text into words with the shipped dictionary before it
// asks the index. Measured beside the cheapest thing that could stand in for it: one plain scan of
// the dictionary file's text for the title's characters.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chain/util/word_split.h"

namespace {

// A title of 40 characters, Chinese words with Latin letters and digits among them.
const std::string kTitle = "流浪地球2高清版中华人民共和国成立七十周年纪念电影特别收藏版本Avatar4KX";

const chain::util::Segmenter* Shipped() {
  static const auto seg = [] {
    auto s = chain::util::Segmenter::Load(chain::util::kDictionaryPath);
    return s ? std::make_unique<chain::util::Segmenter>(std::move(*s)) : nullptr;
  }();
  return seg.get();
}

const std::string* DictionaryText() {
  static const auto text = [] {
    std::ifstream in(chain::util::kDictionaryPath, std::ios::binary);
    if (!in) return std::unique_ptr<std::string>();
    std::stringstream ss;
    ss << in.rdbuf();
    return std::make_unique<std::string>(ss.str());
  }();
  return text.get();
}

void BM_WordSplitTitle40(benchmark::State& state) {
  const auto* seg = Shipped();
  if (seg == nullptr) {
    state.SkipWithError("dictionary missing: run scripts/install-deps");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(chain::util::WordSplit(*seg, kTitle));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTitle.size()));
}
BENCHMARK(BM_WordSplitTitle40);

// One pass over the dictionary text looking for the title's first word, as a search without a
// built dictionary would have to do at least once per request.
void BM_PlainScanOfDictionary(benchmark::State& state) {
  const auto* text = DictionaryText();
  if (text == nullptr) {
    state.SkipWithError("dictionary missing: run scripts/install-deps");
    return;
  }
  const std::string needle = "\n流浪地球 ";
  for (auto _ : state) benchmark::DoNotOptimize(text->find(needle));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text->size()));
}
BENCHMARK(BM_PlainScanOfDictionary)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
