#include "ipfs/core/coreapi/swarm.h"

#include <algorithm>

#include "p2p/core/connmgr/connmgr.h"
#include "p2p/core/host/host.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/swarm/swarm.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"

namespace ipfs::core::coreapi {

namespace network = p2p::core::network;
namespace peer = p2p::core::peer;
using multiaddr::Multiaddr;

const Error& ErrConnNotFound() {
  static const auto* e = new Error("conn not found");
  return *e;
}
const Error& ErrNotConnected() {
  static const auto* e = new Error("not connected");
  return *e;
}

SwarmAPI CoreAPI::Swarm() const { return SwarmAPI(*this); }

ConnectionInfo::ConnectionInfo(std::shared_ptr<p2p::core::peerstore::Peerstore> ps,
                               network::ConnPtr conn)
    : peerstore_(std::move(ps)),
      conn_(std::move(conn)),
      dir_(conn_->Stat().Direction),
      addr_(conn_->RemoteMultiaddr()),
      peer_(conn_->RemotePeer()) {}

std::chrono::nanoseconds ConnectionInfo::Latency() const {
  if (!peerstore_) return std::chrono::nanoseconds(0);
  return peerstore_->LatencyEWMA(peer_);
}

std::vector<std::string> ConnectionInfo::Streams() const {
  std::vector<std::string> out;
  for (const auto& s : conn_->GetStreams()) out.push_back(s->Protocol());
  return out;
}

Result<p2p::core::host::Host*> SwarmAPI::host() const {
  if (!api_.net.Host) return platform::Err(ErrOffline());
  return api_.net.Host.get();
}

Result<void> SwarmAPI::Connect(const Context& ctx, const peer::AddrInfo& pi) const {
  auto h = host();
  if (!h) return std::unexpected(h.error());
  // A user asking for a connection wants it tried now, not after an earlier failure's wait.
  if (auto* sw = dynamic_cast<p2p::swarm::Swarm*>(&(*h)->Network())) sw->Backoff().Clear(pi.ID);
  if (auto r = platform::concurrency::BlockOn((*h)->Connect(ctx, pi)); !r) return r;
  if (api_.net.ConnMgr) api_.net.ConnMgr->TagPeer(pi.ID, "user-connect", 100);
  return {};
}

Result<void> SwarmAPI::Disconnect(const Context&, const Multiaddr& addr) const {
  auto h = host();
  if (!h) return std::unexpected(h.error());
  auto [transport, id] = peer::SplitAddr(addr);
  if (id.empty()) return platform::Err(peer::ErrInvalidAddr());
  auto& net = (*h)->Network();
  if (transport) {
    for (const auto& c : net.ConnsToPeer(id)) {
      if (c->RemoteMultiaddr().Equal(*transport)) return c->Close();
    }
    return platform::Err(ErrConnNotFound());
  }
  if (net.Connectedness(id) != network::Connected) return platform::Err(ErrNotConnected());
  return net.ClosePeer(id);
}

Result<std::map<peer::ID, std::vector<Multiaddr>>> SwarmAPI::KnownAddrs(const Context&) const {
  auto h = host();
  if (!h) return std::unexpected(h.error());
  auto& ps = (*h)->Peerstore();
  std::map<peer::ID, std::vector<Multiaddr>> out;
  for (const auto& p : ps.Peers()) {
    std::vector<std::pair<std::string, Multiaddr>> sorted;
    for (const auto& a : ps.Addrs(p)) sorted.emplace_back(a.String(), a);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    auto& list = out[p];
    for (auto& [_, a] : sorted) list.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<Multiaddr>> SwarmAPI::LocalAddrs(const Context&) const {
  auto h = host();
  if (!h) return std::unexpected(h.error());
  return (*h)->Addrs();
}

Result<std::vector<Multiaddr>> SwarmAPI::ListenAddrs(const Context&) const {
  auto h = host();
  if (!h) return std::unexpected(h.error());
  return (*h)->Network().InterfaceListenAddresses();
}

Result<std::vector<ConnectionInfo>> SwarmAPI::Peers(const Context&) const {
  auto h = host();
  if (!h) return std::unexpected(h.error());
  // The peer store the latency comes from lives as long as the host; the shared pointer keeps
  // the host alive while a caller holds the records.
  std::shared_ptr<p2p::core::peerstore::Peerstore> ps(api_.net.Host, &(*h)->Peerstore());
  std::vector<ConnectionInfo> out;
  for (auto& c : (*h)->Network().Conns()) out.emplace_back(ps, c);
  return out;
}

}  // namespace ipfs::core::coreapi
