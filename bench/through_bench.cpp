// One through service peer on TCP loopback (plaintext, yamux) with 100 client hosts connected
// to it, each figure beside its yardstick in the same run: per iteration every client sends, all
// at once, a bare request and answer of the same frame sizes on a stream of its own (twice),
// then a REGISTER and a PING exchange. Reports both rates (exchanges per second) and the ratio.
#include <benchmark/benchmark.h>

#include <atomic>

#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "p2p/through/through.h"
#include "platform/concurrency/executor.h"

namespace {

namespace cc = platform::concurrency;
namespace network = p2p::core::network;
namespace pt = p2p::through;
using p2p::host::basic::BasicHost;
using p2p::swarm::testing::MakeNode;
using p2p::swarm::testing::Security;

constexpr char kBare[] = "/bench/bare";
constexpr int kClients = 100;

// Answers one frame with a STATUS of the size the service sends, then closes.
cc::Task<void> Bare(network::StreamPtr s) {
  pt::delimitedReader r(*s);
  pt::pb::Through req;
  auto rd = r.ReadMsg(req);
  if (co_await std::move(rd)) {
    pt::pb::Through status;
    status.type = pt::pb::Through_STATUS;
    status.code = pt::pb::Through_SUCCESS;
    auto w = pt::WriteMsg(*s, status);
    (void)co_await std::move(w);
  }
  (void)s->Close();
}

struct Bed {
  Bed() : sn(MakeNode(Security::Plaintext)) {
    service = *BasicHost::NewHost(cc::Background(), sn.sw, {});
    through = pt::Through::NewThrough(sn.sw->Context(), *service, nullptr);
    through->SetServiceStatus(true);
    service->SetStreamHandler(kBare, [](network::StreamPtr s) { return Bare(std::move(s)); });
    for (int i = 0; i < kClients; ++i) {
      nodes.push_back(MakeNode(Security::Plaintext, false));
      clients.push_back(*BasicHost::NewHost(cc::Background(), nodes.back().sw, {}));
      if (!cc::BlockOn(clients.back()->Connect(cc::Background(), {sn.id, sn.sw->ListenAddresses()}))) ok = false;
    }
  }
  ~Bed() {
    through.reset();
    for (auto& c : clients) (void)c->Close();
    (void)service->Close();
  }
  p2p::swarm::testing::Node sn;
  std::shared_ptr<BasicHost> service;
  std::shared_ptr<pt::Through> through;
  std::vector<p2p::swarm::testing::Node> nodes;
  std::vector<std::shared_ptr<BasicHost>> clients;
  bool ok = true;
};

cc::Task<bool> BareExchange(BasicHost& h, p2p::core::peer::ID to, pt::pb::Through req) {
  auto open = h.NewStream(cc::Background(), to, {kBare});
  auto st = co_await std::move(open);
  if (!st) co_return false;
  auto w = pt::WriteMsg(**st, req);
  if (!co_await std::move(w)) co_return false;
  pt::delimitedReader r(**st);
  pt::pb::Through answer;
  auto rd = r.ReadMsg(answer);
  const bool got = bool(co_await std::move(rd));
  (void)(*st)->Close();
  co_return got;
}

cc::Task<void> Client(BasicHost* h, p2p::core::peer::ID to, bool through, std::atomic<int>* failed,
                      cc::Chan<bool> done) {
  p2p::core::peer::AddrInfo self{h->ID(), {}};
  if (through) {
    auto reg = pt::Register(cc::Background(), *h, to, self);
    auto r = co_await std::move(reg);
    if (!r || !r->ok) failed->fetch_add(1);
    auto ping = pt::AlivePing(cc::Background(), *h, to, self);
    auto p = co_await std::move(ping);
    if (!p || !*p) failed->fetch_add(1);
  } else {
    pt::pb::Through req;
    req.type = pt::pb::Through_REGISTER;
    req.srcPeer = pt::peerInfoToPeer(h->ID(), {});
    for (int i = 0; i < 2; ++i) {
      auto op = BareExchange(*h, to, req);
      if (!co_await std::move(op)) failed->fetch_add(1);
    }
  }
  (void)done.TrySend(true);
}

// Runs every client once, all at once; false when an exchange failed.
bool Round(Bed& bed, bool through) {
  std::atomic<int> failed{0};
  auto done = cc::Chan<bool>::Make(kClients);
  for (auto& c : bed.clients)
    cc::Spawn(cc::ExecutorPool::Network().Executor(), Client(c.get(), bed.sn.id, through, &failed, done));
  for (int i = 0; i < kClients; ++i) (void)done.Recv();
  return failed.load() == 0;
}

void BM_RegisterPingBesideBare(benchmark::State& state) {
  Bed bed;
  if (!bed.ok) {
    state.SkipWithError("connect failed");
    return;
  }
  using clk = std::chrono::steady_clock;
  clk::duration bareT{}, throughT{};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    const bool bareOk = Round(bed, false);
    auto t1 = clk::now();
    const bool throughOk = Round(bed, true);
    auto t2 = clk::now();
    if (!bareOk || !throughOk) {
      state.SkipWithError("an exchange failed");
      break;
    }
    bareT += t1 - t0;
    throughT += t2 - t1;
    n += 2 * kClients;
  }
  const double bs = std::chrono::duration<double>(bareT).count(), ts = std::chrono::duration<double>(throughT).count();
  state.counters["bare_per_s"] = bs > 0 ? double(n) / bs : 0;
  state.counters["register_ping_per_s"] = ts > 0 ? double(n) / ts : 0;
  state.counters["through_over_bare"] = ts > 0 ? bs / ts : 0;
}
BENCHMARK(BM_RegisterPingBesideBare)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
