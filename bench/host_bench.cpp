// Two basic hosts on TCP loopback (plaintext, yamux), each figure beside its yardstick in the
// same run:
//   pings per second on one ping stream beside a bare 32-byte echo on a stream of the same
//   connection (one pair of hosts and one connection for both; BM_PingBesideEcho alternates
//   the two and reports the ratio);
//   Connect (dial plus identify) per second, the connection closed after each;
//   the same for two hosts assembled from options (secio, yamux and mplex, as by default).
#include <benchmark/benchmark.h>

#include "p2p/config/options.h"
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

// One pair of hosts and one connection with an echo stream and a ping stream, shared by the
// benchmarks below so that both figures come from the same connection.
struct Shared {
  Shared() {
    ok = bool(cc::BlockOn(p.a->Connect(cc::Background(), p.InfoB())));
    if (!ok) return;
    auto e = cc::BlockOn(p.a->NewStream(cc::Background(), p.nb.id, {"/bench/echo"}));
    auto g = cc::BlockOn(p.a->NewStream(cc::Background(), p.nb.id, {p2p::protocol::ping::ID}));
    ok = e && g && p.a->Network().ConnsToPeer(p.nb.id).size() == 1;
    if (e) echo = *e;
    if (g) ping = *g;
  }
  Pair p;
  bool ok = false;
  network::StreamPtr echo, ping;
};

Shared* shared = nullptr;  // made by the first benchmark that needs it, closed by main
Shared& SharedPair() {
  if (!shared) shared = new Shared();
  return *shared;
}

void BM_BareEcho32(benchmark::State& state) {
  auto& sp = SharedPair();
  if (!sp.ok) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!cc::BlockOn(Echo32(*sp.echo))) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEcho32)->UseRealTime()->MinTime(2);

void BM_Ping(benchmark::State& state) {
  auto& sp = SharedPair();
  if (!sp.ok) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!cc::BlockOn(p2p::protocol::ping::ping(*sp.ping))) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ping)->UseRealTime()->MinTime(2);

// 100 echoes then 100 pings per iteration, on the same connection: both rates and their ratio.
void BM_PingBesideEcho(benchmark::State& state) {
  auto& sp = SharedPair();
  if (!sp.ok) {
    state.SkipWithError("connect failed");
    return;
  }
  using clk = std::chrono::steady_clock;
  clk::duration echoT{}, pingT{};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    for (int i = 0; i < 100; ++i) (void)cc::BlockOn(Echo32(*sp.echo));
    auto t1 = clk::now();
    for (int i = 0; i < 100; ++i) (void)cc::BlockOn(p2p::protocol::ping::ping(*sp.ping));
    auto t2 = clk::now();
    echoT += t1 - t0;
    pingT += t2 - t1;
    n += 100;
  }
  const double es = std::chrono::duration<double>(echoT).count(), ps = std::chrono::duration<double>(pingT).count();
  state.counters["echo_per_s"] = es > 0 ? double(n) / es : 0;
  state.counters["ping_per_s"] = ps > 0 ? double(n) / ps : 0;
  state.counters["ping_over_echo"] = ps > 0 ? es / ps : 0;
}
BENCHMARK(BM_PingBesideEcho)->UseRealTime()->MinTime(3);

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

std::shared_ptr<p2p::core::host::Host> Assemble() {
  namespace config = p2p::config;
  auto key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  auto h = config::NewWithoutDefaults(
      cc::Background(), {config::Identity(key), config::ListenAddrs({multiaddr::StringCast("/ip4/127.0.0.1/tcp/0")}),
                         config::FallbackDefaults()});
  return h ? *h : nullptr;
}

// Connect plus identify between hosts assembled from options (secio, yamux).
void BM_AssembledConnectIdentify(benchmark::State& state) {
  auto a = Assemble(), b = Assemble();
  if (!a || !b) {
    state.SkipWithError("assembly failed");
    return;
  }
  const p2p::core::peer::AddrInfo info = p2p::core::host::InfoFromHost(*b);
  for (auto _ : state) {
    if (!cc::BlockOn(a->Connect(cc::Background(), info))) {
      state.SkipWithError("connect failed");
      break;
    }
    (void)a->Network().ClosePeer(info.ID);
  }
  state.SetItemsProcessed(state.iterations());
  (void)a->Close();
  (void)b->Close();
}
BENCHMARK(BM_AssembledConnectIdentify)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (shared) {
    if (shared->echo) (void)shared->echo->Reset();
    if (shared->ping) (void)shared->ping->Reset();
    delete shared;
  }
  return 0;
}
