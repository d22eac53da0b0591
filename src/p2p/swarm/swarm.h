// The swarm: the host's network. It holds every live connection, grouped by peer, wraps each
// transport connection in a swarm Conn and each stream in a swarm Stream so it can count,
// close and report them, tells its notifiees of every event, hands new connections and inbound
// streams to the host's handlers, listens through its registered transports and dials peers
// (one merged dial per peer, under the dial limiter and the backoff table).
//
// Every connection, dialled or accepted, enters through addConn. Tasks are coroutines on the
// network pool, counted so that Close waits for every one of them: a connection's inbound
// stream loop, one task per accepted stream (which then runs the stream handler), one per
// connection-handler call, one per notifiee per event (the raiser awaits their completion
// count, holding no thread), and one per disconnection or stream-closing announcement.
// Connected always ends before that connection's Disconnected starts, OpenedStream before that
// stream's ClosedStream.
//
// Lifetime: NewSwarm starts nothing. Close, or the end of the context given to NewSwarm, runs
// the teardown once: the listeners and connections are taken away (no later one is admitted)
// and closed, and Close returns when every announcement and every task has ended. Close and
// the blocking calls (Listen, AddListenAddr, the blocking forms of streams and connections)
// are for threads outside the network pool; coroutines use the awaitable forms. Every other
// call may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "multiaddr/net/filter.h"
#include "p2p/core/metrics/bandwidth.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/core/transport/transport.h"
#include "p2p/swarm/backoff.h"
#include "p2p/swarm/dial_sync.h"
#include "p2p/swarm/limiter.h"
#include "platform/concurrency/process_tree.h"
#include "platform/log/logger.h"

namespace p2p::swarm {

namespace cc = platform::concurrency;
namespace network = core::network;
using platform::Error;
using platform::Result;

// The swarm's error values (each with a code of the "swarm" codespace); callers compare them
// with Error::Is, which also finds them inside a DialError.
const Error& ErrDialBackoff();      // "dial backoff"
const Error& ErrDialToSelf();       // "dial to self attempted"
const Error& ErrNoTransport();      // "no transport for protocol"
const Error& ErrAllDialsFailed();   // "all dials failed"
const Error& ErrNoAddresses();      // "no addresses"
const Error& ErrNoGoodAddresses();  // "no good addresses"
const Error& ErrSwarmClosed();      // "swarm closed"
const Error& ErrAddrFiltered();     // "address filtered"
const Error& ErrTooManyFromAddr();  // "too many connections from this address"
const Error& ErrConnClosed();       // "connection closed"

// The failure of one address of a dial.
struct TransportError {
  multiaddr::Multiaddr Address;
  platform::Error Cause;
  // "failed to dial %s: %s"
  std::string Error() const;
};

// At most this many address failures are listed in a DialError; later ones are counted.
inline constexpr size_t maxDialDialErrors = 16;

// The failure of one dial of a peer.
struct DialError {
  core::peer::ID Peer;
  std::vector<TransportError> DialErrors;
  std::optional<platform::Error> Cause;
  int Skipped = 0;

  void recordErr(const multiaddr::Multiaddr& addr, const platform::Error& err);
  // "failed to dial <peer>: <cause>", then "\n  * [<addr>] <error>" per listed failure, then
  // "\n    ... skipping <n> errors ..." when some were not listed.
  std::string Error() const;
  // An error value with that text, which Is() matches with Cause when the cause carries a
  // code (every swarm error and ErrNoRemoteAddrs do).
  platform::Error AsError() const;
};

class Swarm;
class Conn;
class Stream;

// A stream of a swarm connection: counts its bytes, tracks which sides are closed and tells
// the notifiees once when it is fully closed or reset.
class Stream final : public network::NetStream, public std::enable_shared_from_this<Stream> {
 public:
  enum State : int { Open = 0, CloseRead = 1, CloseWrite = 2, CloseBoth = 3, Reset_ = 4 };

  Result<size_t> Read(std::span<uint8_t> out) override;
  Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override;
  Result<size_t> Write(platform::ByteView data) override;
  Task<Result<size_t>> AsyncWrite(platform::ByteView data) override;
  // Closes the sending side.
  Result<void> Close() override;
  Result<void> Reset() override;
  Result<void> SetDeadline(network::Deadline t) override;
  Result<void> SetReadDeadline(network::Deadline t) override;
  network::Deadline ReadDeadline() const override { return stream_->ReadDeadline(); }
  Result<void> SetWriteDeadline(network::Deadline t) override;
  std::string Protocol() const override;
  void SetProtocol(const std::string& id) override;
  network::Stat Stat() const override { return stat_; }
  network::Conn& Conn() const override;
  // "<swarm.Stream[TCP] /ip4/... (Qm...) <-> /ip4/... (Qm...)>"
  std::string String() const;
  int state() const;

 private:
  friend class swarm::Conn;
  friend class Swarm;
  Stream(std::shared_ptr<core::transport::MuxedStream> s, std::shared_ptr<swarm::Conn> c,
         network::Direction dir);
  void afterRead(const Result<size_t>& r);
  void afterWrite(const Result<size_t>& r);
  // Applies a transition; true when the stream must be removed.
  bool transition(int event);
  void remove();
  static Task<void> announceClosed(std::shared_ptr<Stream> st, Swarm* s, cc::Chan<cc::Empty> opened,
                                   cc::WaitGroup* refs);

  const std::shared_ptr<core::transport::MuxedStream> stream_;
  const std::shared_ptr<swarm::Conn> conn_;
  const network::Stat stat_;
  // The swarm's reporter, held here too: a stream may be read after its swarm is gone.
  const std::shared_ptr<core::metrics::Reporter> bwc_;
  mutable cc::Mutex stateMu_;
  int state_ GUARDED_BY(stateMu_) = Open;
  // Closed once the opened-stream notifications have all returned.
  cc::Chan<cc::Empty> opened_ = cc::Chan<cc::Empty>::Make(0);
  // Marks the stream's meters, found once per protocol; false when the reporter keeps none
  // (then `proto` is the protocol to report by name).
  bool markMeters(int64_t n, bool recv, std::string* proto) EXCLUDES(protoMu_);

  mutable cc::Mutex protoMu_;
  std::string protocol_ GUARDED_BY(protoMu_);
  std::unique_ptr<core::metrics::StreamMeters> meters_ GUARDED_BY(protoMu_);
  bool metersAsked_ GUARDED_BY(protoMu_) = false;
};

// A connection of the swarm: owns its transport connection and its streams.
class Conn final : public network::Conn {
 public:
  ~Conn() override;
  // Closes once; every call returns the result of closing the transport connection.
  Result<void> Close() override;
  Task<Result<network::StreamPtr>> AsyncNewStream() override;
  Result<network::StreamPtr> NewStream() override;
  std::vector<network::StreamPtr> GetStreams() override;
  core::peer::ID LocalPeer() const override { return conn_->LocalPeer(); }
  core::peer::ID RemotePeer() const override { return conn_->RemotePeer(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return conn_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return conn_->RemoteMultiaddr(); }
  core::crypto::PrivKeyPtr LocalPrivateKey() const override { return conn_->LocalPrivateKey(); }
  core::crypto::PubKeyPtr RemotePublicKey() const override { return conn_->RemotePublicKey(); }
  network::Stat Stat() const override { return stat_; }
  bool ClosedHere() const override { return closedHere_.load(std::memory_order_acquire); }
  // "<swarm.Conn[*tcp.TcpTransport] /ip4/... (Qm...) <-> /ip4/... (Qm...)>"
  std::string String() const;
  core::transport::CapableConn& Transport() const { return *conn_; }
  bool IsClosed() const { return conn_->IsClosed(); }
  size_t streamCount() const;

 private:
  friend class Swarm;
  friend class swarm::Stream;
  Conn(std::shared_ptr<core::transport::CapableConn> c, Swarm* s, network::Direction dir);
  // Close, with whether this side chose it or the transport connection had ended.
  Result<void> closeAs(bool here);
  void doClose();
  void start();
  Task<void> acceptStreams();
  Task<Result<std::shared_ptr<swarm::Stream>>> addStream(
      std::shared_ptr<core::transport::MuxedStream> s, network::Direction dir);
  void removeStream(const swarm::Stream* s);
  static Task<void> announceDisconnected(std::shared_ptr<Conn> c, Swarm* s, cc::Chan<cc::Empty> connected,
                                         cc::WaitGroup* refs);
  static Task<void> handleInbound(std::shared_ptr<Conn> c, std::shared_ptr<core::transport::MuxedStream> ms,
                                  Swarm* s, cc::WaitGroup* refs);

  const std::shared_ptr<core::transport::CapableConn> conn_;
  Swarm* const swarm_;
  const network::Stat stat_;
  cc::Mutex closeMu_;
  bool closed_ GUARDED_BY(closeMu_) = false;
  std::atomic<bool> closedHere_{false};
  Result<void> err_ GUARDED_BY(closeMu_);
  // Closed once the connected notifications have all returned.
  cc::Chan<cc::Empty> connected_ = cc::Chan<cc::Empty>::Make(0);
  mutable cc::Mutex streamsMu_;
  // Absent once the connection closes: no stream registers after that.
  std::optional<std::unordered_map<const swarm::Stream*, std::shared_ptr<swarm::Stream>>> streams_
      GUARDED_BY(streamsMu_);
};

class Swarm final : public network::Network {
 public:
  // A swarm for `local`; closes when `ctx` ends or at Close. `bwc` may be null.
  static std::shared_ptr<Swarm> NewSwarm(const cc::Context& ctx, core::peer::ID local,
                                         std::shared_ptr<core::peerstore::Peerstore> peers,
                                         std::shared_ptr<core::metrics::Reporter> bwc = nullptr);
  ~Swarm() override;
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // --- Life, identity, handlers, notifiees.
  Result<void> Close() override;
  const std::shared_ptr<cc::Process>& Process() const { return proc_; }
  // Ends as soon as closing begins.
  const cc::Context& Context() const { return proc_->Context(); }
  core::peer::ID LocalPeer() const override { return local_; }
  core::peerstore::Peerstore& Peerstore() override { return *peers_; }
  DialBackoff& Backoff() { return backf_; }
  void SetConnHandler(network::ConnHandler h) override;
  network::ConnHandler ConnHandler() const;
  void SetStreamHandler(network::StreamHandler h) override;
  network::StreamHandler StreamHandler() const;
  void Notify(network::Notifiee* n) override;
  // Returns once no callback of `n` runs on another thread; an event still queued for `n` is
  // skipped. Callable from any thread, from inside an event of another notifiee or of `n`
  // itself (which must then not touch `n` once the call has returned).
  void StopNotify(network::Notifiee* n) override;
  // Where the swarm's log lines go (logger "swarm2"); none by default. Set it before the
  // swarm is used.
  void SetLogger(platform::log::Logger log);

  // --- Connections and streams.
  core::peer::IDSlice Peers() override;
  std::vector<network::ConnPtr> Conns() override;
  std::vector<network::ConnPtr> ConnsToPeer(const core::peer::ID& p) override;
  network::Connectedness Connectedness(const core::peer::ID& p) override;
  // Closes every connection to `p`.
  Result<void> ClosePeer(const core::peer::ID& p) override;
  // Opens a stream to `p` on its best connection, dialling at most once when there is none
  // (not at all under the no-dial marker).
  Task<Result<network::StreamPtr>> NewStream(cc::Context ctx, core::peer::ID p) override;
  // Adds a deny rule for a network written as "/ip4/<net>/ipcidr/<bits>" (or ip6).
  Result<void> AddAddrFilter(const std::string& f);
  multiaddr::net::Filters Filters;
  // The most inbound connections kept at once from one IP address; one more is closed as it
  // arrives (ErrTooManyFromAddr). Peer IDs and handshakes cost a remote host little, and one
  // host could otherwise fill the connection manager, whose trim would then push out other
  // peers. Loopback is not limited unless LimitLoopback: this machine's own programs (and
  // tests) may hold many. Set both before listening.
  size_t MaxInboundPerAddr = 64;
  bool LimitLoopback = false;
  std::string String() const;

  // --- Transports and listening.
  // Registers `t` under all its protocol codes, or under none when any is taken.
  Result<void> AddTransport(std::shared_ptr<core::transport::Transport> t);
  std::shared_ptr<core::transport::Transport> TransportForDialing(const multiaddr::Multiaddr& a);
  std::shared_ptr<core::transport::Transport> TransportForListening(const multiaddr::Multiaddr& a);
  // AddListenAddr for each address; fails only when every one failed.
  Result<void> Listen(const std::vector<multiaddr::Multiaddr>& addrs) override;
  Result<void> AddListenAddr(const multiaddr::Multiaddr& a);
  std::vector<multiaddr::Multiaddr> ListenAddresses() override;
  // The listen addresses with unspecified IPs expanded to the interface addresses, cached
  // for 60 s (and recomputed whenever a listener comes or goes).
  Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() override;
  // Replaces the reading of the machine's interface addresses (tests).
  void SetInterfaceAddrsFunc(std::function<Result<std::vector<multiaddr::Multiaddr>>()> f);

  // --- Dialing.
  Task<Result<network::ConnPtr>> DialPeer(cc::Context ctx, core::peer::ID p) override;

  // Registers a connection made by a transport (dials and listeners call it; tests may too):
  // refused with ErrAddrFiltered or ErrSwarmClosed (the connection then closed), otherwise
  // returned once every notifiee has heard of it.
  Task<Result<std::shared_ptr<Conn>>> addConn(std::shared_ptr<core::transport::CapableConn> tc,
                                              network::Direction dir);

  // For tests: the limiter, the dial synchronisation.
  dialLimiter& limiter() { return limiter_; }
  DialSync& dialSync() { return dsync_; }

 private:
  friend class Conn;
  friend class Stream;
  struct NotifEntry;
  Swarm(core::peer::ID local, std::shared_ptr<core::peerstore::Peerstore> peers,
        std::shared_ptr<core::metrics::Reporter> bwc);

  // Starts `task` on the network pool as one of the swarm's counted tasks.
  void spawn(Task<void> task);
  Result<void> teardown();

  // Connections.
  std::shared_ptr<Conn> bestConnToPeer(const core::peer::ID& p);
  void removeConn(const Conn* c);
  // Delivers one event to every notifiee, each on a task of its own, and returns once all
  // have returned.
  Task<void> notifyAll(std::function<void(network::Notifiee&)> f);

  // Listening.
  Task<void> acceptLoop(std::shared_ptr<core::transport::Listener> l);
  std::vector<multiaddr::Multiaddr> listenAddressesNoLock() REQUIRES(listenersMu_);

  // Dialing.
  Task<Result<network::ConnPtr>> dialPeer(cc::Context ctx, core::peer::ID p);
  Task<Result<SwarmConnPtr>> doDial(cc::Context ctx, core::peer::ID p);
  Task<Result<SwarmConnPtr>> dial(cc::Context ctx, core::peer::ID p);
  std::vector<multiaddr::Multiaddr> filterKnownUndialables(const std::vector<multiaddr::Multiaddr>& addrs);
  bool canDial(const multiaddr::Multiaddr& a);
  Task<Result<CapableConnPtr>> dialAddrs(cc::Context ctx, core::peer::ID p,
                                         std::vector<multiaddr::Multiaddr> addrs, DialError& derr);
  Task<Result<CapableConnPtr>> dialAddr(cc::Context ctx, core::peer::ID p, multiaddr::Multiaddr a);

  const core::peer::ID local_;
  const std::shared_ptr<core::peerstore::Peerstore> peers_;
  const std::shared_ptr<core::metrics::Reporter> bwc_;
  platform::log::Logger log_;

  // Counts what teardown waits for: accept loops, connections (2 each), streams, connections
  // and streams still being registered.
  cc::WaitGroup refs_;
  // Every task the swarm started.
  cc::WaitGroup tasks_;

  cc::Mutex connsMu_;
  std::optional<std::unordered_map<core::peer::ID, std::vector<std::shared_ptr<Conn>>, core::peer::IDHash>>
      conns_ GUARDED_BY(connsMu_);

  cc::Mutex listenersMu_;
  std::vector<multiaddr::Multiaddr> ifaceListenAddres_ GUARDED_BY(listenersMu_);
  bool ifaceCached_ GUARDED_BY(listenersMu_) = false;
  std::chrono::steady_clock::time_point cacheEOL_ GUARDED_BY(listenersMu_);
  std::optional<std::vector<std::shared_ptr<core::transport::Listener>>> listeners_
      GUARDED_BY(listenersMu_);
  std::function<Result<std::vector<multiaddr::Multiaddr>>()> ifaceAddrs_;

  cc::Mutex notifsMu_;
  std::vector<std::shared_ptr<NotifEntry>> notifs_ GUARDED_BY(notifsMu_);

  cc::Mutex transportsMu_;
  std::unordered_map<int, std::shared_ptr<core::transport::Transport>> transports_
      GUARDED_BY(transportsMu_);

  mutable cc::Mutex handlersMu_;
  network::ConnHandler connh_ GUARDED_BY(handlersMu_);
  network::StreamHandler streamh_ GUARDED_BY(handlersMu_);

  DialBackoff backf_;
  // The limiter is destroyed after the dial synchronisation (its jobs end with the dials).
  dialLimiter limiter_;
  DialSync dsync_;
  std::shared_ptr<cc::Process> proc_;
};

}  // namespace p2p::swarm
