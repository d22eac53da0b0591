// The through protocol service ("/libp2p/through/0.1.0"): how a node behind a NAT (the target)
// is reached by another node (the source) with the help of a public node the target registered
// with (the service peer). One stream handler plays every role: service peer (REGISTER, PING,
// SERVICE, CAN_SERVICE), target (DISPOSE) and source (the CAN_SERVICE a target sends while it
// dials back). The requests a node sends live here too: Register, AlivePing and CanService for
// the through client, DialPeer for the through transport.
//
// Every exchange is one stream, one request frame and one answer frame; both sides close the
// stream after the answer. A service peer keeps, per registered peer, the connection it
// registered on (for the address under which it sees that peer); an entry goes when the peer
// disconnects or sends no PING for `ClientIdle`, and there are at most `MaxClients`. A target
// acts on DISPOSE only from a service peer it registered with. A through dial never yields a
// connection of its own: the source waits until the target's dial back reaches its swarm (or
// its context ends) and then fails with ErrDialedBack(), leaving the swarm the connection the
// target opened.
//
// Handlers and requests run as tasks on the network pool; `mx_` guards only the maps and is
// never held across a network exchange. The record must outlive the tasks it started: it is
// owned by the transport registered with the swarm, whose context ends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/host/host.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "p2p/through/framing.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/log/logger.h"

namespace p2p::transport::upgrader {
class Upgrader;
}

namespace p2p::through {

inline constexpr char ProtoID[] = "/libp2p/through/0.1.0";

// Timing and size limits; tests shorten the times.
struct Settings {
  // Opening the service peer's stream to the target.
  std::chrono::steady_clock::duration HopConnectTimeout = std::chrono::seconds(30);
  // Deadline on the service peer's stream to the target while DISPOSE and the answer go out.
  std::chrono::steady_clock::duration StopHandshakeTimeout = std::chrono::seconds(60);
  // A REGISTER, PING or CAN_SERVICE exchange, and reading any request at the answering side.
  std::chrono::steady_clock::duration RequestTimeout = std::chrono::seconds(10);
  // Deadline on the target's stream to the source while it writes CAN_SERVICE.
  std::chrono::steady_clock::duration DialBackWriteTimeout = std::chrono::seconds(10);
  // A registered peer that sends no PING for this long is forgotten.
  std::chrono::steady_clock::duration ClientIdle = std::chrono::seconds(90);
  size_t MaxClients = 1024;
  // Addresses a peer record may carry: the SERVICE request's own, DISPOSE's one more (the
  // address under which the service peer sees the source).
  size_t MaxRecordAddrs = 16;
};

// "error opening through: %s (%d)" with the status name ("" outside the table) and number; the
// code travels as the error's code in codespace "through".
platform::Error ThroughError(int32_t code);
// The status carried by a ThroughError, if `e` is one.
std::optional<int32_t> ThroughErrorCode(const platform::Error& e);
// What a through dial ends with once the target has dialled back or the dial's context ended:
// "through dial: no relayed connection; the target connects back directly".
const platform::Error& ErrDialedBack();

// The request exchange: opens a through stream to `p` within `ctx`, writes `msg`, reads the
// answer. Results: the remote address of the stream's connection (empty when no stream), whether
// the answer is a STATUS reading SUCCESS, and the error (a stream failure, or "unexpected through
// response; not a status message (%d)").
struct SendResult {
  multiaddr::Multiaddr remote;
  bool ok = false;
};
platform::concurrency::Task<platform::Result<SendResult>> sendStreamMessage(platform::concurrency::Context ctx,
                                                                             core::host::Host& h, core::peer::ID p,
                                                                             pb::Through msg, platform::log::Logger log);

// REGISTER, PING and CAN_SERVICE with the given own id and addresses as `srcPeer`, each exchange
// bounded by `timeout`.
platform::concurrency::Task<platform::Result<SendResult>> Register(platform::concurrency::Context ctx,
                                                                    core::host::Host& h, core::peer::ID service,
                                                                    core::peer::AddrInfo self,
                                                                    platform::log::Logger log = {},
                                                                    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));
platform::concurrency::Task<platform::Result<bool>> AlivePing(platform::concurrency::Context ctx, core::host::Host& h,
                                                              core::peer::ID service, core::peer::AddrInfo self,
                                                              platform::log::Logger log = {},
                                                              std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));
platform::concurrency::Task<platform::Result<bool>> CanService(platform::concurrency::Context ctx, core::host::Host& h,
                                                               core::peer::ID p, core::peer::AddrInfo self,
                                                               platform::log::Logger log = {},
                                                               std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

class Through : public std::enable_shared_from_this<Through> {
 public:
  // Installs the handler for ProtoID on `host` and watches `host`'s network for connections.
  // `ctx` is the swarm's context: the lifetime of the service. Never fails.
  static std::shared_ptr<Through> NewThrough(platform::concurrency::Context ctx, core::host::Host& host,
                                             std::shared_ptr<transport::upgrader::Upgrader> upgrader,
                                             Settings settings = {}, platform::log::Logger log = {});
  ~Through();
  Through(const Through&) = delete;
  Through& operator=(const Through&) = delete;

  platform::concurrency::Task<void> handleNewStream(core::network::StreamPtr s);

  // CAN_SERVICE to `p` with the host's own id and advertised addresses.
  platform::concurrency::Task<platform::Result<bool>> CanService(platform::concurrency::Context ctx, core::peer::ID p);

  // The source's side of a through dial via `service` (with its known addresses) to `target`
  // (with the addresses that came with the dial). Fails with the exchange's error, a
  // ThroughError for a status other than SUCCESS, or, after SUCCESS, ErrDialedBack() once a
  // connection to the target is in the swarm or `ctx` ended.
  platform::concurrency::Task<platform::Result<void>> DialPeer(platform::concurrency::Context ctx,
                                                               core::peer::AddrInfo service,
                                                               core::peer::AddrInfo target);

  // Whether this node offers the service (false at start; the through client follows the
  // node's reachability).
  bool ServiceStatus() const { return serviceStatus_.load(); }
  void SetServiceStatus(bool on) { serviceStatus_.store(on); }

  // The service peers this node is registered with: DISPOSE is heeded from these only.
  void AddServicePeer(const core::peer::ID& p);
  void RemoveServicePeer(const core::peer::ID& p);

  // Whether `p` holds a live registration here, and how many do.
  bool HasClient(const core::peer::ID& p);
  size_t ClientCount();

  const platform::concurrency::Context& Context() const { return ctx_; }
  core::host::Host& Host() const { return host_; }
  const std::shared_ptr<transport::upgrader::Upgrader>& Upgrader() const { return upgrader_; }
  const Settings& settings() const { return settings_; }
  const platform::log::Logger& Log() const { return log_; }

 private:
  Through(platform::concurrency::Context ctx, core::host::Host& host,
          std::shared_ptr<transport::upgrader::Upgrader> upgrader, Settings settings, platform::log::Logger log);

  struct Client {
    std::weak_ptr<core::network::Conn> conn;
    multiaddr::Multiaddr remote;  // the peer's address as this node sees it
    std::chrono::steady_clock::time_point lastSeen;
  };
  struct Waiter {
    core::peer::ID target;
    platform::concurrency::CancelFunc wake;
  };
  class Watcher;

  platform::concurrency::Task<void> handleRegister(core::network::StreamPtr s, pb::Through msg);
  platform::concurrency::Task<void> handlePing(core::network::StreamPtr s, pb::Through msg);
  platform::concurrency::Task<void> handleCanService(core::network::StreamPtr s);
  platform::concurrency::Task<void> handleThroughStream(core::network::StreamPtr s, pb::Through msg);
  platform::concurrency::Task<void> handleDisposeStream(core::network::StreamPtr s, pb::Through msg);
  platform::concurrency::Task<platform::Result<void>> writeResponse(core::network::StreamPtr s, int32_t code,
                                                                    const pb::Through* prepared = nullptr);
  platform::concurrency::Task<void> handleError(core::network::StreamPtr s, int32_t code);
  platform::concurrency::Task<platform::Result<void>> service(delimitedReader& r, core::network::NetStream& s,
                                                              const core::peer::ID& servicePeer,
                                                              pb::Through_Peer src, pb::Through_Peer dst);
  void sweepLocked() REQUIRES(mx_);
  void onConnected(const core::peer::ID& p);
  void onDisconnected(core::network::Conn& c);

  platform::concurrency::Context ctx_;
  core::host::Host& host_;
  // Held apart from the host: the record may go while the swarm that owns it is torn down.
  core::network::Network* net_;
  std::shared_ptr<transport::upgrader::Upgrader> upgrader_;
  const Settings settings_;
  const platform::log::Logger log_;
  const core::peer::ID self_;
  std::atomic<bool> serviceStatus_{false};
  std::unique_ptr<Watcher> watcher_;

  platform::concurrency::Mutex mx_;
  std::map<core::peer::ID, Client> clients_ GUARDED_BY(mx_);
  std::set<core::peer::ID> servicePeers_ GUARDED_BY(mx_);
  std::map<uint64_t, Waiter> waiters_ GUARDED_BY(mx_);
  uint64_t nextWaiter_ GUARDED_BY(mx_) = 0;
};

}  // namespace p2p::through
