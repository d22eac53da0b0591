#include "ipfs/core/bootstrap/bootstrap.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "ipfs/log/eventlog.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/waitgroup.h"

namespace ipfs::core::bootstrap {

namespace peer = p2p::core::peer;
namespace cc = platform::concurrency;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("bootstrap"));
  return *log;
}

std::mt19937_64& Rng() {
  // The process-wide pseudo-random source, one generator per thread.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

const Error& ErrNotEnoughBootstrapPeers() {
  static const auto* e = new Error("not enough bootstrap peers to bootstrap");
  return *e;
}

BootstrapConfig DefaultBootstrapConfig() { return BootstrapConfig{}; }

std::vector<peer::AddrInfo> randomSubsetOfPeers(const std::vector<peer::AddrInfo>& in, size_t max) {
  std::vector<size_t> perm(in.size());
  std::iota(perm.begin(), perm.end(), size_t{0});
  std::shuffle(perm.begin(), perm.end(), Rng());
  std::vector<peer::AddrInfo> out;
  for (size_t i = 0; i < std::min(max, in.size()); ++i) out.push_back(in[perm[i]]);
  return out;
}

Result<void> bootstrapConnect(const Context& ctx, Host& host, const std::vector<peer::AddrInfo>& peers) {
  if (peers.empty()) return std::unexpected(ErrNotEnoughBootstrapPeers());
  const std::string self = host.ID().String();
  std::mutex mu;
  std::vector<Error> errs;  // guarded by mu
  // At most the threshold's number of dials, each bounded by the pass's time limit; the
  // connects block, so they run on the bounded blocking pool rather than a thread each.
  cc::WaitGroup dials;
  for (const auto& p : peers) {
    dials.Add(1);
    cc::PostBlocking([&, p] {
      Log()->Debugf("{} bootstrapping to {}", self, p.ID.String());
      host.AddPermanentAddrs(p.ID, p.Addrs);
      auto r = host.Connect(ctx, p);
      if (!r) {
        Log()->Debugf("failed to bootstrap with {}: {}", p.ID.String(), r.error().Text());
        std::lock_guard l(mu);
        errs.push_back(r.error());
      } else {
        Log()->Infof("bootstrapped with {}", p.ID.String());
      }
      dials.Done();
    });
  }
  dials.Wait();
  if (errs.size() == peers.size()) {
    return platform::Err("failed to bootstrap. " + errs.back().Text());
  }
  return {};
}

Result<void> bootstrapRound(const Context& parent, Host& host, const BootstrapConfig& cfg) {
  auto [ctx, cancel] = cc::WithTimeout(parent, cfg.ConnectionTimeout);
  struct Cancel {
    cc::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  const std::string self = host.ID().String();
  std::vector<peer::AddrInfo> list = cfg.BootstrapPeers ? cfg.BootstrapPeers() : std::vector<peer::AddrInfo>{};
  const auto connected = host.ConnectedPeers();
  const int have = static_cast<int>(connected.size());
  if (have >= cfg.MinPeerThreshold) {
    Log()->Debugf("{} core bootstrap skipped -- connected to {} (> {}) nodes", self, have,
                  cfg.MinPeerThreshold);
    return {};
  }
  std::vector<peer::AddrInfo> candidates;
  for (const auto& p : list) {
    if (!host.IsConnected(p.ID)) candidates.push_back(p);
  }
  const int want = cfg.MinPeerThreshold - have;
  if (candidates.empty()) {
    Log()->Debugf("{} no more bootstrap peers to create {} connections", self, want);
    return std::unexpected(ErrNotEnoughBootstrapPeers());
  }
  auto chosen = randomSubsetOfPeers(candidates, static_cast<size_t>(want));
  std::string names;
  for (const auto& p : chosen) names += (names.empty() ? "" : " ") + p.String();
  Log()->Debugf("{} bootstrapping to {} nodes: [{}]", self, want, names);
  return bootstrapConnect(ctx, host, chosen);
}

Result<std::shared_ptr<Process>> Bootstrap(const std::shared_ptr<Process>& parent,
                                           std::shared_ptr<Host> host,
                                           std::shared_ptr<Router> router, BootstrapConfig cfg) {
  if (!cfg.BootstrapPeers || cfg.BootstrapPeers().empty()) {
    // A network of its own (every first start) has no seeds yet: said, but no warning.
    Log()->Info("no bootstrap nodes configured: the node may have difficulty connecting to the network");
  }
  auto proc = parent->NewChild();
  if (!proc) return platform::Err("bootstrap: the node is closing");
  auto firstDone = cc::Chan<cc::Empty>::Make(0);
  const std::string self = host->ID().String();
  auto pass = [host, cfg, self](const Context& ctx) {
    if (auto r = bootstrapRound(ctx, *host, cfg); !r) {
      Log()->Debugf("{} bootstrap error: {}", self, r.error().Text());
    }
  };
  const bool started = proc->GoThread("bootstrap", [pass, firstDone, period = cfg.Period](Context ctx) {
    pass(ctx);
    firstDone.Close();
    for (;;) {
      auto [tick, cancel] = cc::WithTimeout(ctx, period);
      tick.Done().Recv();
      cancel();
      if (ctx.Err()) return;
      pass(ctx);
    }
  });
  if (!started) return platform::Err("bootstrap: the node is closing");
  if (router) {
    if (auto r = router->Bootstrap(proc->Context()); !r) {
      (void)proc->Close();
      return std::unexpected(r.error());
    }
  }
  firstDone.Recv();
  return proc;
}

}  // namespace ipfs::core::bootstrap
