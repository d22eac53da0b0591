// The TCP transport: dials and listens on "/ip4/.../tcp/..." and "/ip6/.../tcp/..." addresses
// on the runtime's event-driven sockets and upgrades every connection with its upgrader.
// A dial ends with its context, and within DialTimeout when the context sets no deadline.
// Any thread may call; the transport must outlive its connections and listeners.
#pragma once

#include <memory>

#include "p2p/core/transport/transport.h"
#include "p2p/transport/upgrader/upgrader.h"

namespace p2p::transport::tcp {

class TcpTransport final : public core::transport::Transport {
 public:
  explicit TcpTransport(std::shared_ptr<upgrader::Upgrader> u) : upgrader_(std::move(u)) {}

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  platform::Result<std::shared_ptr<core::transport::CapableConn>> Dial(
      const platform::concurrency::Context& ctx, const multiaddr::Multiaddr& addr,
      const core::peer::ID& p) override;
  platform::concurrency::Task<platform::Result<std::shared_ptr<core::transport::CapableConn>>> AsyncDial(
      platform::concurrency::Context ctx, multiaddr::Multiaddr addr, core::peer::ID p) override;
  platform::Result<std::shared_ptr<core::transport::Listener>> Listen(
      const multiaddr::Multiaddr& addr) override;
  std::vector<int> Protocols() const override;
  bool Proxy() const override { return false; }
  std::string TypeName() const override { return "*tcp.TcpTransport"; }
  std::string String() const override { return "TCP"; }

 private:
  std::shared_ptr<upgrader::Upgrader> upgrader_;
};

}  // namespace p2p::transport::tcp
