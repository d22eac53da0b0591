// The routed host: a host that asks a peer-routing service for a peer's addresses when it
// knows none before connecting, and makes sure the relays named by circuit addresses can be
// reached. Every other call goes to the wrapped host unchanged. It holds no state of its own:
// any thread, concurrently, with the wrapped host's and the router's guarantees.
#pragma once

#include <memory>

#include "p2p/core/host/host.h"
#include "p2p/core/routing/routing.h"
#include "platform/log/logger.h"

namespace p2p::host::routed {

// "routing failure: provided addrs for different peer"
const platform::Error& ErrDifferentPeer();

class RoutedHost final : public core::host::Host {
 public:
  // `route` must outlive the routed host; the lookups run on the blocking pool.
  RoutedHost(std::shared_ptr<core::host::Host> h, core::routing::PeerRouting& route,
             platform::log::Logger log = platform::log::Logger());
  // The same, holding the router for as long as the routed host lives.
  RoutedHost(std::shared_ptr<core::host::Host> h, std::shared_ptr<core::routing::PeerRouting> route,
             platform::log::Logger log = platform::log::Logger());

  core::peer::ID ID() const override { return host_->ID(); }
  std::vector<multiaddr::Multiaddr> Addrs() const override { return host_->Addrs(); }
  core::peerstore::Peerstore& Peerstore() override { return host_->Peerstore(); }
  core::network::Network& Network() override { return host_->Network(); }
  core::host::ProtocolMux& Mux() override { return host_->Mux(); }
  core::event::Bus& EventBus() override { return host_->EventBus(); }
  void SetStreamHandler(const core::protocol::ID& pid, core::network::StreamHandler handler) override {
    host_->SetStreamHandler(pid, std::move(handler));
  }
  void SetStreamHandlerMatch(const core::protocol::ID& pid, std::function<bool(const std::string&)> match,
                             core::network::StreamHandler handler) override {
    host_->SetStreamHandlerMatch(pid, std::move(match), std::move(handler));
  }
  void RemoveStreamHandler(const core::protocol::ID& pid) override { host_->RemoveStreamHandler(pid); }
  platform::Result<void> Close() override { return host_->Close(); }

  // Connects first (looking the peer up when needed) unless `ctx` forbids dialling.
  core::network::Task<platform::Result<core::network::StreamPtr>> NewStream(
      platform::concurrency::Context ctx, core::peer::ID p, std::vector<core::protocol::ID> pids) override;
  core::network::Task<platform::Result<void>> Connect(platform::concurrency::Context ctx,
                                                      core::peer::AddrInfo pi) override;

  core::host::Host& Wrapped() { return *host_; }

 private:
  core::network::Task<platform::Result<std::vector<multiaddr::Multiaddr>>> findPeerAddrs(
      platform::concurrency::Context ctx, core::peer::ID id);

  std::shared_ptr<core::host::Host> host_;
  std::shared_ptr<core::routing::PeerRouting> held_;
  core::routing::PeerRouting& route_;
  platform::log::Logger log_;
};

}  // namespace p2p::host::routed
