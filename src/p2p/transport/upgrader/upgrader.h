// The connection upgrader: turns a raw connection into a secured, multiplexed connection
// (transport::CapableConn), and a listener of raw connections into a listener of upgraded
// ones. Transports (TCP, websocket) hold one.
//
// An upgrade, in order: the address filter (a connection from or to a blocked remote address
// is refused before a byte is sent); the private-network protector when one is set (with none
// while LIBP2P_FORCE_PNET=1 holds, ErrNotInPrivateNetwork); security negotiation, the dialer
// proposing (Secure, normally a csms::SSMuxer); stream-multiplexer negotiation (Muxer,
// bounded by its NegotiateTimeout). A failure closes the raw connection and names the step
// that failed; the context's end closes it too and fails the upgrade with the context's error.
//
// The members are set before the first upgrade and not changed afterwards; any thread may
// then call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "p2p/core/mux/mux.h"
#include "p2p/core/pnet/pnet.h"
#include "p2p/core/sec/sec.h"
#include "p2p/core/transport/raw_conn.h"
#include "p2p/core/transport/transport.h"
#include "p2p/muxer/msmux/msmux.h"

namespace p2p::transport::upgrader {

namespace core = p2p::core;
using core::transport::CapableConn;
using core::transport::RawConnPtr;
using platform::Result;
using platform::concurrency::Context;
using platform::concurrency::Task;

// True when connections with the remote address are refused (the address filter set's
// AddrBlocked).
using AddrFilter = std::function<bool(const multiaddr::Multiaddr&)>;

// How long an inbound connection may take to be upgraded.
inline constexpr std::chrono::seconds AcceptTimeout{60};
// Upgraded inbound connections waiting for Accept; the listener stops accepting while full.
inline constexpr size_t AcceptQueueLength = 16;

// "nil peer": an outbound upgrade without the peer the dialer expects.
const platform::Error& ErrNilPeer();

// A listener of raw connections, as a transport hands it to the upgrader.
class RawListener {
 public:
  virtual ~RawListener() = default;
  // The next connection; fails once the listener is closed.
  virtual Task<Result<RawConnPtr>> AsyncAccept() = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Addr() const = 0;
  virtual multiaddr::Multiaddr Multiaddr() const = 0;
};

class Upgrader {
 public:
  core::pnet::ProtectorPtr Protector;
  core::sec::SecureTransportPtr Secure;
  std::shared_ptr<muxer::msmux::Transport> Muxer;
  AddrFilter Filters;

  Task<Result<std::shared_ptr<CapableConn>>> UpgradeOutbound(Context ctx,
                                                             core::transport::Transport& t,
                                                             RawConnPtr c, core::peer::ID p);
  Task<Result<std::shared_ptr<CapableConn>>> UpgradeInbound(Context ctx,
                                                            core::transport::Transport& t,
                                                            RawConnPtr c);
  // Accepts from `l` and upgrades each connection in the background (each within
  // AcceptTimeout); Accept returns the upgraded ones. Connections whose upgrade fails are
  // closed and dropped. The listener must be destroyed outside the network pool (its
  // destructor waits for its upgrades to end).
  std::shared_ptr<core::transport::Listener> UpgradeListener(core::transport::Transport& t,
                                                             std::shared_ptr<RawListener> l);

 private:
  Task<Result<std::shared_ptr<CapableConn>>> Upgrade(Context ctx, core::transport::Transport& t,
                                                     RawConnPtr c, std::optional<core::peer::ID> p);
};

}  // namespace p2p::transport::upgrader
