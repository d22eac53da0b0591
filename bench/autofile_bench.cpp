// Rotating file group write throughput against a plain buffered file (stdio, same 40,960-byte
// buffer) writing the same lines, in the same run. Both flush and sync once at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/libs/autofile/group.h"
#include "engine/libs/rand/rand.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("bench-autofile-" + engine::libs::rand::Str(10));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

const std::string& Line() {
  static const std::string line(100, 'x');  // about the size of a small consensus log record
  return line;
}

void BM_GroupWriteLine(benchmark::State& state) {
  TempDir t;
  auto g = *engine::libs::autofile::Group::Open((t.path / "wal").string());
  for (auto _ : state) {
    (void)g->WriteLine(Line());
  }
  (void)g->FlushAndSync();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Line().size() + 1));
  g->Close();
}
BENCHMARK(BM_GroupWriteLine)->UseRealTime();

void BM_PlainBufferedWriteLine(benchmark::State& state) {
  TempDir t;
  FILE* f = std::fopen((t.path / "plain").c_str(), "a");
  std::setvbuf(f, nullptr, _IOFBF, engine::libs::autofile::kGroupBufferSize);
  for (auto _ : state) {
    std::fwrite(Line().data(), 1, Line().size(), f);
    std::fputc('\n', f);
  }
  std::fflush(f);
  ::fsync(fileno(f));
  std::fclose(f);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Line().size() + 1));
}
BENCHMARK(BM_PlainBufferedWriteLine)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
