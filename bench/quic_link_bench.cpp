// Bulk transfer through one stream of one connection of the host's QUIC transport (its fixed
// settings, libp2p TLS, congestion control and pacing as a node has them; no exchange, no
// blocks): the transport's own limit on a path, the yardstick of bench/exchange_net.sh, which
// runs the two halves in two network namespaces:
//
//   bench_quic_link serve <listen multiaddr>    prints "peer <ID> <listen multiaddr>", then sends
//                                               every stream the size it asks for, until killed
//   bench_quic_link fetch <multiaddr> <ID> <n>  dials, asks for n bytes on one stream and prints
//                                               "<MB/s> <longest gap ms> <bytes>", timed from the
//                                               first byte to the last, as the fetch is timed
//
// With no arguments it runs the same transfer over 127.0.0.1 as a benchmark
// (QUIC_LINK_BYTES sets the size, default 256 MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "multiaddr/multiaddr.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "quic/libp2pquic/transport.h"

namespace {

using p2p::core::transport::CapableConn;
using p2p::core::transport::MuxedStream;
using platform::concurrency::Background;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;

std::shared_ptr<quic::libp2pquic::transport> newTransport() {
  auto kp = p2p::core::crypto::GenerateKeyPair(1, 0);
  if (!kp) return nullptr;
  auto t = quic::libp2pquic::NewTransport(kp->first);
  return t ? *t : nullptr;
}

// Answers each stream of the connection with as many bytes as its 8-byte request names, then
// closes the stream; returns when the connection ends.
void serveConn(const std::shared_ptr<CapableConn>& c) {
  platform::Bytes chunk(kChunk, 0x5a);
  for (;;) {
    auto s = c->AcceptStream();
    if (!s) return;
    uint8_t req[8];
    size_t got = 0;
    while (got < sizeof req) {
      auto r = (*s)->Read(std::span<uint8_t>(req + got, sizeof req - got));
      if (!r) break;
      got += *r;
    }
    if (got < sizeof req) {
      (void)(*s)->Reset();
      continue;
    }
    uint64_t n = 0;
    for (uint8_t b : req) n = n << 8 | b;
    bool ok = true;
    for (uint64_t left = n; left > 0 && ok;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      ok = (*s)->Write(platform::ByteView(chunk.data(), k)).has_value();
      left -= k;
    }
    (void)(*s)->Close();
  }
}

struct Fetched {
  uint64_t bytes = 0;
  double seconds = 0;
  double longestGap = 0;
  std::string error;
};

// Asks the connection's peer for n bytes on one new stream and reads them to the end.
Fetched fetchOver(CapableConn& c, uint64_t n) {
  Fetched f;
  auto s = c.OpenStream();
  if (!s) {
    f.error = s.error().Text();
    return f;
  }
  uint8_t req[8];
  for (int i = 0; i < 8; i++) req[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  if (auto w = (*s)->Write(platform::ByteView(req, sizeof req)); !w) {
    f.error = w.error().Text();
    return f;
  }
  platform::Bytes buf(kChunk);
  Clock::time_point first{}, last{};
  for (;;) {
    auto r = (*s)->Read(buf);
    const auto now = Clock::now();
    if (!r) {
      if (r.error().Text() != p2p::core::network::ErrEOF().Text()) f.error = r.error().Text();
      break;
    }
    if (f.bytes == 0) first = last = now;
    f.longestGap = std::max(f.longestGap, std::chrono::duration<double>(now - last).count());
    last = now;
    f.bytes += *r;
  }
  f.seconds = std::chrono::duration<double>(last - first).count();
  if (f.error.empty() && f.bytes != n) f.error = "short transfer";
  (void)(*s)->Close();
  return f;
}

int serveMain(const std::string& listenAt) {
  auto t = newTransport();
  auto at = multiaddr::NewMultiaddr(listenAt);
  if (!t || !at) {
    std::fprintf(stderr, "bench_quic_link: cannot set up %s\n", listenAt.c_str());
    return 1;
  }
  auto ln = t->Listen(*at);
  if (!ln) {
    std::fprintf(stderr, "bench_quic_link: listen: %s\n", ln.error().Text().c_str());
    return 1;
  }
  std::printf("peer %s %s\n", t->LocalPeer().String().c_str(), (*ln)->Multiaddr().String().c_str());
  std::fflush(stdout);
  // One connection at a time: the yardstick measures one transfer on the path.
  for (;;) {
    auto c = (*ln)->Accept();
    if (!c) return 1;
    serveConn(*c);
    (void)(*c)->Close();
  }
}

int fetchMain(const std::string& addr, const std::string& id, uint64_t n) {
  auto t = newTransport();
  auto at = multiaddr::NewMultiaddr(addr);
  auto peer = p2p::core::peer::Decode(id);
  if (!t || !at || !peer) {
    std::fprintf(stderr, "bench_quic_link: bad address or peer\n");
    return 1;
  }
  auto c = t->Dial(Background(), *at, *peer);
  if (!c) {
    std::fprintf(stderr, "bench_quic_link: dial: %s\n", c.error().Text().c_str());
    return 1;
  }
  const Fetched f = fetchOver(**c, n);
  (void)(*c)->Close();
  (void)t->Close();
  if (!f.error.empty()) {
    std::fprintf(stderr, "bench_quic_link: %s after %llu bytes\n", f.error.c_str(),
                 static_cast<unsigned long long>(f.bytes));
    return 1;
  }
  std::printf("%.1f %.0f %llu\n", static_cast<double>(f.bytes) / std::max(f.seconds, 1e-6) / 1e6,
              f.longestGap * 1000, static_cast<unsigned long long>(f.bytes));
  return 0;
}

uint64_t loopbackBytes() {
  const char* v = std::getenv("QUIC_LINK_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (uint64_t{256} << 20);
}

void BM_QuicTransportLoopback(benchmark::State& state) {
  auto server = newTransport();
  auto client = newTransport();
  auto ln = server->Listen(*multiaddr::NewMultiaddr("/ip4/127.0.0.1/udp/0/quic"));
  if (!ln) {
    state.SkipWithError(ln.error().Text().c_str());
    return;
  }
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      serveConn(*c);
    }
  });
  auto c = client->Dial(Background(), (*ln)->Multiaddr(), server->LocalPeer());
  const uint64_t n = loopbackBytes();
  double seconds = 0, gap = 0;
  for (auto _ : state) {
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    const Fetched f = fetchOver(**c, n);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      break;
    }
    seconds += f.seconds;
    gap = std::max(gap, f.longestGap);
  }
  if (c) (void)(*c)->Close();
  (void)(*ln)->Close();
  acceptor.join();
  (void)client->Close();
  (void)server->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  if (seconds > 0) state.counters["MB_per_s"] = static_cast<double>(state.iterations() * n) / seconds / 1e6;
  state.counters["longest_gap_ms"] = gap * 1000;
}
BENCHMARK(BM_QuicTransportLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serveMain(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "fetch") == 0)
    return fetchMain(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
