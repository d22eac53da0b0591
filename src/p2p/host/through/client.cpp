#include "p2p/host/through/client.h"

#include <fmt/format.h>

#include "multiaddr/net/classes.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"

namespace p2p::host::through {

namespace cc = platform::concurrency;
namespace network = core::network;
using core::peer::AddrInfo;
using core::peer::ID;
using multiaddr::Multiaddr;
using platform::Result;
using cc::Task;

// ---- the address hook --------------------------------------------------------------------------

AddrsHook::AddrsHook(basic::AddrsFactory base) : base_(std::move(base)) {}

void AddrsHook::Set(std::weak_ptr<ThroughClient> c) {
  cc::ScopedLock l(mu_);
  client_ = std::move(c);
}

basic::AddrsFactory AddrsHook::Factory() {
  return [this](std::vector<Multiaddr> addrs) {
    std::shared_ptr<ThroughClient> c;
    {
      cc::ScopedLock l(mu_);
      c = client_.lock();
    }
    if (c) return c->hostAddrs(std::move(addrs));
    return Filter(base_(std::move(addrs)));
  };
}

// ---- the client --------------------------------------------------------------------------------

class ThroughClient::Watcher final : public network::Notifiee {
 public:
  explicit Watcher(ThroughClient& c) : c_(c) {}
  void Connected(network::Network&, network::Conn& c) override { c_.onConnected(c); }
  void Disconnected(network::Network&, network::Conn& c) override { c_.onDisconnected(c); }
  void ClosedStream(network::Network&, network::Stream&) override {}
  void Listen(network::Network&, const Multiaddr&) override {}
  void ListenClose(network::Network&, const Multiaddr&) override {}
  void OpenedStream(network::Network&, network::Stream&) override {}

 private:
  ThroughClient& c_;
};

ThroughClient::ThroughClient(const cc::Context& ctx, basic::BasicHost& host, std::shared_ptr<AddrsHook> hook,
                             std::shared_ptr<p2p::through::Through> service, discovery::Discovery* discover,
                             core::routing::PeerRouting* router, ClientSettings settings, platform::log::Logger log)
    : host_(host),
      net_(&host.Network()),
      hook_(std::move(hook)),
      service_(std::move(service)),
      discover_(discover),
      router_(router),
      settings_(settings),
      log_(std::move(log)),
      disconnect_(cc::Chan<ID>::Make(1)) {
  auto [c, cancel] = cc::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

std::shared_ptr<ThroughClient> ThroughClient::NewThroughClient(
    const cc::Context& ctx, basic::BasicHost& host, std::shared_ptr<AddrsHook> hook,
    std::shared_ptr<p2p::through::Through> service, discovery::Discovery* discover, core::routing::PeerRouting* router,
    ClientSettings settings, platform::log::Logger log, std::shared_ptr<autonat::AutoNAT> detector) {
  std::shared_ptr<ThroughClient> c(new ThroughClient(ctx, host, std::move(hook), std::move(service), discover, router,
                                                     settings, log.Named("autothrough")));
  if (detector) {
    c->autonat_ = std::move(detector);
  } else {
    ThroughClient* raw = c.get();
    c->ownDetector_ = autonat::AmbientAutoNAT::NewAutoNAT(c->ctx_, host, [raw] { return raw->baseAddrs(); },
                                                          settings.AutoNAT, log);
    c->autonat_ = c->ownDetector_;
  }
  if (c->hook_) c->hook_->Set(c);
  c->watcher_ = std::make_unique<Watcher>(*c);
  c->net_->Notify(c->watcher_.get());
  c->spawn(c->background());
  return c;
}

ThroughClient::~ThroughClient() { Close(); }

void ThroughClient::Close() {
  {
    cc::ScopedLock l(mx_);
    if (closed_) return;
    closed_ = true;
  }
  net_->StopNotify(watcher_.get());
  cancel_();
  if (ownDetector_) ownDetector_->Close();
  tasks_.Wait();
  advertising_.reset();
}

bool ThroughClient::spawn(Task<void> t) {
  tasks_.Add(1);
  struct Run {
    static Task<void> Tracked(ThroughClient* c, Task<void> t) {
      co_await std::move(t);
      c->tasks_.Done();
    }
  };
  cc::Spawn(cc::ExecutorPool::Network().Executor(), Run::Tracked(this, std::move(t)));
  return true;
}

size_t ThroughClient::numThroughs() {
  cc::ScopedLock l(mx_);
  return throughs_.size();
}

bool ThroughClient::usingThrough(const ID& p) {
  cc::ScopedLock l(mx_);
  return throughs_.contains(p);
}

autonat::NATStatus ThroughClient::Status() {
  cc::ScopedLock l(mx_);
  return status_;
}

AddrInfo ThroughClient::ownRecord() { return {net_->LocalPeer(), host_.Addrs()}; }

// ---- addresses ---------------------------------------------------------------------------------

std::vector<Multiaddr> ThroughClient::baseAddrs() { return Filter(hook_ ? hook_->Base()(host_.AllAddrs()) : host_.AllAddrs()); }

std::vector<Multiaddr> ThroughClient::hostAddrs(std::vector<Multiaddr> addrs) {
  auto base = hook_ ? hook_->Base()(std::move(addrs)) : std::move(addrs);
  return throughAddrs(Filter(base));
}

std::vector<Multiaddr> ThroughClient::throughAddrs(std::vector<Multiaddr> addrs) {
  cc::ScopedLock l(mx_);
  if (status_ != autonat::NATStatusPrivate) return addrs;
  const auto now = std::chrono::steady_clock::now();
  if (cachedAddrs_ && now < cachedAddrsExpiry_) return *cachedAddrs_;
  std::vector<Multiaddr> out;
  out.reserve(throughs_.size() * 4 + 4);
  for (const auto& a : addrs)
    if (multiaddr::net::IsPrivateAddr(a)) out.push_back(a);
  for (const auto& p : throughs_) {
    auto cleaned = cleanupAddressSet(net_->Peerstore().Addrs(p), settings_.KeepPrivateServiceAddrs);
    auto suffix = multiaddr::NewMultiaddr(fmt::format("/p2p/{}/p2p-through", p.String()));
    if (!suffix) continue;
    for (const auto& a : cleaned) out.push_back(a.Encapsulate(*suffix));
  }
  cachedAddrs_ = out;
  cachedAddrsExpiry_ = now + settings_.CacheLifetime;
  return out;
}

// ---- the cycles --------------------------------------------------------------------------------

Task<void> ThroughClient::advertise() {
  auto sleep = cc::AsyncSleep(ctx_, settings_.AdvertiseBootDelay);
  if (!co_await std::move(sleep)) co_return;
  if (discover_ == nullptr) co_return;
  // The loop renews the advertisement by itself until the context ends; it is a service
  // owner's thread, joined by Close.
  advertising_ = discovery::Advertise(ctx_, *discover_, Namespace, {discovery::TTL(settings_.AdvertiseTTL)}, log_);
}

Task<void> ThroughClient::background() {
  auto boot = cc::AsyncSleep(ctx_, settings_.AutoNAT.AutoNATBootDelay + settings_.BootDelay);
  if (!co_await std::move(boot)) co_return;
  bool push = false;
  for (;;) {
    auto wait = settings_.AutoNAT.AutoNATRefreshInterval;
    switch (autonat_->Status()) {
      case autonat::NATStatusUnknown: {
        cc::ScopedLock l(mx_);
        status_ = autonat::NATStatusUnknown;
        wait = settings_.AutoNAT.AutoNATRetryInterval;
        break;
      }
      case autonat::NATStatusPublic: {
        if (service_) service_->SetServiceStatus(true);
        bool startAdvertising = false;
        {
          cc::ScopedLock l(mx_);
          startAdvertising = !advertiseStarted_;
          advertiseStarted_ = true;
          if (status_ != autonat::NATStatusPublic) push = true;
          status_ = autonat::NATStatusPublic;
        }
        if (startAdvertising) spawn(advertise());
        break;
      }
      case autonat::NATStatusPrivate: {
        if (service_) service_->SetServiceStatus(false);
        {
          // Set first, so the addresses of a service peer taken into use now are rewritten.
          cc::ScopedLock l(mx_);
          if (status_ != autonat::NATStatusPrivate) push = true;
          status_ = autonat::NATStatusPrivate;
        }
        auto find = findThroughServer();
        if (co_await std::move(find)) push = true;
        break;
      }
    }
    if (ctx_.Err()) co_return;
    if (push) {
      {
        cc::ScopedLock l(mx_);
        cachedAddrs_.reset();
      }
      host_.PushIdentify();
    }
    cc::Select sel;
    sel.Recv(disconnect_).Done(ctx_).Timeout(wait);
    auto run = cc::AsyncRun(sel);
    const size_t which = co_await std::move(run);
    if (which == 1) co_return;
    push = which == 0;
  }
}

Task<bool> ThroughClient::findThroughServer() {
  if (numThroughs() >= settings_.DesiredThroughs) co_return false;
  bool result = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      log_.Info(fmt::format("through service not available; retrying {} in 30s", attempt));
      auto sleep = cc::AsyncSleep(ctx_, settings_.SearchRetry);
      if (!co_await std::move(sleep)) co_return result;
    }
    auto once = findThroughServerOnce();
    result = (co_await std::move(once)) || result;
    if (numThroughs() > 0 || ctx_.Err()) co_return result;
  }
}

Task<bool> ThroughClient::findThroughServerOnce() {
  auto op = discoverThroughServer();
  Result<std::vector<AddrInfo>> found = co_await std::move(op);
  if (!found) {
    log_.Info(fmt::format("error search through server: {}", found.error().Text()));
    co_return false;
  }
  log_.Info(fmt::format("search through server from {} peer", found->size()));
  for (size_t i = 0; i < found->size(); ++i) log_.Info(fmt::format("peer {} :{}", i, (*found)[i].ID.String()));
  bool result = false;
  for (auto& pi : selectThroughServer(std::move(*found))) {
    auto t = tryThroughServer(std::move(pi));
    result = (co_await std::move(t)) || result;
    if (numThroughs() >= settings_.DesiredThroughs || ctx_.Err()) break;
  }
  co_return result;
}

Task<Result<std::vector<AddrInfo>>> ThroughClient::discoverThroughServer() {
  if (discover_ == nullptr) co_return std::vector<AddrInfo>{};
  auto [dctx, cancel] = cc::WithTimeout(ctx_, settings_.DiscoverTimeout);
  discovery::Discovery* d = discover_;
  const int limit = settings_.DiscoverLimit;
  // Searches block on the routing: they go to the blocking pool.
  auto op = cc::RunBlocking([d, dctx, limit] {
    return discovery::FindPeers(dctx, *d, Namespace, {discovery::Limit(limit)});
  });
  Result<std::vector<AddrInfo>> r = co_await std::move(op);
  cancel();
  co_return r;
}

std::vector<AddrInfo> ThroughClient::selectThroughServer(std::vector<AddrInfo> found) {
  std::vector<AddrInfo> out;
  {
    cc::ScopedLock l(mx_);
    for (const auto& id : discoveredService_) {
      bool listed = false;
      for (const auto& f : found) listed = listed || f.ID == id;
      if (!listed) out.push_back({id, {}});
    }
  }
  core::peer::ShuffleAddrInfos(found);
  out.insert(out.end(), found.begin(), found.end());
  return out;
}

Task<bool> ThroughClient::connect(AddrInfo pi) {
  auto [cctx, cancel] = cc::WithTimeout(ctx_, settings_.ConnectTimeout);
  if (pi.Addrs.empty() && net_->Connectedness(pi.ID) != network::Connected) {
    if (router_ == nullptr) {
      log_.Info(fmt::format("failed to get address {}: {}", pi.ID.String(), "no peer routing"));
      co_return false;
    }
    core::routing::PeerRouting* r = router_;
    ID id = pi.ID;
    auto look = cc::RunBlocking([r, cctx, id] { return r->FindPeer(cctx, id); });
    Result<AddrInfo> found = co_await std::move(look);
    if (!found) {
      log_.Info(fmt::format("failed to get address {}: {}", pi.ID.String(), found.error().Text()));
      cancel();
      co_return false;
    }
    pi = std::move(*found);
  }
  auto op = host_.Connect(cctx, pi);
  Result<void> c = co_await std::move(op);
  cancel();
  if (!c) {
    log_.Info(fmt::format("error connecting to {}: {}", pi.ID.String(), c.error().Text()));
    co_return false;
  }
  co_return true;
}

Task<bool> ThroughClient::tryThroughServer(AddrInfo pi) {
  if (usingThrough(pi.ID)) co_return false;
  auto c = connect(pi);
  if (!co_await std::move(c)) co_return false;
  const AddrInfo self = ownRecord();
  auto can = p2p::through::CanService(ctx_, host_, pi.ID, self, service_ ? service_->Log() : log_,
                                      settings_.RequestTimeout);
  Result<bool> serves = co_await std::move(can);
  if (!serves) {
    log_.Warn(fmt::format("error can service querying: {}", serves.error().Text()));
    co_return false;
  }
  if (!*serves) co_return false;
  // The exchange runs without the lock: the host's addresses must never wait on a peer.
  auto reg = p2p::through::Register(ctx_, host_, pi.ID, self, service_ ? service_->Log() : log_,
                                    settings_.RequestTimeout);
  Result<p2p::through::SendResult> registered = co_await std::move(reg);
  if (!registered) {
    log_.Info(fmt::format("error register client: {}", registered.error().Text()));
    co_return false;
  }
  if (!registered->ok) {
    log_.Warn("register client failed");
    co_return false;
  }
  {
    cc::ScopedLock l(mx_);
    if (net_->Connectedness(pi.ID) != network::Connected) {
      log_.Warn("connect status invalid");
      co_return false;
    }
    throughs_.insert(pi.ID);
    cachedAddrs_.reset();
  }
  if (service_) service_->AddServicePeer(pi.ID);
  spawn(keepAlive(pi.ID, registered->remote));
  co_return true;
}

void ThroughClient::removeThrough(const ID& p) {
  bool removed = false;
  {
    cc::ScopedLock l(mx_);
    removed = throughs_.erase(p) > 0;
    if (removed) cachedAddrs_.reset();
  }
  if (!removed) return;
  if (service_) service_->RemoveServicePeer(p);
  // Wakes the background task for a new search; a notice already waiting serves as well.
  (void)disconnect_.TrySend(p);
}

Task<void> ThroughClient::keepAlive(ID p, Multiaddr remote) {
  log_.Info(fmt::format("connect to through service {}[{}] success.", p.String(), remote.String()));
  const AddrInfo self = ownRecord();
  for (;;) {
    auto sleep = cc::AsyncSleep(ctx_, settings_.KeepAliveInterval);
    if (!co_await std::move(sleep)) break;
    // A service peer that left the set (its connection closed) needs no more pings.
    if (!usingThrough(p)) break;
    auto ping = p2p::through::AlivePing(ctx_, host_, p, self, service_ ? service_->Log() : log_,
                                        settings_.RequestTimeout);
    Result<bool> ok = co_await std::move(ping);
    if (ok && *ok) continue;
    log_.Info(fmt::format("error client ping: {}", ok ? std::string() : ok.error().Text()));
    // A registration that no longer holds must not stay advertised.
    removeThrough(p);
    break;
  }
  log_.Info(fmt::format("error service disconnect: {}", remote.String()));
}

// ---- connection events -------------------------------------------------------------------------

void ThroughClient::onConnected(network::Conn& c) {
  if (isThroughAddr(c.RemoteMultiaddr())) return;
  {
    cc::ScopedLock l(mx_);
    if (closed_) return;
  }
  spawn(probe(c.RemotePeer()));
}

Task<void> ThroughClient::probe(ID p) {
  const AddrInfo self = ownRecord();
  auto can = p2p::through::CanService(ctx_, host_, p, self, service_ ? service_->Log() : log_, settings_.ProbeTimeout);
  Result<bool> serves = co_await std::move(can);
  if (!serves) {
    log_.Info(fmt::format("Error testing through can service: {}", serves.error().Text()));
    co_return;
  }
  if (!*serves) co_return;
  log_.Info(fmt::format("Discovered through service {}", p.String()));
  cc::ScopedLock l(mx_);
  discoveredService_.insert(p);
}

void ThroughClient::onDisconnected(network::Conn& c) {
  const ID p = c.RemotePeer();
  if (net_->Connectedness(p) == network::Connected) return;
  removeThrough(p);
}

}  // namespace p2p::host::through
