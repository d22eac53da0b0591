// The swarm on TCP loopback, each figure beside its yardstick in the same run:
//   connections per second dialled and accepted through two swarms (TCP, plaintext, yamux)
//   beside bare TCP connect and accept;
//   stream opens per second through the swarm on an open connection beside opens on a bare
//   yamux connection.
// Each stream is reset at once by both ends, so neither side holds more than a few.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "p2p/muxer/yamux/yamux.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/net/tcp.h"

namespace {

namespace cc = platform::concurrency;
namespace sw = p2p::swarm;
namespace net = platform::net;
using sw::testing::Security;

void BM_BareTcpConnectAccept(benchmark::State& state) {
  auto l = *net::TcpListener::Listen(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  for (auto _ : state) {
    auto dialed = cc::BlockOn(net::TcpConn::Connect({}, l->LocalEndpoint(), {}));
    auto accepted = cc::BlockOn(l->Accept({}, {}));
    if (!dialed || !accepted) {
      state.SkipWithError("connect failed");
      break;
    }
    (*dialed)->Close();
    (*accepted)->Close();
  }
  l->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareTcpConnectAccept)->UseRealTime()->MinTime(2);

void BM_SwarmDialPlaintextYamux(benchmark::State& state) {
  auto a = sw::testing::MakeNode(Security::Plaintext, false);
  auto b = sw::testing::MakeNode(Security::Plaintext);
  sw::testing::Introduce(a, b);
  for (auto _ : state) {
    auto c = cc::BlockOn(a.sw->DialPeer(cc::Background(), b.id));
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    (void)a.sw->ClosePeer(b.id);
  }
  state.SetItemsProcessed(state.iterations());
  a.sw->Close();
  b.sw->Close();
}
BENCHMARK(BM_SwarmDialPlaintextYamux)->UseRealTime()->MinTime(2);

cc::Task<void> ResetAtOnce(p2p::core::network::StreamPtr s) {
  (void)s->Reset();
  co_return;
}

void BM_SwarmNewStream(benchmark::State& state) {
  auto a = sw::testing::MakeNode(Security::Plaintext, false);
  auto b = sw::testing::MakeNode(Security::Plaintext);
  b.sw->SetStreamHandler(ResetAtOnce);
  sw::testing::Introduce(a, b);
  if (!cc::BlockOn(a.sw->DialPeer(cc::Background(), b.id))) {
    state.SkipWithError("dial failed");
    return;
  }
  for (auto _ : state) {
    auto s = cc::BlockOn(a.sw->NewStream(cc::Background(), b.id));
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      break;
    }
    (void)(*s)->Reset();
  }
  state.SetItemsProcessed(state.iterations());
  a.sw->Close();
  b.sw->Close();
}
BENCHMARK(BM_SwarmNewStream)->UseRealTime()->MinTime(2);

void BM_BareYamuxOpenStream(benchmark::State& state) {
  auto [ra, rb] = p2p::transport::testing::RawPair();
  p2p::muxer::yamux::Transport t;
  auto client = *t.NewConn(ra, false);
  auto server = *t.NewConn(rb, true);
  std::thread acceptor([&] {
    for (;;) {
      auto s = server->AcceptStream();
      if (!s) return;
      (void)(*s)->Reset();
    }
  });
  for (auto _ : state) {
    auto s = client->OpenStream();
    if (!s) {
      state.SkipWithError("open failed");
      break;
    }
    (void)(*s)->Reset();
  }
  state.SetItemsProcessed(state.iterations());
  (void)client->Close();
  (void)server->Close();
  acceptor.join();
}
BENCHMARK(BM_BareYamuxOpenStream)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
