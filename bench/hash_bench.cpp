// Digest throughput over 1 MiB (bytes per second), and the cost of a short HMAC. OpenSSL's
// SHA3-256 runs in the same program as the yardstick for our Keccak-256 and SHA3-256 (the same
// permutation and rate; OpenSSL 3.0 has no Keccak-256).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "platform/crypto/hash.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/keccak.h"

namespace {

using platform::Bytes;

Bytes Input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

template <auto Fn>
void BM_Digest(benchmark::State& state) {
  const Bytes in = Input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto h = Fn(in);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t kMiB = 1 << 20;

platform::crypto::Hash32 OpenSslSha3_256(platform::ByteView data) {
  platform::crypto::Hash32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha3_256(), nullptr);
  return out;
}

// Our two sponge hashes beside OpenSSL's SHA3-256 of the same buffer, in three interleaved
// rounds so that each triple sees the same load (goal: both at least 0.95 of OpenSSL's rate).
// The 128-byte rows are the size the node authorisation challenge hashes (64 characters as hex):
// one permutation, where the fixed cost around it shows.
void DigestTriple(int64_t n) {
  benchmark::RegisterBenchmark("Keccak256", BM_Digest<platform::crypto::Keccak256>)->Arg(n);
  benchmark::RegisterBenchmark("Sha3_256", BM_Digest<platform::crypto::Sha3_256>)->Arg(n);
  benchmark::RegisterBenchmark("OpenSslSha3_256", BM_Digest<OpenSslSha3_256>)->Arg(n);
}
// The same comparison paired within each iteration: the three digests of one buffer run back to
// back and each is timed on its own, so a burst of load on the machine falls on all three alike.
// The counters are rate ratios against OpenSSL's (time of OpenSSL's over time of ours), from the
// summed times and from the fastest run of each (the one least disturbed by other work).
void BM_PairedWithOpenSsl(benchmark::State& state) {
  const Bytes in = Input(static_cast<size_t>(state.range(0)));
  using Clock = std::chrono::steady_clock;
  Clock::duration keccak{}, sha3{}, openssl{};
  Clock::duration bestKeccak = Clock::duration::max(), bestSha3 = bestKeccak, bestOpenssl = bestKeccak;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto k = platform::crypto::Keccak256(in);
    const auto t1 = Clock::now();
    auto s = platform::crypto::Sha3_256(in);
    const auto t2 = Clock::now();
    auto o = OpenSslSha3_256(in);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(o);
    keccak += t1 - t0;
    sha3 += t2 - t1;
    openssl += t3 - t2;
    bestKeccak = std::min(bestKeccak, t1 - t0);
    bestSha3 = std::min(bestSha3, t2 - t1);
    bestOpenssl = std::min(bestOpenssl, t3 - t2);
  }
  state.counters["keccak_vs_openssl"] = std::chrono::duration<double>(openssl) / keccak;
  state.counters["sha3_vs_openssl"] = std::chrono::duration<double>(openssl) / sha3;
  state.counters["keccak_vs_openssl_best"] = std::chrono::duration<double>(bestOpenssl) / bestKeccak;
  state.counters["sha3_vs_openssl_best"] = std::chrono::duration<double>(bestOpenssl) / bestSha3;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 3);
}

const bool kRegistered = [] {
  for (int round = 0; round < 3; ++round) DigestTriple(kMiB);
  for (int round = 0; round < 3; ++round) DigestTriple(128);
  benchmark::RegisterBenchmark("PairedWithOpenSsl", BM_PairedWithOpenSsl)->Arg(kMiB)->MinTime(2);
  return true;
}();

BENCHMARK(BM_Digest<platform::crypto::Sha256>)->Name("Sha256/1MiB")->Arg(kMiB);
BENCHMARK(BM_Digest<platform::crypto::Sha512>)->Name("Sha512/1MiB")->Arg(kMiB);
BENCHMARK(BM_Digest<platform::crypto::Ripemd160>)->Name("Ripemd160/1MiB")->Arg(kMiB);
BENCHMARK(BM_Digest<platform::crypto::Sha256>)->Name("Sha256/64B")->Arg(64);

void BM_HmacSha256Short(benchmark::State& state) {
  const Bytes key = Input(32);
  const Bytes msg = Input(64);
  for (auto _ : state) {
    auto h = platform::crypto::HmacSha256(key, msg);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HmacSha256Short);

// One permutation; Keccak-256 runs one per 136 bytes of input.
void BM_KeccakF1600(benchmark::State& state) {
  std::array<uint64_t, 25> lanes{};
  for (auto _ : state) {
    platform::crypto::KeccakF1600(lanes);
    benchmark::DoNotOptimize(lanes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 136);
}
BENCHMARK(BM_KeccakF1600);

}  // namespace

BENCHMARK_MAIN();
