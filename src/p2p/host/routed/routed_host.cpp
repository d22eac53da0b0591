#include "p2p/host/routed/routed_host.h"

#include "multiaddr/protocol.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"

namespace p2p::host::routed {

namespace cc = platform::concurrency;
namespace network = core::network;
using multiaddr::Multiaddr;
using network::Task;

const platform::Error& ErrDifferentPeer() {
  static const auto* e = new platform::Error("routing failure: provided addrs for different peer");
  return *e;
}

RoutedHost::RoutedHost(std::shared_ptr<core::host::Host> h, core::routing::PeerRouting& route,
                       platform::log::Logger log)
    : host_(std::move(h)), route_(route), log_(std::move(log)) {}

RoutedHost::RoutedHost(std::shared_ptr<core::host::Host> h, std::shared_ptr<core::routing::PeerRouting> route,
                       platform::log::Logger log)
    : host_(std::move(h)), held_(std::move(route)), route_(*held_), log_(std::move(log)) {}

Task<platform::Result<std::vector<Multiaddr>>> RoutedHost::findPeerAddrs(cc::Context ctx, core::peer::ID id) {
  core::routing::PeerRouting* r = &route_;
  // A lookup may wait on the network: it runs on the blocking pool.
  auto op = cc::RunBlocking([r, ctx, id]() { return r->FindPeer(ctx, id); });
  platform::Result<core::peer::AddrInfo> pi = co_await std::move(op);
  if (!pi) co_return std::unexpected(pi.error());
  if (pi->ID != id) {
    log_.Info("routingError", {{"error", ErrDifferentPeer().Text()},
                               {"wantedPeer", id.String()},
                               {"gotPeer", pi->ID.String()}});
    co_return std::unexpected(ErrDifferentPeer());
  }
  co_return pi->Addrs;
}

Task<platform::Result<void>> RoutedHost::Connect(cc::Context ctx, core::peer::AddrInfo pi) {
  if (host_->Network().Connectedness(pi.ID) == network::Connected) co_return platform::Result<void>{};
  auto& ps = host_->Peerstore();
  if (!pi.Addrs.empty()) ps.AddAddrs(pi.ID, pi.Addrs, core::peerstore::TempAddrTTL);
  std::vector<Multiaddr> addrs = ps.Addrs(pi.ID);
  if (addrs.empty()) {
    auto op = findPeerAddrs(ctx, pi.ID);
    platform::Result<std::vector<Multiaddr>> found = co_await std::move(op);
    if (!found) co_return std::unexpected(found.error());
    addrs = std::move(*found);
  }
  // A circuit address is only as good as its relay: find the relay when we know no address
  // for it.
  for (const auto& addr : addrs) {
    if (!addr.ValueForProtocol(multiaddr::P_CIRCUIT)) continue;
    auto [first, rest] = multiaddr::SplitFirst(addr);
    if (!first || first->Protocol().Code != multiaddr::P_P2P) continue;
    auto relay = core::peer::Decode(first->Value());
    if (!relay) continue;
    if (!ps.Addrs(*relay).empty()) continue;
    auto op = findPeerAddrs(ctx, *relay);
    platform::Result<std::vector<Multiaddr>> raddrs = co_await std::move(op);
    if (!raddrs) {
      log_.Debug("failed to find relay " + relay->String() + ": " + raddrs.error().Text());
      continue;
    }
    ps.AddAddrs(*relay, *raddrs, core::peerstore::TempAddrTTL);
  }
  auto op = host_->Connect(ctx, core::peer::AddrInfo{pi.ID, std::move(addrs)});
  co_return co_await std::move(op);
}

Task<platform::Result<network::StreamPtr>> RoutedHost::NewStream(cc::Context ctx, core::peer::ID p,
                                                                std::vector<core::protocol::ID> pids) {
  if (!network::GetNoDial(ctx)) {
    auto op = Connect(ctx, core::peer::AddrInfo{p, {}});
    if (platform::Result<void> r = co_await std::move(op); !r) co_return std::unexpected(r.error());
  }
  auto op = host_->NewStream(std::move(ctx), std::move(p), std::move(pids));
  co_return co_await std::move(op);
}

}  // namespace p2p::host::routed
