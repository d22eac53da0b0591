// The one dispatcher of a UDP socket shared by QUIC endpoints. It runs the socket's only read
// loop (a coroutine on the network pool), finds each datagram's connection by its destination
// connection ID and hands it over: to a session, a dialling client, a closed-session handler,
// or, for an unknown ID, to the server (long headers) or the stateless-reset sender (short
// headers). It recognises stateless resets aimed at its connections, computes the reset tokens
// its endpoints advertise (keyed to this socket's address), and delays the removal of retired
// IDs and tokens so reordered packets still find their connection (at most
// kMaxDeferredRemovals wait at once; past that they go at once, so a peer that makes us retire
// IDs at its packet rate grows nothing).
//
// Threads: any thread may call any method. The dispatch holds the read lock while it calls a
// handler's handlePacket, so handlers only queue the datagram; everything that may call back
// into the map (a destroy, a close) runs outside the lock. Datagrams of unknown short-header IDs
// and destroys after a received reset go to one bounded serial queue, never a task each.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/serial_queue.h"
#include "quic/buffer_pool.h"
#include "quic/config.h"
#include "platform/net/udp.h"
#include "quic/internal/utils/log.h"

namespace quic {

using platform::concurrency::Task;
using protocol::ConnectionID;
using StatelessResetToken = std::array<uint8_t, 16>;

// One datagram travelling through the stack. Its holder owns one reference to `buffer` and
// releases it when done with `data`, which views the buffer's bytes.
struct receivedPacket {
  Addr remoteAddr;
  Time rcvTime{};
  ByteView data;
  packetBuffer* buffer = nullptr;
};

// A datagram handed to a task that may be dropped before it runs or while it waits (a queue
// closed with the task in it, a pool dropping its work at exit): the task's frame owns the
// buffer's reference through this, so that whatever becomes of the task, the reference is
// given back exactly once. Move-only; a moved-from holder owns nothing.
class ownedPacket {
 public:
  explicit ownedPacket(receivedPacket p) noexcept : p_(std::move(p)) {}
  ownedPacket(ownedPacket&& o) noexcept : p_(std::exchange(o.p_, receivedPacket{})) {}
  ownedPacket& operator=(ownedPacket&&) = delete;
  ownedPacket(const ownedPacket&) = delete;
  ~ownedPacket() { giveBack(); }

  const receivedPacket& get() const { return p_; }
  receivedPacket& get() { return p_; }
  // The reference now belongs to whoever `get()` was handed to (a session's queue).
  void handedOn() { p_.buffer = nullptr; }
  // Gives the reference back now; nothing when it was handed on or given back already.
  void giveBack() {
    if (packetBuffer* b = std::exchange(p_.buffer, nullptr)) b->Drop();
  }

 private:
  receivedPacket p_;
};

// One datagram slot of a batched read: the buffer to fill, then the datagram's size and sender.
struct readSlot {
  std::span<uint8_t> buffer;
  size_t size = 0;
  Addr from;
};

// The UDP socket as the map uses it. ReadFrom, ReadBatch, WriteTo and WriteBatch may be awaited
// from any executor; at most one read is outstanding. Close ends a pending read with an error.
// A datagram that the host refuses to send (a firewall rule, no route, a full queue below the
// socket) is not a write error: it is dropped as the network might drop it, and loss detection
// sends its contents again.
class packetConn {
 public:
  virtual ~packetConn() = default;
  virtual Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<uint8_t> b) = 0;
  // Fills one or more of `slots` (at least one, more when more datagrams wait); the count.
  // By default one ReadFrom.
  virtual Task<Result<size_t>> ReadBatch(std::span<readSlot> slots);
  virtual Task<Result<void>> WriteTo(ByteView b, Addr to) = 0;
  // Writes each of `bs` as one datagram to `to`, in order. By default one WriteTo each.
  virtual Task<Result<void>> WriteBatch(std::span<const ByteView> bs, Addr to);
  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  // Datagrams the host refused to send so far (dropped, as the link might drop them).
  virtual uint64_t RefusedSends() const { return 0; }
  // Where the socket's reads complete; the read loop runs there, so that no datagram costs a
  // hop between threads before it is dispatched.
  virtual platform::concurrency::AnyExecutor Executor() const;
};

// Everything that can own a connection ID: sessions, dialling clients, closed-session handlers.
class packetHandler {
 public:
  virtual ~packetHandler() = default;
  // Takes the datagram over; must only queue it.
  virtual void handlePacket(receivedPacket p) = 0;
  // Closes gracefully; may wait for the close to be sent.
  virtual Result<void> Close() = 0;
  // Closes at once with `err`, sending nothing.
  virtual void destroy(const Error& err) = 0;
  virtual protocol::Perspective getPerspective() const = 0;
  // The peer's address, for a handler that talks to one peer.
  virtual std::optional<Addr> peerAddr() const { return std::nullopt; }
  // Sends an ack-eliciting packet soon, so that a peer which has forgotten the connection
  // answers with a stateless reset; nothing for a handler that sends nothing. Any thread.
  virtual void probe() {}
};

// The server's side: long-header datagrams of unknown IDs.
class unknownPacketHandler {
 public:
  virtual ~unknownPacketHandler() = default;
  virtual void handlePacket(receivedPacket p) = 0;
  virtual void setCloseError(const Error& err) = 0;
};

// What a session is given of the map.
class sessionRunner {
 public:
  virtual ~sessionRunner() = default;
  virtual StatelessResetToken Add(const ConnectionID& id, std::shared_ptr<packetHandler> h) = 0;
  virtual void Remove(const ConnectionID& id) = 0;
  virtual void Retire(const ConnectionID& id) = 0;
  virtual void ReplaceWithClosed(const ConnectionID& id, std::shared_ptr<packetHandler> h) = 0;
  virtual void AddResetToken(const StatelessResetToken& t, std::shared_ptr<packetHandler> h) = 0;
  virtual void RemoveResetToken(const StatelessResetToken& t) = 0;
  virtual void RetireResetToken(const StatelessResetToken& t) = 0;
  // A handshake with `peer` completed for `fresh`: probes every other handler of that peer
  // address. A new connection from an address that already has one is most often a restarted
  // peer, whose old connections live on only here; the probe gets them reset at once instead
  // of when their idle time-out runs out.
  virtual void ProbeOthers(const Addr& peer, const packetHandler* fresh) {
    (void)peer;
    (void)fresh;
  }
};

// The peers' reset tokens of one map. The last 16 bytes of every datagram are looked up here,
// so the lookup must tell a sender nothing of the tokens held: the bucket comes from a hash
// under a key of the map's own, drawn at random, and tokens are compared in constant time.
struct resetTokenHash {
  uint64_t k0 = 0, k1 = 0;
  size_t operator()(const StatelessResetToken& t) const;
};
struct resetTokenEqual {
  bool operator()(const StatelessResetToken& a, const StatelessResetToken& b) const;
};

// Removals waiting for their delay, per map and per connection (handler). The second bound
// keeps one peer that makes its connection retire IDs without pause from spending the whole
// map's and leaving other connections' retired IDs without their delay.
inline constexpr size_t kMaxDeferredRemovals = 4096;
inline constexpr size_t kMaxDeferredRemovalsPerConn = 64;

class packetHandlerManager : public sessionRunner {
 public:
  virtual bool AddIfNotTaken(const ConnectionID& id, std::shared_ptr<packetHandler> h) = 0;
  virtual void SetServer(std::shared_ptr<unknownPacketHandler> s) = 0;
  // Clears the server and closes the server-side handlers; returns once they have closed.
  virtual void CloseServer() = 0;
  // Closes the socket and waits for the read loop to end; the socket's close error otherwise.
  virtual Result<void> Close() = 0;
  virtual StatelessResetToken GetStatelessResetToken(const ConnectionID& id) = 0;
};

class packetHandlerMap final : public packetHandlerManager,
                               public std::enable_shared_from_this<packetHandlerMap> {
 public:
  // Called once after a read failure shut the map down (the multiplexer forgets the socket).
  using onShutdownFn = std::function<Result<void>()>;

  ~packetHandlerMap() override;

  StatelessResetToken Add(const ConnectionID& id, std::shared_ptr<packetHandler> h) override;
  bool AddIfNotTaken(const ConnectionID& id, std::shared_ptr<packetHandler> h) override;
  void Remove(const ConnectionID& id) override;
  void Retire(const ConnectionID& id) override;
  void ReplaceWithClosed(const ConnectionID& id, std::shared_ptr<packetHandler> h) override;
  void AddResetToken(const StatelessResetToken& t, std::shared_ptr<packetHandler> h) override;
  void RemoveResetToken(const StatelessResetToken& t) override;
  void RetireResetToken(const StatelessResetToken& t) override;
  void ProbeOthers(const Addr& peer, const packetHandler* fresh) override;
  void SetServer(std::shared_ptr<unknownPacketHandler> s) override;
  void CloseServer() override;
  Result<void> Close() override;
  StatelessResetToken GetStatelessResetToken(const ConnectionID& id) override;

  // Fired (closed) when the read loop has ended.
  const platform::concurrency::Chan<platform::concurrency::Empty>& Listening() const {
    return listening_;
  }

  // The delay of every deferred removal (5 s; tests shorten it before anything is added).
  Duration deleteRetiredSessionsAfter = protocol::RetiredConnectionIDDeleteTimeout;

 private:
  // Tests hold the task queue busy to see what the map's end does to what waits in it.
  friend struct packetHandlerMapAccess;
  friend std::shared_ptr<packetHandlerMap> newPacketHandlerMap(
      std::shared_ptr<packetConn>, int, Bytes, std::shared_ptr<utils::Logger>, onShutdownFn);
  packetHandlerMap(std::shared_ptr<packetConn> conn, int connIDLen, Bytes statelessResetKey,
                   std::shared_ptr<utils::Logger> logger, onShutdownFn onShutdown);

  Task<void> listen();
  void handlePacket(const Addr& addr, packetBuffer* buffer, ByteView data);
  bool maybeHandleStatelessReset(ByteView data);
  // Holds no reference to the map, so that the map never goes inside its own queue's task.
  static Task<void> maybeSendStatelessReset(std::shared_ptr<packetConn> conn,
                                           std::shared_ptr<utils::Logger> logger,
                                           ownedPacket p, ConnectionID connID,
                                           StatelessResetToken token);
  Result<void> close(const Error& err);
  using handlerTable = std::unordered_map<std::string, std::shared_ptr<packetHandler>>;
  using resetTokenTable =
      std::unordered_map<StatelessResetToken, std::shared_ptr<packetHandler>, resetTokenHash, resetTokenEqual>;
  template <class Table>
  void eraseLater(Table packetHandlerMap::*table, typename Table::key_type k,
                  std::shared_ptr<packetHandler> closeFirst);

  std::shared_mutex mutex_;
  std::shared_ptr<packetConn> conn_;
  const size_t connIDLen_;
  handlerTable handlers_;
  resetTokenTable resetTokens_;
  size_t deferred_ = 0;  // under mutex_
  // Removals waiting, by the handler that owned the entry (its address only names it).
  std::unordered_map<const packetHandler*, size_t> deferredBy_;  // under mutex_
  std::shared_ptr<unknownPacketHandler> server_;
  bool closed_ = false;
  platform::concurrency::Chan<platform::concurrency::Empty> listening_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make(0);

  const bool statelessResetEnabled_;
  const Bytes statelessResetKey_;
  std::shared_ptr<utils::Logger> logger_;
  onShutdownFn onShutdown_;

  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  // Stateless resets to send and destroys after a received reset, one at a time; a full queue
  // drops the work (a reset is best effort, and a peer resending its reset is answered later).
  std::unique_ptr<platform::concurrency::SerialQueue> tasks_;
};

// The key a socket at `local` derives its reset tokens from, under the host's key (empty for
// an empty host key). Only the socket that issued a connection ID, or one bound to the same
// address after a restart, can produce that ID's token.
Bytes socketResetKey(const Bytes& hostKey, const Addr& local);

// Starts the read loop on the network pool. An empty key disables sending stateless resets
// and makes every token random; a host key is bound to the socket's address (socketResetKey).
std::shared_ptr<packetHandlerMap> newPacketHandlerMap(
    std::shared_ptr<packetConn> conn, int connIDLen, Bytes statelessResetKey,
    std::shared_ptr<utils::Logger> logger, packetHandlerMap::onShutdownFn onShutdown = nullptr);

// A packetConn over a runtime UDP socket (the map takes ownership of closing it).
std::shared_ptr<packetConn> newUDPPacketConn(std::shared_ptr<platform::net::UdpSocket> s);
Addr addrFromEndpoint(const platform::net::UdpEndpoint& ep);
// "ip:port" ("[ip]:port" for IPv6) of a UDP address, the text of another.
std::string addrString(const Addr& a);

}  // namespace quic
