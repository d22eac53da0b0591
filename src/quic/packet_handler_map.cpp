#include "quic/packet_handler_map.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/timer_queue.h"
#include "platform/crypto/hmac.h"
#include "platform/net/errors.h"
#include "platform/net/udp.h"
#include "quic/internal/wire/header.h"

namespace quic {

using platform::concurrency::ExecutorPool;
using platform::concurrency::TimerQueue;

namespace {

std::string key(ByteView b) { return std::string(b.begin(), b.end()); }

std::string hexToken(const StatelessResetToken& t) {
  std::string s = "0x";
  for (uint8_t b : t) s += fmt::format("{:02x}", b);
  return s;
}

// Work queued for the map's serial queue: at most this many at once.
constexpr size_t kTaskQueueCapacity = 256;

// Datagrams taken from the socket in one read.
constexpr size_t kReadBatch = 32;

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// SipHash-1-3 of the 16 bytes: a keyed function fit for hash tables, whose result, and so the
// bucket a token falls in, is unknown to anyone without the key.
size_t resetTokenHash::operator()(const StatelessResetToken& t) const {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  for (const uint64_t m : {load64(t.data()), load64(t.data() + 8)}) {
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  const uint64_t last = uint64_t{16} << 56;
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sipRound(v0, v1, v2, v3);
  return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
}

bool resetTokenEqual::operator()(const StatelessResetToken& a, const StatelessResetToken& b) const {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

platform::concurrency::AnyExecutor packetConn::Executor() const { return ExecutorPool::Network().Executor(); }

Task<Result<size_t>> packetConn::ReadBatch(std::span<readSlot> slots) {
  auto r = co_await ReadFrom(slots[0].buffer);
  if (!r) co_return Fail(r.error());
  slots[0].size = r->first;
  slots[0].from = std::move(r->second);
  co_return size_t{1};
}

Task<Result<void>> packetConn::WriteBatch(std::span<const ByteView> bs, Addr to) {
  for (ByteView b : bs) {
    auto op = WriteTo(b, to);
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  co_return Result<void>{};
}

std::string addrString(const Addr& a) {
  if (!a.udp) return a.text;
  std::string ip = handshake::IPString(a.ip);
  if (a.ip.size() == 16 && ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, a.port);
  return fmt::format("{}:{}", ip, a.port);
}

// The key one socket derives its tokens from: the host's key bound to the socket's local
// address. Every socket of a host (the IPv4 and IPv6 listeners, a dial socket) answers an
// unknown connection ID with a reset, so with one key for all of them any socket would hand out
// the valid token of a connection that lives on another, and whoever sent it the ID could end
// that connection. A host started again on the same address derives the same key, so the
// connections it forgot still end at its first answer.
Bytes socketResetKey(const Bytes& hostKey, const Addr& local) {
  if (hostKey.empty()) return {};
  const std::string label = "quic stateless reset socket " + addrString(local);
  const ByteView data(reinterpret_cast<const uint8_t*>(label.data()), label.size());
  auto mac = platform::crypto::HmacSha256(hostKey, data);
  return Bytes(mac.begin(), mac.end());
}

std::shared_ptr<packetHandlerMap> newPacketHandlerMap(std::shared_ptr<packetConn> conn,
                                                      int connIDLen, Bytes statelessResetKey,
                                                      std::shared_ptr<utils::Logger> logger,
                                                      packetHandlerMap::onShutdownFn onShutdown) {
  std::shared_ptr<packetHandlerMap> m(new packetHandlerMap(
      std::move(conn), connIDLen, std::move(statelessResetKey), std::move(logger),
      std::move(onShutdown)));
  // The loop keeps the map alive until the socket fails or closes.
  platform::concurrency::Spawn(m->conn_->Executor(), m->listen());
  return m;
}

packetHandlerMap::packetHandlerMap(std::shared_ptr<packetConn> conn, int connIDLen,
                                   Bytes statelessResetKey, std::shared_ptr<utils::Logger> logger,
                                   onShutdownFn onShutdown)
    : conn_(std::move(conn)),
      connIDLen_(static_cast<size_t>(connIDLen)),
      statelessResetEnabled_(!statelessResetKey.empty()),
      statelessResetKey_(socketResetKey(statelessResetKey, conn_->LocalAddr())),
      logger_(logger ? std::move(logger) : utils::DefaultLogger()),
      onShutdown_(std::move(onShutdown)) {
  std::tie(ctx_, cancel_) = platform::concurrency::WithCancel(platform::concurrency::Context());
  tasks_ = std::make_unique<platform::concurrency::SerialQueue>(ctx_, kTaskQueueCapacity);
  resetTokenHash h;
  RAND_bytes(reinterpret_cast<uint8_t*>(&h.k0), sizeof h.k0);
  RAND_bytes(reinterpret_cast<uint8_t*>(&h.k1), sizeof h.k1);
  resetTokens_ = resetTokenTable(16, h);
}

packetHandlerMap::~packetHandlerMap() {
  cancel_();
  // The queue waits for its running task when it goes, which a thread of its own pool must not
  // do: the last reference may go at the end of the read loop on a network thread. With its
  // context ended and nothing queued or running, it goes at once anywhere.
  if (tasks_->Pending() > 0 && ExecutorPool::Network().InPool()) {
    std::shared_ptr<platform::concurrency::SerialQueue> q(std::move(tasks_));
    // Moved, not copied: the last reference must go on the blocking pool, never here.
    boost::asio::post(ExecutorPool::Blocking().Executor(), [q = std::move(q)] {});
  }
}

// A closed map takes no handler: it has destroyed those it held and will not again, and a
// handler it kept would keep the map alive through its own reference to it.
StatelessResetToken packetHandlerMap::Add(const ConnectionID& id, std::shared_ptr<packetHandler> h) {
  {
    std::unique_lock l(mutex_);
    if (!closed_) handlers_[key(id.Bytes_())] = std::move(h);
  }
  return GetStatelessResetToken(id);
}

bool packetHandlerMap::AddIfNotTaken(const ConnectionID& id, std::shared_ptr<packetHandler> h) {
  std::unique_lock l(mutex_);
  if (closed_) return false;
  return handlers_.emplace(key(id.Bytes_()), std::move(h)).second;
}

void packetHandlerMap::Remove(const ConnectionID& id) {
  std::unique_lock l(mutex_);
  handlers_.erase(key(id.Bytes_()));
}

// After the deferral, closes `closeFirst` (if any) and erases `k` from `table`, whatever is
// registered under it by then; nothing when the map is gone. With kMaxDeferredRemovals already
// waiting, or kMaxDeferredRemovalsPerConn of the same handler, it is done at once: the delay
// only spares reordered packets, and a peer retiring IDs as fast as it can send must neither
// grow the timers without end nor take the delay from other connections.
template <class Table>
void packetHandlerMap::eraseLater(Table packetHandlerMap::*table, typename Table::key_type k,
                                  std::shared_ptr<packetHandler> closeFirst) {
  const packetHandler* owner = nullptr;
  {
    std::shared_ptr<packetHandler> gone;  // released outside the lock
    std::unique_lock l(mutex_);
    auto& t = this->*table;
    auto at = t.find(k);
    owner = at != t.end() ? at->second.get() : closeFirst.get();
    if (deferred_ >= kMaxDeferredRemovals || (owner && deferredBy_[owner] >= kMaxDeferredRemovalsPerConn)) {
      if (owner && deferredBy_[owner] == 0) deferredBy_.erase(owner);
      if (auto it = at; it != t.end()) {
        gone = std::move(it->second);
        t.erase(it);
      }
      l.unlock();
      if (closeFirst) (void)closeFirst->Close();
      return;
    }
    ++deferred_;
    if (owner) ++deferredBy_[owner];
  }
  std::weak_ptr<packetHandlerMap> weak = weak_from_this();
  TimerQueue::Shared().Schedule(
      TimerQueue::Clock::now() + deleteRetiredSessionsAfter,
      [weak, table, owner, k = std::move(k), closeFirst = std::move(closeFirst)] {
        auto m = weak.lock();
        if (!m) return;
        // The timer thread runs only short callbacks: a closed-session handler's Close only
        // stops its own queue.
        if (closeFirst) (void)closeFirst->Close();
        std::shared_ptr<packetHandler> gone;  // released outside the lock
        std::unique_lock l(m->mutex_);
        --m->deferred_;
        if (auto it = owner ? m->deferredBy_.find(owner) : m->deferredBy_.end();
            it != m->deferredBy_.end() && --it->second == 0) {
          m->deferredBy_.erase(it);
        }
        auto& t = (*m).*table;
        if (auto it = t.find(k); it != t.end()) {
          gone = std::move(it->second);
          t.erase(it);
        }
      });
}

void packetHandlerMap::Retire(const ConnectionID& id) {
  eraseLater(&packetHandlerMap::handlers_, key(id.Bytes_()), nullptr);
}

void packetHandlerMap::ReplaceWithClosed(const ConnectionID& id, std::shared_ptr<packetHandler> h) {
  {
    std::unique_lock l(mutex_);
    handlers_[key(id.Bytes_())] = h;
  }
  eraseLater(&packetHandlerMap::handlers_, key(id.Bytes_()), std::move(h));
}

void packetHandlerMap::AddResetToken(const StatelessResetToken& t, std::shared_ptr<packetHandler> h) {
  std::unique_lock l(mutex_);
  if (!closed_) resetTokens_[t] = std::move(h);
}

void packetHandlerMap::RemoveResetToken(const StatelessResetToken& t) {
  std::unique_lock l(mutex_);
  resetTokens_.erase(t);
}

void packetHandlerMap::RetireResetToken(const StatelessResetToken& t) {
  eraseLater(&packetHandlerMap::resetTokens_, t, nullptr);
}

namespace {

// An IPv4-mapped IPv6 address as its four IPv4 bytes, as its text form shows it.
ByteView unmappedIP(ByteView ip) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin())) return ip.subspan(12);
  return ip;
}

// Whether `a` and `b` have the same text form (addrString), without writing either: this runs
// for every handler of the map at each completed handshake.
bool sameAddr(const Addr& a, const Addr& b) {
  if (a.udp && b.udp) {
    const ByteView x = unmappedIP(a.ip), y = unmappedIP(b.ip);
    return a.port == b.port && std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
  if (!a.udp && !b.udp) return a.text == b.text;
  return addrString(a) == addrString(b);
}

}  // namespace

void packetHandlerMap::ProbeOthers(const Addr& peer, const packetHandler* fresh) {
  std::vector<std::shared_ptr<packetHandler>> others;
  {
    std::shared_lock l(mutex_);
    for (const auto& [id, h] : handlers_) {
      if (h.get() == fresh) continue;
      auto a = h->peerAddr();
      if (a && sameAddr(*a, peer)) others.push_back(h);
    }
  }
  // A handler registered under several IDs is probed once.
  const auto byAddress = [](const auto& x, const auto& y) { return std::less<>()(x.get(), y.get()); };
  std::sort(others.begin(), others.end(), byAddress);
  others.erase(std::unique(others.begin(), others.end()), others.end());
  for (auto& h : others) h->probe();
}

void packetHandlerMap::SetServer(std::shared_ptr<unknownPacketHandler> s) {
  std::unique_lock l(mutex_);
  server_ = std::move(s);
}

void packetHandlerMap::CloseServer() {
  std::vector<std::shared_ptr<packetHandler>> toClose;
  {
    std::unique_lock l(mutex_);
    server_.reset();
    for (auto& [id, h] : handlers_) {
      if (h->getPerspective() == protocol::PerspectiveServer) toClose.push_back(h);
    }
  }
  // Outside the lock: a session's close calls back into the map. A handler registered under
  // several IDs is closed once per ID, which a session takes as a no-op after the first.
  for (auto& h : toClose) (void)h->Close();
}

Result<void> packetHandlerMap::Close() {
  if (auto r = conn_->Close(); !r) return r;
  while (listening_.Recv().ok) {
  }
  return {};
}

StatelessResetToken packetHandlerMap::GetStatelessResetToken(const ConnectionID& id) {
  StatelessResetToken token{};
  if (!statelessResetEnabled_) {
    // Random, so that a peer can never tell two of our connections apart by their tokens.
    RAND_bytes(token.data(), static_cast<int>(token.size()));
    return token;
  }
  // Under this socket's own key: a packet carrying the ID of a connection on another socket
  // of this host is answered with a token that ends nothing.
  auto mac = platform::crypto::HmacSha256(statelessResetKey_, id.Bytes_());
  std::copy_n(mac.begin(), token.size(), token.begin());
  return token;
}

Task<void> packetHandlerMap::listen() {
  auto self = shared_from_this();
  // Every datagram already waiting is read in one call and dispatched in one go; the buffers
  // a read left unfilled wait for the next one.
  std::array<packetBuffer*, kReadBatch> buffers{};
  std::array<readSlot, kReadBatch> slots;
  for (;;) {
    for (size_t i = 0; i < kReadBatch; i++) {
      if (!buffers[i]) buffers[i] = getPacketBuffer();
      slots[i] = readSlot{std::span<uint8_t>(buffers[i]->Slice.data(), buffers[i]->Slice.size()), 0, {}};
    }
    auto r = co_await conn_->ReadBatch(std::span<readSlot>(slots.data(), slots.size()));
    if (!r) {
      for (auto*& b : buffers) b->Release();
      (void)close(r.error());
      // The loop's reference goes before the end is announced: whoever waits for it may then
      // take everything down, and nothing of the map's is left running on the pool.
      auto done = listening_;
      self.reset();
      done.Close();
      co_return;
    }
    for (size_t i = 0; i < *r && i < kReadBatch; i++) {
      packetBuffer* b = std::exchange(buffers[i], nullptr);
      handlePacket(slots[i].from, b, ByteView(b->Slice.data(), slots[i].size));
    }
  }
}

void packetHandlerMap::handlePacket(const Addr& addr, packetBuffer* buffer, ByteView data) {
  auto connID = wire::ParseConnectionID(data, connIDLen_);
  if (!connID) {
    logger_->Debugf(fmt::format("error parsing connection ID on packet from {}: {}",
                                addrString(addr), connID.error().Text()));
    buffer->Release();
    return;
  }
  Time rcvTime = std::chrono::steady_clock::now();
  std::shared_lock l(mutex_);
  if (maybeHandleStatelessReset(data)) {
    buffer->Release();
    return;
  }
  receivedPacket p{addr, rcvTime, data, buffer};
  if (auto it = handlers_.find(key(*connID)); it != handlers_.end()) {
    it->second->handlePacket(std::move(p));
    return;
  }
  if ((data[0] & 0x80) != 0) {
    if (server_) {
      server_->handlePacket(std::move(p));
      return;
    }
    logger_->Debugf(fmt::format("received a packet with an unexpected connection ID {}",
                                ConnectionID(*connID).String()));
    buffer->Release();
    return;
  }
  if (!statelessResetEnabled_ || data.size() <= protocol::MinStatelessResetSize) {
    buffer->Release();
    return;
  }
  // The task owns the datagram from here on: refused here (a full queue), or dropped unrun
  // when the map goes, it gives the buffer back as it goes.
  (void)tasks_->TrySpawn(maybeSendStatelessReset(conn_, logger_, ownedPacket(std::move(p)),
                                                 ConnectionID(*connID),
                                                 GetStatelessResetToken(ConnectionID(*connID))));
}

bool packetHandlerMap::maybeHandleStatelessReset(ByteView data) {
  if ((data[0] & 0x80) != 0 || data.size() < 17) return false;
  StatelessResetToken token;
  std::copy(data.end() - 16, data.end(), token.begin());
  auto it = resetTokens_.find(token);
  if (it == resetTokens_.end()) return false;
  logger_->Debugf(fmt::format("Received a stateless retry with token {}. Closing session.",
                              hexToken(token)));
  // Never on the dispatching thread: a connection's shutdown takes the map's write lock.
  auto h = it->second;
  if (!tasks_->TryPost([h] { h->destroy(Error("received a stateless reset")); })) {
    logger_->Debugf("dropping a stateless reset: too much pending work");
  }
  return true;
}

Task<void> packetHandlerMap::maybeSendStatelessReset(std::shared_ptr<packetConn> conn_,
                                                     std::shared_ptr<utils::Logger> logger_,
                                                     ownedPacket p, ConnectionID connID,
                                                     StatelessResetToken token) {
  const Addr& remoteAddr = p.get().remoteAddr;
  logger_->Debugf(fmt::format("Sending stateless reset to {} (connection ID: {}). Token: {}",
                              addrString(remoteAddr), connID.String(), hexToken(token)));
  Bytes data(protocol::MinStatelessResetSize - 16);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  data[0] = (data[0] & 0x7f) | 0x40;
  data.insert(data.end(), token.begin(), token.end());
  // Its own statement: the address goes by value, which g++ 12 mishandles inside a co_await.
  auto op = conn_->WriteTo(data, remoteAddr);
  auto r = co_await std::move(op);
  if (!r) logger_->Debugf(fmt::format("Error sending Stateless Reset: {}", r.error().Text()));
  p.giveBack();
}

Result<void> packetHandlerMap::close(const Error& err) {
  std::vector<std::shared_ptr<packetHandler>> toDestroy;
  // The tables are emptied: nothing is dispatched any more, and the handlers (which hold the
  // map) would otherwise keep it and themselves alive in a cycle.
  handlerTable handlers;
  resetTokenTable resetTokens;
  std::shared_ptr<unknownPacketHandler> server;
  {
    std::unique_lock l(mutex_);
    if (closed_) return {};
    for (auto& [id, h] : handlers_) toDestroy.push_back(h);
    if (server_) server_->setCloseError(err);
    closed_ = true;
    handlers = std::move(handlers_);
    handlers_.clear();
    resetTokens = std::move(resetTokens_);
    resetTokens_.clear();
    server = std::move(server_);
    server_.reset();
  }
  // Outside the lock, since the handlers' shutdown calls back into the map.
  for (auto& h : toDestroy) h->destroy(err);
  if (onShutdown_) return onShutdown_();
  return {};
}

// ---- the UDP socket ----

namespace {

constexpr int kSocketBufferBytes = 4 << 20;

class udpPacketConn final : public packetConn {
 public:
  explicit udpPacketConn(std::shared_ptr<platform::net::UdpSocket> s) : s_(std::move(s)) {
    // A sender's burst of a congestion window (up to megabytes) must not overflow the
    // receiver's default buffer of a few hundred kilobytes.
    s_->SetBufferSizes(kSocketBufferBytes);
  }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await s_->ReceiveFrom(b);
      // A quiet socket is not a failed one: only closing or a socket error ends the reading.
      if (!r && r.error().Is(platform::net::ErrTimeout()) && !s_->IsClosed()) continue;
      if (!r) co_return Fail(Error(r.error().Text()));
      co_return std::pair<size_t, Addr>{r->first, addrFromEndpoint(r->second)};
    }
  }

  Task<Result<size_t>> ReadBatch(std::span<readSlot> slots) override {
    std::array<platform::net::UdpReceiveSlot, 64> in;
    const size_t k = std::min(slots.size(), in.size());
    for (size_t i = 0; i < k; i++) in[i].buffer = slots[i].buffer;
    for (;;) {
      auto r = co_await s_->ReceiveBatch(std::span<platform::net::UdpReceiveSlot>(in.data(), k));
      // A quiet socket is not a failed one: only closing or a socket error ends the reading.
      if (!r && r.error().Is(platform::net::ErrTimeout()) && !s_->IsClosed()) continue;
      if (!r) co_return Fail(Error(r.error().Text()));
      for (size_t i = 0; i < *r; i++) {
        slots[i].size = in[i].size;
        slots[i].from = addrFromEndpoint(in[i].from);
      }
      co_return *r;
    }
  }

  Task<Result<void>> WriteTo(ByteView b, Addr to) override {
    const ByteView one[1] = {b};
    auto op = WriteBatch(std::span<const ByteView>(one, 1), std::move(to));
    co_return co_await std::move(op);
  }

  Task<Result<void>> WriteBatch(std::span<const ByteView> bs, Addr to) override {
    auto ep = endpointOf(to);
    if (!ep) co_return Fail("not a UDP address: " + addrString(to));
    while (!bs.empty()) {
      // Straight from the writer's thread while the socket has room (the usual case), so a
      // batch costs no hop to the socket's strand and back.
      auto sent = s_->TrySendBatch(bs, *ep);
      if (!sent) co_return Fail(Error(sent.error().Text()));
      if (sent->refused > 0) refused_.fetch_add(sent->refused, std::memory_order_relaxed);
      bs = bs.subspan(sent->taken);
      if (bs.empty()) break;
      // Many connections write through one socket, which takes one waiting writer at a time.
      co_await writers_.Acquire();
      auto w = co_await s_->WaitWritable();
      writers_.Release();
      if (!w) co_return Fail(Error(w.error().Text()));
    }
    co_return Result<void>{};
  }

  uint64_t RefusedSends() const override { return refused_.load(std::memory_order_relaxed); }

  Result<void> Close() override {
    s_->Close();
    return {};
  }

  Addr LocalAddr() const override { return addrFromEndpoint(s_->LocalEndpoint()); }
  platform::concurrency::AnyExecutor Executor() const override { return s_->Executor(); }

 private:
  static std::optional<platform::net::UdpEndpoint> endpointOf(const Addr& to) {
    boost::asio::ip::address ip;
    if (to.ip.size() == 4) {
      boost::asio::ip::address_v4::bytes_type v4;
      std::copy(to.ip.begin(), to.ip.end(), v4.begin());
      ip = boost::asio::ip::address_v4(v4);
    } else if (to.ip.size() == 16) {
      boost::asio::ip::address_v6::bytes_type v6;
      std::copy(to.ip.begin(), to.ip.end(), v6.begin());
      ip = boost::asio::ip::address_v6(v6);
    } else {
      return std::nullopt;
    }
    return platform::net::UdpEndpoint(ip, to.port);
  }

  std::shared_ptr<platform::net::UdpSocket> s_;
  platform::concurrency::AsyncSemaphore writers_{1};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace

std::shared_ptr<packetConn> newUDPPacketConn(std::shared_ptr<platform::net::UdpSocket> s) {
  return std::make_shared<udpPacketConn>(std::move(s));
}

Addr addrFromEndpoint(const platform::net::UdpEndpoint& ep) {
  Addr a;
  a.udp = true;
  a.port = ep.port();
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    a.ip.assign(b.begin(), b.end());
  } else {
    auto b = ep.address().to_v6().to_bytes();
    a.ip.assign(b.begin(), b.end());
  }
  return a;
}

}  // namespace quic
