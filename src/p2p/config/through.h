// The through NAT traversal as host assembly uses it: the address filter, the through service
// and transport on the swarm, and the through client over the routing's discovery.
//
// Assembly calls AddThroughTransport and then NewThroughClient for the same host, on one thread;
// the assembly keeps the service, the client and the discovery it runs over until Release (or
// Close) ends the client. The client's tasks end with the swarm's context as well, but the
// objects they use (the host, the discovery, the router) must stay alive until the client is
// closed, so the host's owner calls Release before it lets the host go. Release and Close wait
// for the client's tasks: call them from a thread outside the network pool. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "p2p/config/config.h"
#include "p2p/host/through/client.h"
#include "p2p/through/through.h"

namespace p2p::config {

class ThroughAssembly final : public ThroughTraversal {
 public:
  explicit ThroughAssembly(through::Settings service = {}, host::through::ClientSettings client = {})
      : serviceSettings_(service), clientSettings_(std::move(client)) {}
  ~ThroughAssembly() override;

  std::vector<multiaddr::Multiaddr> Filter(std::vector<multiaddr::Multiaddr> addrs) override;
  // A factory that answers `base`'s output until the client of host `id` starts, and the
  // client's rewriting of it from then on; NewThroughClient for that host takes it up.
  host::basic::AddrsFactory HostAddrsFactory(const core::peer::ID& id, host::basic::AddrsFactory base) override;
  Result<void> AddThroughTransport(swarm::Swarm& s, std::shared_ptr<host::basic::BasicHost> h,
                                   std::shared_ptr<transport::upgrader::Upgrader> u) override;
  Result<void> NewThroughClient(const platform::concurrency::Context& ctx, std::shared_ptr<host::basic::BasicHost> h,
                                std::shared_ptr<discovery::Discovery> d,
                                std::shared_ptr<core::routing::PeerRouting> router,
                                std::vector<core::peer::AddrInfo> statics) override;

  // Closes the client of the host with identity `id` and forgets what was kept for it; nothing
  // for an unknown host. (A host's identity names it here: one identity, one host.)
  void Release(const core::peer::ID& id);
  // Releases every host.
  void Close();

  // The through service and client of `h`, if assembly built them.
  std::shared_ptr<through::Through> ServiceOf(const core::peer::ID& id);
  std::shared_ptr<host::through::ThroughClient> ClientOf(const core::peer::ID& id);

 private:
  struct Parts {
    std::shared_ptr<through::Through> service;
    std::shared_ptr<host::basic::BasicHost> host;
    std::shared_ptr<discovery::Discovery> discovery;
    std::shared_ptr<core::routing::PeerRouting> router;
    std::shared_ptr<host::through::ThroughClient> client;
  };
  static void closeParts(Parts& p);

  const through::Settings serviceSettings_;
  const host::through::ClientSettings clientSettings_;
  std::mutex mu_;
  std::map<core::peer::ID, Parts> parts_;  // guarded by mu_; by host identity
  // The address hook of each host built but whose client has not started yet; the host's
  // factory owns it, so a host that is dropped before its client starts takes it along.
  std::map<core::peer::ID, std::weak_ptr<host::through::AddrsHook>> hooks_;  // guarded by mu_
};

}  // namespace p2p::config
