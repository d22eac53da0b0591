#include "quic/conn.h"

#include <fmt/format.h>

#include <array>

namespace quic {

using platform::concurrency::AsyncRun;
using platform::concurrency::Select;

Task<Result<void>> conn::Write(ByteView b) {
  auto pc = pconn_.lock();
  if (!pc) co_return Fail("use of closed network connection");
  // Hoisted: g++ 12 mishandles value arguments of a coroutine called inside co_await.
  auto op = pc->WriteTo(b, RemoteAddr());
  co_return co_await std::move(op);
}

Task<Result<void>> connection::WriteBatch(std::span<const ByteView> bs) {
  for (ByteView b : bs) {
    auto op = Write(b);
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<void>> conn::WriteBatch(std::span<const ByteView> bs) {
  auto pc = pconn_.lock();
  if (!pc) co_return Fail("use of closed network connection");
  auto op = pc->WriteBatch(bs, RemoteAddr());
  co_return co_await std::move(op);
}

void conn::SetCurrentRemoteAddr(Addr a) {
  std::unique_lock l(mutex_);
  currentAddr_ = std::move(a);
}

Addr conn::RemoteAddr() const {
  std::shared_lock l(mutex_);
  return currentAddr_;
}

sendQueue::~sendQueue() {
  // Packets still queued when the session goes.
  while (auto r = queue_.TryRecv()) {
    if (!r->ok) break;
    drop(r->value);
  }
}

void sendQueue::drop(const packedPacketPtr& p) {
  if (p && p->buffer) {
    p->buffer->Release();
    p->buffer = nullptr;
  }
}

Task<void> sendQueue::Send(packedPacketPtr p) {
  bool sent = false;
  Select sel;
  sel.Send(queue_, p, [&] { sent = true; });
  sel.Recv(runDone_);
  sel.Recv(closeChan_);
  co_await AsyncRun(sel);
  if (!sent) drop(p);
}

Task<Result<void>> sendQueue::Run() {
  Result<void> out;
  for (;;) {
    // A close wins over a waiting packet.
    if (closeChan_.TryRecv()) break;
    packedPacketPtr p;
    bool closed = false;
    Select sel;
    sel.Recv(closeChan_, [&] { closed = true; });
    sel.Recv(queue_, [&](packedPacketPtr v) { p = std::move(v); });
    co_await AsyncRun(sel);
    if (closed) break;
    if (!p) continue;
    // Everything queued meanwhile goes out with it.
    std::array<packedPacketPtr, kCapacity> batch;
    std::array<ByteView, kCapacity> raws;
    size_t n = 0;
    batch[n++] = std::move(p);
    while (n < kCapacity) {
      auto more = queue_.TryRecv();
      if (!more || !more->ok) break;
      if (more->value) batch[n++] = std::move(more->value);
    }
    for (size_t i = 0; i < n; i++) raws[i] = batch[i]->raw;
    auto op = conn_->WriteBatch(std::span<const ByteView>(raws.data(), n));
    auto r = co_await std::move(op);
    for (size_t i = 0; i < n; i++) drop(batch[i]);
    if (!r) {
      out = Fail(r.error());
      break;
    }
  }
  runDone_.Close();
  while (auto r = queue_.TryRecv()) {
    if (!r->ok) break;
    drop(r->value);
  }
  co_return out;
}

void sendQueue::Close() {
  std::call_once(closeOnce_, [this] { closeChan_.Close(); });
}

std::string socketKey(const packetConn& c) {
  Addr a = c.LocalAddr();
  return std::string(a.udp ? "udp" : "unknown") + " " + addrString(a);
}

connMultiplexer::connMultiplexer(newPacketHandlerManagerFn f)
    : newPacketHandlerManager_(std::move(f)), logger_(utils::DefaultLogger()->WithPrefix("muxer")) {}

Result<std::shared_ptr<packetHandlerManager>> connMultiplexer::AddConn(
    std::shared_ptr<packetConn> c, int connIDLen, std::shared_ptr<const Bytes> statelessResetKey) {
  std::lock_guard l(mutex_);
  const std::string k = socketKey(*c);
  auto it = conns_.find(k);
  if (it == conns_.end()) {
    // The map tells us when its read loop has ended, so the socket can be registered anew.
    packetConn* raw = c.get();
    auto onShutdown = [this, raw]() { return RemoveConn(*raw); };
    auto m = newPacketHandlerManager_(c, connIDLen, statelessResetKey ? *statelessResetKey : Bytes{},
                                      logger_, onShutdown);
    it = conns_.emplace(k, connManager{c.get(), connIDLen, statelessResetKey, std::move(m)}).first;
  }
  const connManager& e = it->second;
  if (e.connIDLen != connIDLen) {
    return Fail(fmt::format(
        "cannot use {} byte connection IDs on a connection that is already using {} byte connction IDs",
        connIDLen, e.connIDLen));
  }
  if (statelessResetKey) {
    static const Bytes empty;
    const Bytes& recorded = e.statelessResetKey ? *e.statelessResetKey : empty;
    if (*statelessResetKey != recorded)
      return Fail("cannot use different stateless reset keys on the same packet conn");
  }
  return e.manager;
}

Result<void> connMultiplexer::RemoveConn(const packetConn& c) {
  std::lock_guard l(mutex_);
  if (conns_.erase(socketKey(c)) == 0) return Fail("cannote remove connection, connection is unknown");
  return {};
}

Result<void> connMultiplexer::CloseConn(packetConn& c) {
  std::shared_ptr<packetHandlerManager> m;
  {
    std::lock_guard l(mutex_);
    if (auto it = conns_.find(socketKey(c)); it != conns_.end() && it->second.conn == &c) m = it->second.manager;
  }
  // Outside the lock: the map's end removes its registration.
  if (m) return m->Close();
  return c.Close();
}

multiplexer& getMultiplexer() {
  // Lives for the whole process (sockets may still be shutting down while statics go).
  static auto* m = new connMultiplexer(
      [](std::shared_ptr<packetConn> c, int len, Bytes key, std::shared_ptr<utils::Logger> logger,
         packetHandlerMap::onShutdownFn onShutdown) -> std::shared_ptr<packetHandlerManager> {
        return newPacketHandlerMap(std::move(c), len, std::move(key), std::move(logger),
                                   std::move(onShutdown));
      });
  return *m;
}

}  // namespace quic
