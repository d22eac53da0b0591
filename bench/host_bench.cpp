// Two basic hosts on TCP loopback (plaintext, yamux), each figure beside its yardstick in the
// same run:
//   pings per second on one ping stream beside a bare 32-byte echo on a stream of the same
//   connection;
//   Connect (dial plus identify) per second, the connection closed after each.
#include <benchmark/benchmark.h>

#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"

namespace {

namespace cc = platform::concurrency;
namespace network = p2p::core::network;
using p2p::host::basic::BasicHost;
using p2p::swarm::testing::MakeNode;
using p2p::swarm::testing::Security;

struct Pair {
  Pair() : na(MakeNode(Security::Plaintext, false)), nb(MakeNode(Security::Plaintext)) {
    p2p::host::basic::HostOpts o;
    o.EnablePing = true;
    a = *BasicHost::NewHost(cc::Background(), na.sw, o);
    b = *BasicHost::NewHost(cc::Background(), nb.sw, o);
    b->SetStreamHandler("/bench/echo", [](network::StreamPtr s) -> cc::Task<void> {
      uint8_t buf[32];
      for (;;) {
        auto op = s->AsyncRead(buf);
        auto n = co_await std::move(op);
        if (!n) break;
        auto w = s->AsyncWrite(platform::ByteView(buf, *n));
        if (!co_await std::move(w)) break;
      }
      (void)s->Reset();
    });
  }
  ~Pair() {
    (void)a->Close();
    (void)b->Close();
  }
  p2p::core::peer::AddrInfo InfoB() const { return {nb.id, nb.sw->ListenAddresses()}; }
  p2p::swarm::testing::Node na, nb;
  std::shared_ptr<BasicHost> a, b;
};

cc::Task<platform::Result<void>> Echo32(network::NetStream& s) {
  uint8_t out[32] = {1, 2, 3}, in[32];
  auto w = s.AsyncWrite(platform::ByteView(out, 32));
  if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
  size_t got = 0;
  while (got < 32) {
    auto rd = s.AsyncRead(std::span<uint8_t>(in + got, 32 - got));
    auto n = co_await std::move(rd);
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  co_return platform::Result<void>{};
}

void BM_BareEcho32(benchmark::State& state) {
  Pair p;
  if (!cc::BlockOn(p.a->Connect(cc::Background(), p.InfoB()))) {
    state.SkipWithError("connect failed");
    return;
  }
  auto s = cc::BlockOn(p.a->NewStream(cc::Background(), p.nb.id, {"/bench/echo"}));
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!cc::BlockOn(Echo32(**s))) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  (void)(*s)->Reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEcho32)->UseRealTime()->MinTime(2);

void BM_Ping(benchmark::State& state) {
  Pair p;
  if (!cc::BlockOn(p.a->Connect(cc::Background(), p.InfoB()))) {
    state.SkipWithError("connect failed");
    return;
  }
  auto s = cc::BlockOn(p.a->NewStream(cc::Background(), p.nb.id, {p2p::protocol::ping::ID}));
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!cc::BlockOn(p2p::protocol::ping::ping(**s))) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  (void)(*s)->Reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ping)->UseRealTime()->MinTime(2);

void BM_ConnectIdentify(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    if (!cc::BlockOn(p.a->Connect(cc::Background(), p.InfoB()))) {
      state.SkipWithError("connect failed");
      break;
    }
    (void)p.na.sw->ClosePeer(p.nb.id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectIdentify)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
