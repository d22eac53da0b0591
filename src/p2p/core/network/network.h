// The network contracts the hosts, the swarm and the protocols share: stream and connection
// interfaces, the connection-event receiver with its do-nothing form, directions and
// connectedness, and the shared errors and limits. The swarm fills these in; here are only the
// parts the core services need.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "multiaddr/multiaddr.h"
#include "p2p/core/peer/peer.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::core::network {

const platform::Error& ErrNoRemoteAddrs();  // "no remote addresses"
const platform::Error& ErrNoConn();         // "no usable connection to peer"
// The end of a stream's data: "EOF".
const platform::Error& ErrEOF();

inline constexpr size_t MessageSizeMax = 4 << 20;
// How long dialling a peer may take.
inline constexpr std::chrono::seconds DialPeerTimeout{60};

enum Direction : int { DirUnknown = 0, DirInbound = 1, DirOutbound = 2 };
enum Connectedness : int { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

// A bidirectional stream of bytes to a peer. Each call may block until its deadline.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to out.size() bytes; at the end of the peer's data the error is ErrEOF().
  virtual platform::Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual platform::Result<size_t> Write(platform::ByteView data) = 0;
  // Closes the writing side; the peer reads the end of data.
  virtual platform::Result<void> Close() = 0;
  // Abandons both directions at once.
  virtual platform::Result<void> Reset() = 0;
  // Read and write deadline.
  virtual platform::Result<void> SetDeadline(std::chrono::system_clock::time_point t) = 0;
};

class Network;

// A connection to a peer as the swarm holds it. Connections are owned by shared pointers (a
// connection manager keeps weak ones to close a connection later); the identity calls never
// change. Any thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  virtual platform::Result<void> Close() = 0;
  virtual peer::ID LocalPeer() const = 0;
  virtual peer::ID RemotePeer() const = 0;
  virtual multiaddr::Multiaddr LocalMultiaddr() const = 0;
  virtual multiaddr::Multiaddr RemoteMultiaddr() const = 0;
};

// Receives connection events. Calls come from the network's threads and must not block.
class Notifiee {
 public:
  virtual ~Notifiee() = default;
  virtual void ClosedStream(Network& n, Stream& s) = 0;
  virtual void Connected(Network& n, Conn& c) = 0;
  virtual void Disconnected(Network& n, Conn& c) = 0;
  virtual void Listen(Network& n, const multiaddr::Multiaddr& a) = 0;
  virtual void ListenClose(Network& n, const multiaddr::Multiaddr& a) = 0;
  virtual void OpenedStream(Network& n, Stream& s) = 0;
};

// Ignores every event.
class NoopNotifiee final : public Notifiee {
 public:
  void ClosedStream(Network&, Stream&) override {}
  void Connected(Network&, Conn&) override {}
  void Disconnected(Network&, Conn&) override {}
  void Listen(Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(Network&, const multiaddr::Multiaddr&) override {}
  void OpenedStream(Network&, Stream&) override {}
};

// The one shared instance.
NoopNotifiee& GlobalNoopNotifiee();

}  // namespace p2p::core::network
