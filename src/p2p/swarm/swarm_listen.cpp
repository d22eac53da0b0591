// The swarm's transport registry, its listeners with their accept loops, and its listen
// addresses.
#include <cstdio>

#include "multiaddr/net/interface.h"
#include "multiaddr/protocol.h"
#include "p2p/addrutil/addrutil.h"
#include "p2p/swarm/swarm.h"
#include "platform/concurrency/executor.h"

namespace p2p::swarm {

namespace {
constexpr std::chrono::seconds kIfaceCacheTTL{60};

std::string protocolName(int code) {
  const multiaddr::Protocol& p = multiaddr::ProtocolWithCode(code);
  return p.Code == 0 ? std::string() : p.Name;
}
}  // namespace

Result<void> Swarm::AddTransport(std::shared_ptr<core::transport::Transport> t) {
  std::vector<int> protos = t->Protocols();
  if (protos.empty()) return platform::Err("useless transport handles no protocols: " + t->TypeName());
  cc::ScopedLock l(transportsMu_);
  std::string taken;
  for (int code : protos) {
    if (!transports_.contains(code)) continue;
    std::string name = protocolName(code);
    if (name.empty()) name = "unknown (" + std::to_string(code) + ")";
    taken += (taken.empty() ? "" : ", ") + name;
  }
  if (!taken.empty()) return platform::Err("transports already registered for protocol(s): " + taken);
  for (int code : protos) {
    std::string line = "add transport protocol: " + protocolName(code) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    transports_[code] = t;
  }
  std::fflush(stdout);
  return {};
}

std::shared_ptr<core::transport::Transport> Swarm::TransportForDialing(const multiaddr::Multiaddr& a) {
  std::vector<multiaddr::Protocol> ps = a.Protocols();
  if (ps.empty()) return nullptr;
  cc::ScopedLock l(transportsMu_);
  if (transports_.empty()) {
    log_.Error("you have no transports configured");
    return nullptr;
  }
  // The first proxy transport among the components reaches the peer.
  for (const auto& p : ps) {
    auto it = transports_.find(p.Code);
    if (it != transports_.end() && it->second->Proxy()) return it->second;
  }
  auto it = transports_.find(ps.back().Code);
  return it == transports_.end() ? nullptr : it->second;
}

std::shared_ptr<core::transport::Transport> Swarm::TransportForListening(const multiaddr::Multiaddr& a) {
  std::vector<multiaddr::Protocol> ps = a.Protocols();
  if (ps.empty()) return nullptr;
  cc::ScopedLock l(transportsMu_);
  if (transports_.empty()) {
    log_.Error("you have no transports configured");
    return nullptr;
  }
  std::shared_ptr<core::transport::Transport> selected;
  if (auto it = transports_.find(ps.back().Code); it != transports_.end()) selected = it->second;
  // The last proxy transport among the components listens.
  for (const auto& p : ps) {
    auto it = transports_.find(p.Code);
    if (it != transports_.end() && it->second->Proxy()) selected = it->second;
  }
  return selected;
}

Result<void> Swarm::Listen(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<std::optional<Error>> errs(addrs.size());
  size_t succeeded = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (auto r = AddListenAddr(addrs[i]); !r) {
      errs[i] = r.error();
    } else {
      ++succeeded;
    }
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (errs[i]) log_.Warn("listen on " + addrs[i].String() + " failed: " + errs[i]->Text());
  }
  if (succeeded == 0 && !addrs.empty()) {
    std::string all;
    for (size_t i = 0; i < errs.size(); ++i) all += (i ? " " : "") + errs[i]->Text();
    return platform::Err("failed to listen on any addresses: [" + all + "]");
  }
  return {};
}

Result<void> Swarm::AddListenAddr(const multiaddr::Multiaddr& a) {
  auto t = TransportForListening(a);
  if (!t) return std::unexpected(ErrNoTransport());
  auto lr = t->Listen(a);
  if (!lr) return std::unexpected(lr.error());
  std::shared_ptr<core::transport::Listener> l = *lr;
  bool added = false;
  {
    cc::ScopedLock lk(listenersMu_);
    if (listeners_) {
      refs_.Add(1);
      listeners_->push_back(l);
      ifaceCached_ = false;
      added = true;
    }
  }
  if (!added) {
    (void)l->Close();
    return std::unexpected(ErrSwarmClosed());
  }
  multiaddr::Multiaddr maddr = l->Multiaddr();
  auto event = [this, maddr](network::Notifiee& n) { n.Listen(*this, maddr); };
  if (cc::ExecutorPool::Network().InPool()) {
    // A coroutine of the pool must not block on it: the event and then the accept loop run
    // on one task, so the notifiees still hear of the listener before any connection.
    spawn([](Swarm* s, std::function<void(network::Notifiee&)> ev,
             std::shared_ptr<core::transport::Listener> l) -> Task<void> {
      {
        auto op = s->notifyAll(std::move(ev));
        co_await std::move(op);
      }
      auto loop = s->acceptLoop(std::move(l));
      co_await std::move(loop);
    }(this, event, l));
    return {};
  }
  cc::BlockOn(notifyAll(event));
  spawn(acceptLoop(l));
  return {};
}

Task<void> Swarm::acceptLoop(std::shared_ptr<core::transport::Listener> l) {
  struct Accepted {
    static Task<void> add(Swarm* s, std::shared_ptr<core::transport::CapableConn> c) {
      auto op = s->addConn(std::move(c), network::DirInbound);
      Result<std::shared_ptr<Conn>> r = co_await std::move(op);
      if (!r && !r.error().Is(ErrSwarmClosed())) s->log_.Warn("add conn " + r.error().Text() + " failed: ");
      s->refs_.Done();
    }
  };
  std::optional<Error> err;
  for (;;) {
    auto op = l->AsyncAccept();
    Result<std::shared_ptr<core::transport::CapableConn>> c = co_await std::move(op);
    if (!c) {
      err = c.error();
      break;
    }
    if (log_.Enabled(platform::log::Level::kDebug)) {
      log_.Debug("swarm listener accepted connection: " + (*c)->RemoteMultiaddr().String());
    }
    refs_.Add(1);
    spawn(Accepted::add(this, std::move(*c)));
  }
  if (!Context().Err()) log_.Error("swarm listener accept error: " + err->Text());
  multiaddr::Multiaddr maddr = l->Multiaddr();
  (void)l->Close();
  {
    cc::ScopedLock lk(listenersMu_);
    if (listeners_) std::erase(*listeners_, l);
    ifaceCached_ = false;
  }
  // The listener is gone: whoever acted on its Listen event (a port mapping) hears of it.
  {
    auto op = notifyAll([this, maddr](network::Notifiee& n) { n.ListenClose(*this, maddr); });
    co_await std::move(op);
  }
  // A listener's destruction may wait for its upgrades: never on the network pool.
  {
    auto drop = cc::RunBlocking([l = std::move(l)]() mutable { l.reset(); });
    co_await std::move(drop);
  }
  refs_.Done();
}

std::vector<multiaddr::Multiaddr> Swarm::listenAddressesNoLock() {
  std::vector<multiaddr::Multiaddr> out;
  if (!listeners_) return out;
  out.reserve(listeners_->size());
  for (const auto& l : *listeners_) out.push_back(l->Multiaddr());
  return out;
}

std::vector<multiaddr::Multiaddr> Swarm::ListenAddresses() {
  cc::ScopedLock lk(listenersMu_);
  return listenAddressesNoLock();
}

void Swarm::SetInterfaceAddrsFunc(std::function<Result<std::vector<multiaddr::Multiaddr>>()> f) {
  cc::ScopedLock lk(listenersMu_);
  ifaceAddrs_ = std::move(f);
}

Result<std::vector<multiaddr::Multiaddr>> Swarm::InterfaceListenAddresses() {
  cc::ScopedLock lk(listenersMu_);
  auto now = std::chrono::steady_clock::now();
  if (ifaceCached_ && now < cacheEOL_) return ifaceListenAddres_;
  Result<std::vector<multiaddr::Multiaddr>> ifaces =
      ifaceAddrs_ ? ifaceAddrs_() : multiaddr::net::InterfaceMultiaddrs();
  if (!ifaces) return std::unexpected(ifaces.error());
  auto resolved = addrutil::ResolveUnspecifiedAddresses(listenAddressesNoLock(), *ifaces);
  if (!resolved) return std::unexpected(resolved.error());
  ifaceListenAddres_ = std::move(*resolved);
  ifaceCached_ = true;
  cacheEOL_ = now + kIfaceCacheTTL;
  return ifaceListenAddres_;
}

}  // namespace p2p::swarm
