// One multiplexed stream over TCP loopback, in bytes per second: yamux straight over TCP, and
// yamux over secio over TCP (AES-128 or AES-256 with HMAC-SHA256, as the handshake chooses).
// p2p_transport_bench.sh runs this beside iperf3 and `openssl speed`.
#include <benchmark/benchmark.h>

#include <thread>

#include "p2p/muxer/yamux/yamux.h"
#include "p2p/transport/testing.h"

namespace {

using p2p::core::transport::RawConnPtr;
namespace conc = platform::concurrency;
namespace testing = p2p::transport::testing;

constexpr size_t kChunk = 1 << 20;

// `window`: the largest receive window a stream grows to (the default, or the protocol's
// initial 256 KiB for a peer whose windows never grow).
void StreamThroughput(benchmark::State& state, RawConnPtr a, RawConnPtr b,
                      uint32_t window = p2p::muxer::yamux::DefaultConfig().MaxStreamWindowSize) {
  p2p::muxer::yamux::Config cfg = p2p::muxer::yamux::DefaultConfig();
  cfg.MaxStreamWindowSize = window;
  p2p::muxer::yamux::Transport t(cfg);
  auto client = *t.NewConn(a, false);
  auto server = *t.NewConn(b, true);
  auto out = *client->OpenStream();
  (void)out->Write(platform::AsBytes("x"));
  auto in = *server->AcceptStream();
  std::thread drain([&] {
    platform::Bytes buf(kChunk);
    while (in->Read(buf)) {
    }
  });
  const platform::Bytes chunk = testing::Pattern(kChunk, 1);
  for (auto _ : state) {
    if (!out->Write(chunk)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
  (void)out->Close();
  (void)client->Close();
  drain.join();
}

void BM_YamuxStreamTcp(benchmark::State& state) {
  auto [a, b] = testing::RawPair();
  StreamThroughput(state, a, b);
}
BENCHMARK(BM_YamuxStreamTcp)->UseRealTime()->MinTime(3);

void BM_YamuxStreamTcpWindow16M(benchmark::State& state) {
  auto [a, b] = testing::RawPair();
  StreamThroughput(state, a, b, 16 << 20);
}
BENCHMARK(BM_YamuxStreamTcpWindow16M)->UseRealTime()->MinTime(3);

std::pair<RawConnPtr, RawConnPtr> SecioPair() {
  auto [ra, rb] = testing::RawPair();
  auto ka = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  auto kb = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  p2p::security::secio::Transport ta(ka), tb(kb);
  p2p::core::sec::SecureConnPtr sb;
  std::thread listener([&] { sb = *tb.SecureInbound({}, rb); });
  auto sa = *ta.SecureOutbound({}, ra, *p2p::core::peer::IDFromPrivateKey(*kb));
  listener.join();
  return {sa, sb};
}

void BM_YamuxStreamTcpSecio(benchmark::State& state) {
  auto [a, b] = SecioPair();
  StreamThroughput(state, a, b);
}
BENCHMARK(BM_YamuxStreamTcpSecio)->UseRealTime()->MinTime(3);

void BM_YamuxStreamTcpSecioWindow16M(benchmark::State& state) {
  auto [a, b] = SecioPair();
  StreamThroughput(state, a, b, 16 << 20);
}
BENCHMARK(BM_YamuxStreamTcpSecioWindow16M)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
