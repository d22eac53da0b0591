// QUIC connections over loopback: bulk transfer through one stream beside iperf3's UDP and TCP
// figures on the same loopback in the same run (yardsticks), and handshakes per second with 64
// concurrent dialers. QUIC_BENCH_BYTES sets the transfer size (default 1 GiB).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/net/udp.h"
#include "quic/client.h"
#include "quic/server.h"

namespace {

using namespace quic;
using platform::concurrency::Background;

namespace testing {

std::shared_ptr<platform::net::UdpSocket> bindLoopback() {
  return *platform::net::UdpSocket::Bind(
      platform::net::UdpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
}

handshake::TLSConfig tlsFor(const p2p::core::crypto::PrivKeyPtr& key,
                            const p2p::core::crypto::PrivKeyPtr& expected = nullptr) {
  handshake::TLSConfig c;
  c.identity = *libp2ptls::NewIdentity(key);
  if (expected) c.expectedPeer = *p2p::core::peer::IDFromPrivateKey(*expected);
  return c;
}

// A server on a loopback socket and a client socket.
struct Endpoints {
  p2p::core::crypto::PrivKeyPtr serverKey = p2p::core::crypto::GenerateKeyPair(1, 0)->first;
  p2p::core::crypto::PrivKeyPtr clientKey = p2p::core::crypto::GenerateKeyPair(1, 0)->first;
  std::shared_ptr<platform::net::UdpSocket> serverSock = bindLoopback();
  std::shared_ptr<platform::net::UdpSocket> clientSock = bindLoopback();
  std::shared_ptr<packetConn> clientConn = newUDPPacketConn(clientSock);
  std::shared_ptr<baseServer> server;
  Config conf;
  Endpoints() {
    conf.AcceptToken = [](const Addr&, const std::optional<Token>&) { return true; };
    auto tls = tlsFor(serverKey);
    server = *Listen(newUDPPacketConn(serverSock), &tls, &conf);
  }
  ~Endpoints() {
    (void)server->Close();
    serverSock->Close();
    clientSock->Close();
  }
  Addr serverAddr() const { return addrFromEndpoint(serverSock->LocalEndpoint()); }
  Result<std::shared_ptr<Session>> dial() {
    auto tls = tlsFor(clientKey, serverKey);
    return DialContext(Background(), clientConn, serverAddr(), "bench", &tls, nullptr);
  }
};

}  // namespace testing

size_t transferBytes() {
  const char* v = std::getenv("QUIC_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (size_t{1} << 30);
}

// The bulk transfer's rate, for the yardstick's row to set beside its own.
double quicBytesPerSecond = 0;

void BM_QuicBulkTransfer(benchmark::State& state) {
  testing::Endpoints e;
  std::shared_ptr<Session> accepted;
  std::thread acceptor([&] { accepted = *e.server->Accept(Background()); });
  auto s = e.dial();
  acceptor.join();
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  const size_t n = transferBytes();
  Bytes chunk(64 * 1024, 0x5a);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = (*s)->OpenStreamSync(Background());
    std::thread writer([&] {
      for (size_t left = n; left > 0;) {
        size_t k = std::min(left, chunk.size());
        (*out)->Write(ByteView(chunk.data(), k));
        left -= k;
      }
      (void)(*out)->Close();
    });
    auto in = accepted->AcceptStream(Background());
    Bytes buf(64 * 1024);
    size_t total = 0;
    for (;;) {
      auto r = (*in)->Read(buf);
      total += r.n;
      if (r.err) break;
    }
    writer.join();
    if (total != n) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  quicBytesPerSecond = static_cast<double>(state.iterations() * n) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  (void)(*s)->Close();
}
BENCHMARK(BM_QuicBulkTransfer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback port free for TCP at this moment (iperf3 takes it for its control connection and,
// in UDP tests, for the data socket too).
int freeTcpPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Bits per second that iperf3's receiver reports on loopback with `args`; 0 when it
// could not run. On a busy machine a port may be taken between the choice and the server's
// bind, or the server may not listen yet: each attempt starts a one-off server (ended after
// 60 s at the latest) on a fresh port.
double iperf3(const std::string& args) {
  for (int attempt = 0; attempt < 5; attempt++) {
    const std::string port = std::to_string(freeTcpPort());
    const std::string server = "timeout 60 iperf3 -s -1 -p " + port + " >/dev/null 2>&1 &";
    if (std::system(server.c_str()) != 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The receiver's rate: a UDP sender's own figure counts what the loopback dropped.
    const std::string cmd = "iperf3 -c 127.0.0.1 -p " + port + " " + args +
                            " -J 2>/dev/null | python3 -c 'import json,sys; e=json.load(sys.stdin)[\"end\"]; "
                            "print(e.get(\"sum_received\", e.get(\"sum\", {})).get(\"bits_per_second\", 0))'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return 0;
    char line[128] = {0};
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    pclose(f);
    if (double bps = std::atof(line); bps > 0) return bps;
  }
  return 0;
}

void BM_Iperf3UdpLoopback(benchmark::State& state) {
  double bps = 0;
  for (auto _ : state) bps = iperf3("-u -b 0 -l 1252 -t 5");
  state.counters["bytes_per_second"] = bps / 8;
  // The bulk transfer above against this received rate.
  if (bps > 0 && quicBytesPerSecond > 0) state.counters["quic_ratio"] = quicBytesPerSecond / (bps / 8);
}
BENCHMARK(BM_Iperf3UdpLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Iperf3TcpLoopback(benchmark::State& state) {
  double bps = 0;
  for (auto _ : state) bps = iperf3("-t 5");
  state.counters["bytes_per_second"] = bps / 8;
}
BENCHMARK(BM_Iperf3TcpLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicHandshakes64Dialers(benchmark::State& state) {
  testing::Endpoints e;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      auto s = e.server->Accept(Background());
      if (!s) return;
      (void)(*s)->Close();
    }
  });
  constexpr int kDialers = 64, kPerDialer = 4;
  // Dials refused while the accept queue is full (server busy) count apart.
  std::atomic<int> failed{0};
  int64_t done = 0;
  for (auto _ : state) {
    std::vector<std::thread> ds;
    for (int i = 0; i < kDialers; i++) {
      ds.emplace_back([&] {
        auto sock = testing::bindLoopback();
        auto pc = newUDPPacketConn(sock);
        auto tls = testing::tlsFor(e.clientKey, e.serverKey);
        for (int k = 0; k < kPerDialer; k++) {
          auto s = DialContext(Background(), pc, e.serverAddr(), "bench", &tls, nullptr);
          if (!s) {
            failed++;
            continue;
          }
          (void)(*s)->Close();
        }
        sock->Close();
      });
    }
    for (auto& d : ds) d.join();
    done += kDialers * kPerDialer;
  }
  state.SetItemsProcessed(done - failed.load());
  state.counters["refused"] = failed.load();
  stop = true;
  (void)e.server->Close();
  acceptor.join();
}
BENCHMARK(BM_QuicHandshakes64Dialers)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
