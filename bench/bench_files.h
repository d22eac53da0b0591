// Pieces shared by the benchmarks that set the program against the system's own tools on the
// same bytes: a scratch folder per run, a 1 GiB file of random bytes left in the page cache,
// and timing an external command as a whole.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench_files {

// A folder under the temporary folder, named by `prefix` and the process id, made on first use.
inline std::filesystem::path ScratchDir(const std::string& prefix) {
  std::filesystem::path d =
      std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d;
}

// Writes 1 GiB of random bytes (from `seed`) to `f` and reads it once, so that every row that
// reads it afterwards reads from memory.
inline void WriteRandomGiB(const std::filesystem::path& f, uint64_t seed) {
  std::ofstream out(f, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  for (int i = 0; i < 1024; ++i) {
    for (auto& x : buf) x = rng();
    out.write(reinterpret_cast<const char*>(buf.data()),
              static_cast<std::streamsize>(buf.size() * 8));
  }
  out.close();
  std::system(("cat " + f.string() + " > /dev/null").c_str());
}

// Runs `cmd` once per iteration as the iteration's manual time (divided by `per`), reporting
// `bytes` per iteration.
inline void TimeCommand(benchmark::State& state, const std::string& cmd, int64_t bytes,
                        double per = 1) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / per);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// The yardstick of hashing: openssl's SHA-256 of `file` as a whole.
inline void OpensslSha256(benchmark::State& state, const std::filesystem::path& file,
                          int64_t bytes) {
  TimeCommand(state, "openssl dgst -sha256 " + file.string() + " > /dev/null", bytes);
}

// Runs the registered benchmarks, then removes the scratch folder `dir`.
inline int RunAndRemove(int argc, char** argv, const std::filesystem::path& dir) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace bench_files
