#include "p2p/config/through.h"

#include "p2p/host/through/addrs.h"
#include "p2p/swarm/swarm.h"
#include "p2p/through/transport.h"

namespace p2p::config {

ThroughAssembly::~ThroughAssembly() { Close(); }

std::vector<multiaddr::Multiaddr> ThroughAssembly::Filter(std::vector<multiaddr::Multiaddr> addrs) {
  return host::through::Filter(addrs);
}

host::basic::AddrsFactory ThroughAssembly::HostAddrsFactory(const core::peer::ID& id,
                                                            host::basic::AddrsFactory base) {
  auto hook = std::make_shared<host::through::AddrsHook>(std::move(base));
  {
    std::lock_guard l(mu_);
    hooks_[id] = hook;
  }
  // The host keeps the hook alive for as long as it asks it for addresses.
  return [hook, f = hook->Factory()](std::vector<multiaddr::Multiaddr> addrs) { return f(std::move(addrs)); };
}

Result<void> ThroughAssembly::AddThroughTransport(swarm::Swarm& s, std::shared_ptr<host::basic::BasicHost> h,
                                                  std::shared_ptr<transport::upgrader::Upgrader> u) {
  // The transport goes on the swarm with its listener on "/p2p-through"; a failure to add or to
  // listen is logged and the host is built without it (the service still answers its streams).
  auto added = through::AddThroughTransport(s, *h, std::move(u), serviceSettings_);
  if (!added) return std::unexpected(added.error());
  auto service = std::move(*added);
  if (!service) return platform::Err("the through service was not made");
  Parts old;
  {
    std::lock_guard l(mu_);
    Parts& p = parts_[h->ID()];
    old = std::move(p);
    p = Parts{};
    p.service = std::move(service);
  }
  // A host of the same identity built before and never released: its client goes now.
  closeParts(old);
  return {};
}

Result<void> ThroughAssembly::NewThroughClient(const platform::concurrency::Context& ctx,
                                               std::shared_ptr<host::basic::BasicHost> h,
                                               std::shared_ptr<discovery::Discovery> d,
                                               std::shared_ptr<core::routing::PeerRouting> router,
                                               std::vector<core::peer::AddrInfo>) {
  std::shared_ptr<through::Through> service;
  std::shared_ptr<host::through::AddrsHook> hook;
  {
    std::lock_guard l(mu_);
    auto it = parts_.find(h->ID());
    if (it == parts_.end() || !it->second.service) {
      return platform::Err("through client started before the through transport");
    }
    service = it->second.service;
    if (auto hk = hooks_.find(h->ID()); hk != hooks_.end()) {
      hook = hk->second.lock();
      hooks_.erase(hk);
    }
  }
  // A host built without HostAddrsFactory: the client's rewriting reaches no peer, but its
  // detector still sees the host's addresses without through ones.
  if (!hook) hook = std::make_shared<host::through::AddrsHook>();
  auto client = host::through::ThroughClient::NewThroughClient(ctx, *h, hook, service, d.get(), router.get(),
                                                               clientSettings_);
  std::lock_guard l(mu_);
  Parts& p = parts_[h->ID()];
  p.host = std::move(h);
  p.discovery = std::move(d);
  p.router = std::move(router);
  p.client = std::move(client);
  return {};
}

void ThroughAssembly::closeParts(Parts& p) {
  // The client first: its tasks use the host, the discovery and the router.
  if (p.client) p.client->Close();
  p.client.reset();
  p.discovery.reset();
  p.router.reset();
  p.service.reset();
  p.host.reset();
}

void ThroughAssembly::Release(const core::peer::ID& id) {
  Parts p;
  {
    std::lock_guard l(mu_);
    hooks_.erase(id);
    auto it = parts_.find(id);
    if (it == parts_.end()) return;
    p = std::move(it->second);
    parts_.erase(it);
  }
  closeParts(p);
}

void ThroughAssembly::Close() {
  std::map<core::peer::ID, Parts> all;
  {
    std::lock_guard l(mu_);
    all.swap(parts_);
    hooks_.clear();
  }
  for (auto& [id, p] : all) closeParts(p);
}

std::shared_ptr<through::Through> ThroughAssembly::ServiceOf(const core::peer::ID& id) {
  std::lock_guard l(mu_);
  auto it = parts_.find(id);
  return it == parts_.end() ? nullptr : it->second.service;
}

std::shared_ptr<host::through::ThroughClient> ThroughAssembly::ClientOf(const core::peer::ID& id) {
  std::lock_guard l(mu_);
  auto it = parts_.find(id);
  return it == parts_.end() ? nullptr : it->second.client;
}

}  // namespace p2p::config
