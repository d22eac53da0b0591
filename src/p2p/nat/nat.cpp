#include "p2p/nat/nat.h"

#include <algorithm>
#include <optional>

#include "p2p/core/network/closure.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"

namespace p2p::nat {

namespace cc = platform::concurrency;
using cc::Task;

const platform::Error& ErrNoMapping() {
  static const auto* e = new platform::Error("mapping not established");
  return *e;
}

std::string NetAddr::String() const {
  if (IP.find(':') != std::string::npos) return "[" + IP + "]:" + std::to_string(Port);
  return IP + ":" + std::to_string(Port);
}

class mapping final : public Mapping, public std::enable_shared_from_this<mapping> {
 public:
  mapping(std::shared_ptr<nat::NAT> n, std::string proto, int port)
      : nat_(std::move(n)), proto_(std::move(proto)), intport_(port) {}

  platform::Result<void> Close() override { return proc_->Close(); }
  platform::Result<NetAddr> ExternalAddr() override;
  int ExternalPort() const override {
    cc::ScopedLock l(mu_);
    return extport_;
  }
  int InternalPort() const override { return intport_; }
  nat::NAT& NAT() const override { return *nat_; }
  std::string Protocol() const override { return proto_; }

  // One attempt to get (or renew) the mapping; blocks on the gateway.
  void establishMapping();
  // Forgets the mapping and deletes it on the gateway.
  platform::Result<void> teardown();
  // Asks the gateway for its external IP when the cached one is 15 s old; blocks.
  platform::Result<void> refreshExternalIP() REQUIRES(cacheLk_);

  std::shared_ptr<nat::NAT> nat_;
  const std::string proto_;
  const int intport_;
  std::shared_ptr<cc::Process> proc_;

 private:
  mutable cc::Mutex mu_;
  int extport_ GUARDED_BY(mu_) = 0;
  cc::Mutex cacheLk_;
  std::string cached_ GUARDED_BY(cacheLk_);
  std::optional<std::chrono::steady_clock::time_point> cacheTime_ GUARDED_BY(cacheLk_);
};

void mapping::establishMapping() {
  const int oldport = ExternalPort();
  auto& log = nat_->log_;
  log.Debug("Attempting port map: " + proto_ + "/" + std::to_string(intport_));
  platform::Result<int> granted = platform::Err("no gateway");
  {
    cc::ScopedLock l(nat_->natmu_);
    granted = nat_->nat_->AddPortMapping(proto_, intport_, MappingDescription, MappingDuration);
    // Some gateways take only mappings without a lifetime.
    if (!granted) granted = nat_->nat_->AddPortMapping(proto_, intport_, MappingDescription, std::chrono::seconds(0));
  }
  if (!granted || *granted == 0) {
    {
      cc::ScopedLock l(mu_);
      extport_ = 0;
    }
    log.Warn("failed to establish port mapping: " + (granted ? std::string() : granted.error().Text()));
    return;
  }
  {
    cc::ScopedLock l(mu_);
    extport_ = *granted;
  }
  log.Debug("NAT Mapping: " + std::to_string(*granted) + " --> " + std::to_string(intport_) + " (" + proto_ + ")");
  if (oldport != 0 && oldport != *granted) {
    log.Debug("failed to renew same port mapping: ch " + std::to_string(oldport) + " -> " + std::to_string(*granted));
  }
  // Keeps the external IP fresh off the network pool, where ExternalAddr may not ask.
  cc::ScopedLock l(cacheLk_);
  (void)refreshExternalIP();
}

platform::Result<void> mapping::refreshExternalIP() {
  const auto now = std::chrono::steady_clock::now();
  if (cacheTime_ && now - *cacheTime_ < CacheTime) return {};
  platform::Result<std::string> ip = platform::Err("no gateway");
  {
    cc::ScopedLock l(nat_->natmu_);
    ip = nat_->nat_->ExternalIP();
  }
  if (!ip) return std::unexpected(ip.error());
  cached_ = *ip;
  cacheTime_ = now;
  return {};
}

platform::Result<NetAddr> mapping::ExternalAddr() {
  cc::ScopedLock l(cacheLk_);
  const int ext = ExternalPort();
  if (ext == 0) return std::unexpected(ErrNoMapping());
  if (cc::ExecutorPool::Network().InPool()) {
    // A network-pool thread never waits on the gateway: it answers from the cache, which
    // every renewal refreshes.
    if (!cacheTime_) return platform::Err("external address not known yet");
  } else if (auto r = refreshExternalIP(); !r) {
    return std::unexpected(r.error());
  }
  return NetAddr{proto_, cached_, ext};
}

platform::Result<void> mapping::teardown() {
  // The NAT's list may hold the last reference to this mapping: it is kept here until the
  // gateway's mapping is deleted, and the mapping is let go only after that.
  std::shared_ptr<Mapping> self;
  const std::shared_ptr<nat::NAT> nat = nat_;
  {
    cc::ScopedLock l(nat->mappingmu_);
    auto it = std::find_if(nat->mappings_.begin(), nat->mappings_.end(),
                           [this](const std::shared_ptr<Mapping>& m) { return m.get() == this; });
    if (it != nat->mappings_.end()) {
      self = std::move(*it);
      nat->mappings_.erase(it);
    }
  }
  {
    cc::ScopedLock l(nat->natmu_);
    (void)nat->nat_->DeletePortMapping(proto_, intport_);
  }
  return {};
}

NAT::NAT(std::shared_ptr<Gateway> gw, platform::log::Logger log, std::chrono::steady_clock::duration renewal)
    : nat_(std::move(gw)), proc_(cc::Process::New()), log_(std::move(log)), renewal_(renewal) {}

NAT::~NAT() { (void)proc_->Close(); }

std::shared_ptr<NAT> NAT::New(std::shared_ptr<Gateway> gw, platform::log::Logger log,
                              std::chrono::steady_clock::duration renewal) {
  return std::shared_ptr<NAT>(new NAT(std::move(gw), std::move(log), renewal));
}

std::vector<std::shared_ptr<Mapping>> NAT::Mappings() {
  cc::ScopedLock l(mappingmu_);
  return mappings_;
}

Task<platform::Result<std::shared_ptr<Mapping>>> NAT::NewMapping(std::string proto, int port) {
  {
    cc::ScopedLock l(natmu_);
    if (!nat_) co_return platform::Err("no nat available");
  }
  if (proto != "tcp" && proto != "udp") co_return platform::Err("invalid protocol: " + proto);
  auto m = std::make_shared<mapping>(shared_from_this(), proto, port);
  mapping* raw = m.get();
  // The mapping's process holds the mapping until it has closed; its teardown deletes it on
  // the gateway.
  m->proc_ = proc_->NewChild([raw]() { return raw->teardown(); });
  if (!m->proc_) co_return platform::Err("nat is closing");
  {
    cc::ScopedLock l(mappingmu_);
    mappings_.push_back(m);
  }
  std::weak_ptr<mapping> w = m;
  const auto renewal = renewal_;
  m->proc_->Go(core::network::Hold([w, renewal](cc::Context ctx) -> Task<void> {
    for (;;) {
      auto sleep = cc::AsyncSleep(ctx, renewal);
      if (!co_await std::move(sleep)) co_return;
      auto self = w.lock();
      if (!self) co_return;
      auto op = cc::RunBlocking([self]() { self->establishMapping(); });
      co_await std::move(op);
    }
  }));
  auto first = cc::RunBlocking([m]() { m->establishMapping(); });
  co_await std::move(first);
  co_return std::shared_ptr<Mapping>(m);
}

Task<platform::Result<std::shared_ptr<NAT>>> DiscoverNAT(cc::Context ctx, DiscoverOptions opts,
                                                         platform::log::Logger log) {
  // The search cannot be interrupted: it runs to its own end (bounded by its time limit) on
  // the blocking pool, and a caller whose context ends first leaves at once and its result is
  // dropped. So a NAT manager, and the host that owns it, can close during the search.
  // A host without a default route (a machine without a network, a container of its own) has
  // no gateway to search for; the caller says so once, as information, since nothing is broken.
  if (opts.upnpRootDescURL.empty() && opts.natpmpGateway.empty() && !HasDefaultRoute()) {
    co_return platform::Err(
        "no default route: the node's ports are not mapped on a UPnP or NAT-PMP gateway, so peers outside this "
        "network cannot dial in unless a gateway forwards them");
  }
  using Found = platform::Result<std::shared_ptr<Gateway>>;
  auto found = cc::Chan<Found>::Make(1);
  cc::Spawn(cc::ExecutorPool::Network().Executor(),
            [](DiscoverOptions o, cc::Chan<Found> out) -> Task<void> {
              auto search = cc::RunBlocking([o]() { return DiscoverGateway(o); });
              Found r = co_await std::move(search);
              out.TrySend(std::move(r));
              out.Close();
            }(std::move(opts), found));
  std::optional<Found> got;
  {
    cc::Select sel;
    sel.Recv(found, [&](Found v, bool ok) {
      if (ok) got = std::move(v);
    });
    sel.Done(ctx);
    co_await cc::AsyncRun(sel);
  }
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  if (!got) co_return std::unexpected(ErrNoNATFound());
  Found gw = std::move(*got);
  if (!gw) co_return std::unexpected(gw.error());
  auto g = *gw;
  auto ask = cc::RunBlocking([g]() { return g->DeviceAddress(); });
  platform::Result<std::string> addr = co_await std::move(ask);
  if (addr) {
    log.Debug("DiscoverGateway address: " + *addr);
  } else {
    log.Debug("DiscoverGateway address error: " + addr.error().Text());
  }
  co_return NAT::New(g, std::move(log));
}

}  // namespace p2p::nat
