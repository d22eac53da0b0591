// The through transport: registered with the swarm for `p2p-through` (code 294) as a proxy
// transport, so the swarm picks it for every address holding that component. Such an address
// names a service peer ("<service addr>/p2p/<service id>/p2p-through[/<target addr>]"); dialling
// it runs the SERVICE exchange through that peer. No through dial yields a connection of its
// own (the target's dial back is the connection the swarm keeps), so Dial always ends with an
// error once the exchange is over.
//
// The listener on "/p2p-through" gives the swarm a listen address for the protocol and never
// yields a connection: its accept waits, as a task and holding no thread, until the swarm's
// context ends.
#pragma once

#include <memory>
#include <string>

#include "p2p/core/transport/transport.h"
#include "p2p/through/through.h"

namespace p2p::swarm {
class Swarm;
}

namespace p2p::through {

// "/p2p-through".
const multiaddr::Multiaddr& throughAddr();
// True when `a` holds a `p2p-through` component anywhere.
bool Matches(const multiaddr::Multiaddr& a);

// A network address of the through protocol: network "libp2p-through", text
// "through[<Remote>-<Relay>]".
struct NetAddr {
  std::string Relay;
  std::string Remote;
  static constexpr const char* Network() { return "libp2p-through"; }
  std::string String() const { return "through[" + Remote + "-" + Relay + "]"; }
};

class ThroughTransport final : public core::transport::Transport {
 public:
  explicit ThroughTransport(std::shared_ptr<through::Through> t) : t_(std::move(t)) {}
  bool CanDial(const multiaddr::Multiaddr& addr) const override { return Matches(addr); }
  platform::Result<std::shared_ptr<core::transport::CapableConn>> Dial(const platform::concurrency::Context& ctx,
                                                                       const multiaddr::Multiaddr& addr,
                                                                       const core::peer::ID& p) override;
  platform::concurrency::Task<platform::Result<std::shared_ptr<core::transport::CapableConn>>> AsyncDial(
      platform::concurrency::Context ctx, multiaddr::Multiaddr addr, core::peer::ID p) override;
  platform::Result<std::shared_ptr<core::transport::Listener>> Listen(const multiaddr::Multiaddr& addr) override;
  std::vector<int> Protocols() const override;
  bool Proxy() const override { return true; }
  std::string TypeName() const override { return "*through.ThroughTransport"; }
  std::string String() const override { return "through"; }

  const std::shared_ptr<through::Through>& Through() const { return t_; }

 private:
  std::shared_ptr<through::Through> t_;
};

class ThroughListener final : public core::transport::Listener {
 public:
  explicit ThroughListener(std::shared_ptr<through::Through> t) : t_(std::move(t)) {}
  // Blocking form: not from the network pool.
  platform::Result<std::shared_ptr<core::transport::CapableConn>> Accept() override;
  // Completes only when the through context ends, with that context's error.
  platform::concurrency::Task<platform::Result<std::shared_ptr<core::transport::CapableConn>>> AsyncAccept() override;
  std::string Addr() const override { return NetAddr{"any", "any"}.String(); }
  // Does nothing: the accept goes on waiting for the context's end.
  platform::Result<void> Close() override { return {}; }
  multiaddr::Multiaddr Multiaddr() const override { return throughAddr(); }

  const std::shared_ptr<through::Through>& Through() const { return t_; }

 private:
  std::shared_ptr<through::Through> t_;
};

// The parts of a through address: the service peer with its one transport address (none when
// the address starts with its /p2p component) and the target's one address (none when nothing
// follows p2p-through). Errors: "%s is not a through address", "the service address of the
// target is invalid", "error parsing multiaddr '%s': %s".
struct ThroughDialAddr {
  core::peer::AddrInfo service;
  std::vector<multiaddr::Multiaddr> target;
};
platform::Result<ThroughDialAddr> SplitThroughAddr(const multiaddr::Multiaddr& a);

// Builds the service on the swarm's context, registers the transport and listens on
// "/p2p-through". Only a network that is not a swarm fails ("%v is not a transport network");
// a failure to add the transport or to listen is logged and the host goes on without it. The
// service record is returned for the through client (null when the transport was not added).
platform::Result<std::shared_ptr<through::Through>> AddThroughTransport(
    core::network::Network& net, core::host::Host& host, std::shared_ptr<transport::upgrader::Upgrader> upgrader,
    Settings settings = {}, platform::log::Logger log = {});

}  // namespace p2p::through
