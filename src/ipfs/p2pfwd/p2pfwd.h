// Stream forwarding: ordinary TCP connections joined to libp2p streams, so that two programs on
// different nodes talk through the peer-to-peer network.
//
// A local listener (ForwardLocal) accepts TCP connections on a local address and carries each
// one as a new stream of its protocol to its peer; a remote listener (ForwardRemote) takes the
// incoming streams of its protocol and connects each one to a local TCP target. Every forwarded
// pair is registered in the stream registry, which numbers it (from 0, never reused), tags the
// peer "stream-fwd" (20) in the connection manager while it has a forwarded stream, and copies
// bytes both ways until either side ends.
//
// Everything waits as coroutines on the network pool: one accept task per local listener, one
// set-up task per accepted connection or incoming stream, two copy tasks per forwarded pair;
// no thread of its own. The object owns its tasks: Close resets every stream, closes every
// listener and waits for every task to end. All calls are safe from any thread outside the
// network pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace p2p::core::host {
class Host;
}
namespace p2p::core::connmgr {
class ConnManager;
}
namespace platform::net {
class TcpConn;
class TcpListener;
}  // namespace platform::net

namespace ipfs::p2pfwd {

using platform::Error;
using platform::Result;
using Context = platform::concurrency::Context;
using PeerID = ::p2p::core::peer::ID;
using multiaddr::Multiaddr;

// "listener already registered"
const Error& ErrListenerRegistered();

class P2P;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual const std::string& Protocol() const = 0;
  virtual Multiaddr ListenAddress() const = 0;
  virtual Multiaddr TargetAddress() const = 0;

 protected:
  friend class Listeners;
  virtual void close() = 0;
  virtual std::string key() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Listeners keyed by their key (a forward's bound address text, a service's protocol).
class Listeners {
 public:
  Result<void> Register(ListenerPtr l);
  // Removes every listener `match` accepts, then closes them outside the lock; their number.
  int Close(const std::function<bool(const Listener&)>& match);
  std::vector<ListenerPtr> List() const;
  ListenerPtr Find(const std::string& key) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ListenerPtr> listeners_;  // guarded by mu_
};

class StreamRegistry;

// One forwarded pair: a TCP connection and a libp2p stream.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  uint64_t id = 0;
  std::string Protocol;
  Multiaddr OriginAddr;
  Multiaddr TargetAddr;
  PeerID peer;
  std::shared_ptr<platform::net::TcpConn> Local;
  ::p2p::core::network::StreamPtr Remote;

  // Ends both sides gracefully and deregisters.
  void Close();
  // Closes the local side, resets the libp2p stream and deregisters.
  void Reset();

 private:
  friend class StreamRegistry;
  StreamRegistry* registry_ = nullptr;
  int copies_ = 2;  // guarded by the registry's mutex
};
using StreamPtr = std::shared_ptr<Stream>;

class StreamRegistry {
 public:
  explicit StreamRegistry(P2P& owner, std::shared_ptr<::p2p::core::connmgr::ConnManager> cm)
      : owner_(owner), connMgr_(std::move(cm)) {}
  // Numbers, tags and stores the stream, then starts its two copy tasks.
  void Register(const StreamPtr& s);
  // Forgets the stream; an unknown id is ignored. The tag goes with the peer's last stream.
  void Deregister(uint64_t id);
  std::vector<StreamPtr> List() const;
  // The registered stream with `id`, if any.
  StreamPtr Find(uint64_t id) const;

 private:
  friend class P2P;
  // The two copy tasks of a pair.
  static platform::concurrency::Task<void> copyToLocal(StreamPtr s);
  static platform::concurrency::Task<void> copyToRemote(StreamPtr s);
  // Called by each copy task as it ends; the pair leaves `live_` with the second.
  void copyEnded(const StreamPtr& s);
  // Every pair whose copies still run, registered or not (a closed pair may still drain).
  std::vector<StreamPtr> live() const;

  P2P& owner_;
  std::shared_ptr<::p2p::core::connmgr::ConnManager> connMgr_;
  mutable std::mutex mu_;
  std::map<uint64_t, StreamPtr> streams_;  // guarded by mu_
  std::map<uint64_t, StreamPtr> live_;     // guarded by mu_
  std::map<PeerID, int> conns_;            // guarded by mu_
  uint64_t nextID_ = 0;                    // guarded by mu_
};

class P2P {
 public:
  struct Options {
    // For tests: awaited by a local forward's set-up once its stream to the peer is open and
    // before the pair is registered, so that a test can hold a pair in that window. Empty in
    // production. The task it returns must end once the test lets it (Close waits for it).
    std::function<platform::concurrency::Task<void>()> AfterDial;
  };

  // Registers the handler of remote listeners on `host`. `cm` may be null (no tagging).
  P2P(PeerID identity, std::shared_ptr<::p2p::core::host::Host> host,
      std::shared_ptr<::p2p::core::connmgr::ConnManager> cm, Options opts = {});
  ~P2P();
  P2P(const P2P&) = delete;
  P2P& operator=(const P2P&) = delete;

  // Binds `bind` (TCP), registers a forward to `peer` with `proto` and starts accepting. Each
  // accepted connection gets a stream to the peer (30 seconds to open it; on failure the
  // connection is closed and "failed to dial to remote %s/%s" logged).
  Result<ListenerPtr> ForwardLocal(const PeerID& peer, const std::string& proto, const Multiaddr& bind);
  // Registers a service: incoming streams of `proto` are connected to `target`; with
  // `reportRemote` the peer's base58 ID and "\n" reach the target first.
  Result<ListenerPtr> ForwardRemote(const std::string& proto, const Multiaddr& target, bool reportRemote);
  // Whether the host's protocol multiplexer lists exactly `proto` (a handler registered under
  // that name; protocols a match function accepts are not listed).
  bool CheckProtoExists(const std::string& proto) const;
  // Resets every stream, closes every listener and waits for every task. Idempotent.
  void Close();

  Listeners ListenersLocal;
  Listeners ListenersP2P;
  StreamRegistry Streams;

  const PeerID& Identity() const { return identity_; }

 private:
  friend class StreamRegistry;
  friend class localListener;
  friend class remoteListener;
  // Starts `task` on the network pool, counted so that Close can wait for it; false (and the
  // task dropped) once Close has finished waiting.
  bool spawn(platform::concurrency::Task<void> task);
  platform::concurrency::Task<void> counted(platform::concurrency::Task<void> task);
  static platform::concurrency::Task<void> incoming(P2P* self, ::p2p::core::network::StreamPtr s);

  PeerID identity_;
  std::shared_ptr<::p2p::core::host::Host> host_;
  Options opts_;
  Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;         // guarded by tasksMu_
  bool drained_ = false;  // guarded by tasksMu_
  std::atomic<bool> closed_{false};
};

// "/p2p/<id>".
Multiaddr PeerAddr(const PeerID& p);

}  // namespace ipfs::p2pfwd
