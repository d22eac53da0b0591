// The transport contracts: what a transport (QUIC, TCP over an upgrader, the relay), its
// listeners, its secured and multiplexed connections and their streams offer the swarm.
//
// Every call that waits comes in two forms. The awaitable one (`AsyncRead`, `AsyncWrite`,
// `AsyncAccept`, `AsyncOpenStream`, `AsyncAcceptStream`, `AsyncDial`) is what the network
// layers use: it suspends the calling coroutine and holds no thread. The blocking one (`Read`,
// `Write`, `Accept`, `OpenStream`, `AcceptStream`, `Dial`) is for long-lived service owners
// with a thread of their own; it must never be called from the network pool (a pool thread
// blocking on its own pool may wait for ever). An implementation may write each blocking form
// as `BlockOn(AsyncX(...))`.
//
// Waits end: a stream's reads and writes by their deadlines (none set: they wait until the
// stream or its connection closes or resets), Accept by the listener's Close, AcceptStream by
// the connection's Close, Dial by its context (and DialTimeout). Every method may be called
// from any thread, except that a stream has at most one reader and one writer at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

namespace p2p::core::transport {

using platform::concurrency::Task;
// Deadlines are absolute times; the zero time point means none.
using Deadline = std::chrono::system_clock::time_point;

// The time-out of one address dial.
inline constexpr std::chrono::seconds DialTimeout{60};

// A stream of a multiplexed connection (the mux package's stream contract).
class MuxedStream {
 public:
  virtual ~MuxedStream() = default;
  // Reads at least one and at most out.size() bytes; network::ErrEOF() once the peer closed
  // its side, mux::ErrReset() after a reset.
  virtual platform::Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) = 0;
  // Writes all of `data` (or fails), returning its length.
  virtual platform::Result<size_t> Write(platform::ByteView data) = 0;
  virtual Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) = 0;
  // Closes our writing side; the peer reads the end of data.
  virtual platform::Result<void> Close() = 0;
  // Abandons both directions.
  virtual platform::Result<void> Reset() = 0;
  virtual platform::Result<void> SetDeadline(Deadline t) = 0;
  virtual platform::Result<void> SetReadDeadline(Deadline t) = 0;
  // The read deadline last set (the zero time point: none), so that a helper that sets its
  // own for a while can put the caller's back.
  virtual Deadline ReadDeadline() const = 0;
  virtual platform::Result<void> SetWriteDeadline(Deadline t) = 0;
};

class Transport;

// A secured, multiplexed connection to a peer.
class CapableConn {
 public:
  virtual ~CapableConn() = default;
  // The next stream the peer opened; fails once the connection is closed.
  virtual platform::Result<std::shared_ptr<MuxedStream>> AcceptStream() = 0;
  virtual Task<platform::Result<std::shared_ptr<MuxedStream>>> AsyncAcceptStream() = 0;
  virtual platform::Result<std::shared_ptr<MuxedStream>> OpenStream() = 0;
  virtual Task<platform::Result<std::shared_ptr<MuxedStream>>> AsyncOpenStream() = 0;
  virtual platform::Result<void> Close() = 0;
  virtual bool IsClosed() const = 0;

  virtual multiaddr::Multiaddr LocalMultiaddr() const = 0;
  virtual peer::ID LocalPeer() const = 0;
  virtual crypto::PrivKeyPtr LocalPrivateKey() const = 0;
  virtual multiaddr::Multiaddr RemoteMultiaddr() const = 0;
  virtual peer::ID RemotePeer() const = 0;
  virtual crypto::PubKeyPtr RemotePublicKey() const = 0;
  // The transport that made the connection.
  virtual transport::Transport& Transport() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next inbound connection; fails with an error once the listener is closed.
  virtual platform::Result<std::shared_ptr<CapableConn>> Accept() = 0;
  virtual Task<platform::Result<std::shared_ptr<CapableConn>>> AsyncAccept() = 0;
  // The listening address in the network's own form ("127.0.0.1:4001").
  virtual std::string Addr() const = 0;
  virtual platform::Result<void> Close() = 0;
  virtual multiaddr::Multiaddr Multiaddr() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const multiaddr::Multiaddr& addr) const = 0;
  // Connects to `p` at `addr`; ends with `ctx`.
  virtual platform::Result<std::shared_ptr<CapableConn>> Dial(
      const platform::concurrency::Context& ctx, const multiaddr::Multiaddr& addr,
      const peer::ID& p) = 0;
  virtual Task<platform::Result<std::shared_ptr<CapableConn>>> AsyncDial(
      platform::concurrency::Context ctx, multiaddr::Multiaddr addr, peer::ID p) = 0;
  virtual platform::Result<std::shared_ptr<Listener>> Listen(const multiaddr::Multiaddr& addr) = 0;
  // The multiaddress protocol codes this transport handles.
  virtual std::vector<int> Protocols() const = 0;
  // True for transports that reach peers through another peer.
  virtual bool Proxy() const = 0;
  // A fixed name for the transport's kind, printed where errors name the transport
  // ("*tcp.TcpTransport"; the QUIC transport's is "QUIC").
  virtual std::string TypeName() const = 0;
  // The transport's own short text form ("TCP", "QUIC").
  virtual std::string String() const = 0;
};

// Implemented by a transport that owns resources beyond its listeners and connections (the QUIC
// transport's shared UDP sockets and their read loops). The swarm closes it at its own close,
// after its listeners and connections, so those resources end while the process's executors
// still run rather than whenever the last reference to the transport happens to go. Later
// dials and listens fail.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual platform::Result<void> Close() = 0;
};

}  // namespace p2p::core::transport
