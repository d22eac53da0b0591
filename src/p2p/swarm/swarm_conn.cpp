// The swarm's connections and streams: registration, the inbound stream loop, closing and the
// stream state machine.
#include "p2p/swarm/swarm.h"

#include "platform/concurrency/executor.h"

namespace p2p::swarm {

// --- Conn.

Conn::Conn(std::shared_ptr<core::transport::CapableConn> c, Swarm* s, network::Direction dir)
    : conn_(std::move(c)), swarm_(s), stat_{dir} {
  cc::ScopedLock l(streamsMu_);
  streams_.emplace();
}

Conn::~Conn() = default;

Result<void> Conn::Close() { return closeAs(true); }

Result<void> Conn::closeAs(bool here) {
  cc::ScopedLock l(closeMu_);
  if (!closed_) {
    closed_ = true;
    // Before the disconnected notifications, which doClose starts.
    closedHere_.store(here, std::memory_order_release);
    doClose();
  }
  return err_;
}

Task<void> Conn::announceDisconnected(std::shared_ptr<Conn> c, Swarm* s, cc::Chan<cc::Empty> connected,
                                      cc::WaitGroup* refs) {
  // Waits until the connected notifications of this connection have all returned.
  {
    auto wait = cc::AsyncRecv(connected);
    co_await std::move(wait);
  }
  {
    auto op = s->notifyAll([s, c](network::Notifiee& n) { n.Disconnected(*s, *c); });
    co_await std::move(op);
  }
  refs->Done();
}

void Conn::doClose() {
  swarm_->removeConn(this);
  std::optional<std::unordered_map<const swarm::Stream*, std::shared_ptr<swarm::Stream>>> streams;
  {
    cc::ScopedLock l(streamsMu_);
    streams = std::move(streams_);
    streams_.reset();
  }
  err_ = conn_->Close();
  if (streams) {
    for (auto& [k, s] : *streams) (void)s->Reset();
  }
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  swarm_->spawn(announceDisconnected(self, swarm_, connected_, &swarm_->refs_));
}

void Conn::start() {
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  swarm_->spawn([](std::shared_ptr<Conn> c) -> Task<void> {
    auto op = c->acceptStreams();
    co_await std::move(op);
  }(std::move(self)));
}

Task<void> Conn::handleInbound(std::shared_ptr<Conn> c, std::shared_ptr<core::transport::MuxedStream> ms,
                               Swarm* s, cc::WaitGroup* refs) {
  auto add = c->addStream(std::move(ms), network::DirInbound);
  Result<std::shared_ptr<swarm::Stream>> st = co_await std::move(add);
  // Registered (or refused): the swarm's close need not wait for this stream's handler.
  refs->Done();
  if (!st) co_return;
  if (auto h = s->StreamHandler()) {
    auto op = h(*st);
    co_await std::move(op);
  }
}

Task<void> Conn::acceptStreams() {
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  for (;;) {
    auto op = conn_->AsyncAcceptStream();
    Result<std::shared_ptr<core::transport::MuxedStream>> ms = co_await std::move(op);
    if (!ms) break;
    swarm_->refs_.Add(1);
    swarm_->spawn(handleInbound(self, std::move(*ms), swarm_, &swarm_->refs_));
  }
  // The transport connection ended under us (the peer, the path or a time-out), unless a
  // Close of ours came first.
  (void)closeAs(false);
  swarm_->refs_.Done();
}

Task<Result<std::shared_ptr<Stream>>> Conn::addStream(std::shared_ptr<core::transport::MuxedStream> ts,
                                                      network::Direction dir) {
  std::shared_ptr<swarm::Stream> s;
  {
    cc::ScopedLock l(streamsMu_);
    if (streams_) {
      s.reset(new swarm::Stream(ts, std::static_pointer_cast<Conn>(shared_from_this()), dir));
      streams_->emplace(s.get(), s);
      // Released after the closed-stream notifications.
      swarm_->refs_.Add(1);
    }
  }
  if (!s) {
    (void)ts->Reset();
    co_return std::unexpected(ErrConnClosed());
  }
  {
    Swarm* sw = swarm_;
    auto op = sw->notifyAll([sw, s](network::Notifiee& n) { n.OpenedStream(*sw, *s); });
    co_await std::move(op);
  }
  s->opened_.Close();
  co_return s;
}

Task<Result<network::StreamPtr>> Conn::AsyncNewStream() {
  auto op = conn_->AsyncOpenStream();
  Result<std::shared_ptr<core::transport::MuxedStream>> ms = co_await std::move(op);
  if (!ms) {
    // A stream refused because the transport connection has ended (the peer restarted, the
    // path went) ends this connection as the peer's doing, before a caller's Close could
    // take it for this node's choice and leave the peer alone from then on.
    if (conn_->IsClosed()) (void)closeAs(false);
    co_return std::unexpected(ms.error());
  }
  auto add = addStream(std::move(*ms), network::DirOutbound);
  Result<std::shared_ptr<swarm::Stream>> s = co_await std::move(add);
  if (!s) co_return std::unexpected(s.error());
  co_return network::StreamPtr(std::move(*s));
}

Result<network::StreamPtr> Conn::NewStream() { return cc::BlockOn(AsyncNewStream()); }

std::vector<network::StreamPtr> Conn::GetStreams() {
  cc::ScopedLock l(streamsMu_);
  std::vector<network::StreamPtr> out;
  if (!streams_) return out;
  out.reserve(streams_->size());
  for (auto& [k, s] : *streams_) out.push_back(s);
  return out;
}

size_t Conn::streamCount() const {
  cc::ScopedLock l(streamsMu_);
  return streams_ ? streams_->size() : 0;
}

void Conn::removeStream(const swarm::Stream* s) {
  cc::ScopedLock l(streamsMu_);
  if (streams_) streams_->erase(s);
}

std::string Conn::String() const {
  return "<swarm.Conn[" + conn_->Transport().TypeName() + "] " + conn_->LocalMultiaddr().String() + " (" +
         conn_->LocalPeer().String() + ") <-> " + conn_->RemoteMultiaddr().String() + " (" +
         conn_->RemotePeer().String() + ")>";
}

// --- Stream.

Stream::Stream(std::shared_ptr<core::transport::MuxedStream> s, std::shared_ptr<swarm::Conn> c,
               network::Direction dir)
    : stream_(std::move(s)), conn_(std::move(c)), stat_{dir}, bwc_(conn_->swarm_->bwc_) {}

namespace {
enum Event { kEOF, kClose, kReset };
}  // namespace

bool Stream::transition(int event) {
  cc::ScopedLock l(stateMu_);
  switch (state_) {
    case Open:
      if (event == kEOF) state_ = CloseRead;
      if (event == kClose) state_ = CloseWrite;
      if (event == kReset) {
        state_ = Reset_;
        return true;
      }
      return false;
    case CloseRead:
      if (event == kClose) {
        state_ = CloseBoth;
        return true;
      }
      if (event == kReset) {
        state_ = Reset_;
        return true;
      }
      return false;
    case CloseWrite:
      if (event == kEOF) {
        state_ = CloseBoth;
        return true;
      }
      if (event == kReset) {
        state_ = Reset_;
        return true;
      }
      return false;
    default:
      return false;
  }
}

int Stream::state() const {
  cc::ScopedLock l(stateMu_);
  return state_;
}

Task<void> Stream::announceClosed(std::shared_ptr<Stream> st, Swarm* s, cc::Chan<cc::Empty> opened,
                                  cc::WaitGroup* refs) {
  {
    auto wait = cc::AsyncRecv(opened);
    co_await std::move(wait);
  }
  {
    auto op = s->notifyAll([s, st](network::Notifiee& n) { n.ClosedStream(*s, *st); });
    co_await std::move(op);
  }
  refs->Done();
}

void Stream::remove() {
  conn_->removeStream(this);
  Swarm* s = conn_->swarm_;
  s->spawn(announceClosed(shared_from_this(), s, opened_, &s->refs_));
}

bool Stream::markMeters(int64_t n, bool recv, std::string* proto) {
  cc::ScopedLock l(protoMu_);
  if (!metersAsked_) {
    meters_ = bwc_->NewStreamMeters(protocol_, conn_->RemotePeer());
    metersAsked_ = true;
  }
  if (!meters_) {
    *proto = protocol_;
    return false;
  }
  if (recv) {
    meters_->LogRecv(n);
  } else {
    meters_->LogSent(n);
  }
  return true;
}

void Stream::afterRead(const Result<size_t>& r) {
  if (const auto& bwc = bwc_) {
    int64_t n = r ? int64_t(*r) : 0;
    std::string proto;
    if (!markMeters(n, true, &proto)) {
      bwc->LogRecvMessage(n);
      bwc->LogRecvMessageStream(n, proto, conn_->RemotePeer());
    }
  }
  if (!r && r.error().Message() == network::ErrEOF().Message() && r.error().Cause() == nullptr) {
    if (transition(kEOF)) remove();
  }
}

void Stream::afterWrite(const Result<size_t>& r) {
  if (const auto& bwc = bwc_) {
    int64_t n = r ? int64_t(*r) : 0;
    std::string proto;
    if (!markMeters(n, false, &proto)) {
      bwc->LogSentMessage(n);
      bwc->LogSentMessageStream(n, proto, conn_->RemotePeer());
    }
  }
}

Result<size_t> Stream::Read(std::span<uint8_t> out) {
  Result<size_t> r = stream_->Read(out);
  afterRead(r);
  return r;
}

Task<Result<size_t>> Stream::AsyncRead(std::span<uint8_t> out) {
  auto op = stream_->AsyncRead(out);
  Result<size_t> r = co_await std::move(op);
  afterRead(r);
  co_return r;
}

Result<size_t> Stream::Write(platform::ByteView data) {
  Result<size_t> r = stream_->Write(data);
  afterWrite(r);
  return r;
}

Task<Result<size_t>> Stream::AsyncWrite(platform::ByteView data) {
  auto op = stream_->AsyncWrite(data);
  Result<size_t> r = co_await std::move(op);
  afterWrite(r);
  co_return r;
}

Result<void> Stream::Close() {
  Result<void> r = stream_->Close();
  if (transition(kClose)) remove();
  return r;
}

Result<void> Stream::Reset() {
  Result<void> r = stream_->Reset();
  if (transition(kReset)) remove();
  return r;
}

Result<void> Stream::SetDeadline(network::Deadline t) { return stream_->SetDeadline(t); }
Result<void> Stream::SetReadDeadline(network::Deadline t) { return stream_->SetReadDeadline(t); }
Result<void> Stream::SetWriteDeadline(network::Deadline t) { return stream_->SetWriteDeadline(t); }

std::string Stream::Protocol() const {
  cc::ScopedLock l(protoMu_);
  return protocol_;
}

void Stream::SetProtocol(const std::string& id) {
  cc::ScopedLock l(protoMu_);
  protocol_ = id;
  // The meters of the new protocol are found at the next read or write.
  meters_.reset();
  metersAsked_ = false;
}

network::Conn& Stream::Conn() const { return *conn_; }

std::string Stream::String() const {
  auto& c = conn_->Transport();
  return "<swarm.Stream[" + c.Transport().String() + "] " + c.LocalMultiaddr().String() + " (" +
         c.LocalPeer().String() + ") <-> " + c.RemoteMultiaddr().String() + " (" + c.RemotePeer().String() +
         ")>";
}

}  // namespace p2p::swarm
