// The network contracts the hosts, the swarm and the protocols share: the network itself,
// stream and connection interfaces, the connection-event receiver with its do-nothing form,
// directions and connectedness, the context markers a dial reads, and the shared errors and
// limits. The swarm fills these in.
//
// Every call that waits comes in an awaitable form (`AsyncRead`, `AsyncNewStream`,
// `NewStream` and `DialPeer` of the network) for the network layers' coroutines, and for
// streams and connections in a blocking form too, for threads outside the network pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/bytes.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace p2p::core::peerstore {
class Peerstore;
}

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

using platform::concurrency::Task;
using Deadline = std::chrono::system_clock::time_point;

// What is known of a connection or stream beyond its ends.
struct Stat {
  network::Direction Direction = DirUnknown;
};

class Conn;

// A bidirectional stream of bytes to a peer. A stream has at most one reader and one writer
// at a time; the other calls may come from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to out.size() bytes; at the end of the peer's data the error is ErrEOF(). The
  // blocking forms wait until their deadline.
  virtual platform::Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual platform::Result<size_t> Write(platform::ByteView data) = 0;
  // Closes the writing side; the peer reads the end of data.
  virtual platform::Result<void> Close() = 0;
  // Abandons both directions at once.
  virtual platform::Result<void> Reset() = 0;
  // Read and write deadline.
  virtual platform::Result<void> SetDeadline(Deadline t) = 0;
};

// A stream as the network hands it out: awaitable reads and writes, its protocol, its
// direction and its connection.
class NetStream : public Stream {
 public:
  virtual Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) = 0;
  virtual Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) = 0;
  virtual platform::Result<void> SetReadDeadline(Deadline t) = 0;
  virtual platform::Result<void> SetWriteDeadline(Deadline t) = 0;
  // The read deadline last set; the zero time when none.
  virtual Deadline ReadDeadline() const { return Deadline{}; }
  // "" until SetProtocol.
  virtual std::string Protocol() const = 0;
  virtual void SetProtocol(const std::string& id) = 0;
  virtual network::Stat Stat() const = 0;
  virtual network::Conn& Conn() const = 0;
};
using StreamPtr = std::shared_ptr<NetStream>;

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
  virtual crypto::PrivKeyPtr LocalPrivateKey() const { return nullptr; }
  virtual crypto::PubKeyPtr RemotePublicKey() const { return nullptr; }
  virtual network::Stat Stat() const { return {}; }
  // Whether this node ended the connection itself (its Close, as a trim or a user's disconnect
  // calls it), not the peer, the path or the transport's time-out.
  virtual bool ClosedHere() const { return false; }
  // Opens an outbound stream on this connection.
  virtual Task<platform::Result<StreamPtr>> AsyncNewStream() = 0;
  // Blocking form: not from the network pool.
  virtual platform::Result<StreamPtr> NewStream() = 0;
  // The connection's live streams, in no fixed order.
  virtual std::vector<StreamPtr> GetStreams() = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Called on a task of its own for each new connection and each inbound stream.
using ConnHandler = std::function<Task<void>(ConnPtr)>;
using StreamHandler = std::function<Task<void>(StreamPtr)>;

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

// The network a host runs on: its connections, streams, listeners and events.
class Network {
 public:
  virtual ~Network() = default;
  virtual platform::Result<void> Close() = 0;
  virtual peer::ID LocalPeer() const = 0;
  virtual peerstore::Peerstore& Peerstore() = 0;
  virtual void SetConnHandler(ConnHandler h) = 0;
  virtual void SetStreamHandler(StreamHandler h) = 0;
  // A receiver is held once however often it is added; it must stay alive until
  // StopNotify has returned.
  virtual void Notify(Notifiee* n) = 0;
  virtual void StopNotify(Notifiee* n) = 0;
  virtual peer::IDSlice Peers() = 0;
  virtual std::vector<ConnPtr> Conns() = 0;
  virtual std::vector<ConnPtr> ConnsToPeer(const peer::ID& p) = 0;
  virtual network::Connectedness Connectedness(const peer::ID& p) = 0;
  virtual platform::Result<void> ClosePeer(const peer::ID& p) = 0;
  virtual Task<platform::Result<StreamPtr>> NewStream(platform::concurrency::Context ctx,
                                                      peer::ID p) = 0;
  virtual Task<platform::Result<ConnPtr>> DialPeer(platform::concurrency::Context ctx,
                                                   peer::ID p) = 0;
  virtual platform::Result<void> Listen(const std::vector<multiaddr::Multiaddr>& addrs) = 0;
  virtual std::vector<multiaddr::Multiaddr> ListenAddresses() = 0;
  virtual platform::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() = 0;
};

// The no-dial marker: a stream opened under it uses only existing connections. The reason
// is free text for logs.
platform::concurrency::Context WithNoDial(const platform::concurrency::Context& ctx,
                                          std::string reason);
// The marker's reason, if the context carries it.
std::optional<std::string> GetNoDial(const platform::concurrency::Context& ctx);
// How long a dial of a peer may take for a caller, carried in its context.
platform::concurrency::Context WithDialPeerTimeout(const platform::concurrency::Context& ctx,
                                                   std::chrono::nanoseconds timeout);
// The carried time-out, else DialPeerTimeout.
std::chrono::nanoseconds GetDialPeerTimeout(const platform::concurrency::Context& ctx);

}  // namespace p2p::core::network
