#include "p2p/muxer/yamux/yamux.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <tuple>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/reader.h"
#include "p2p/muxer/internal/handles.h"
#include "p2p/muxer/internal/recv_buffer.h"
#include "p2p/muxer/internal/send_queue.h"
#include "p2p/muxer/internal/stream_table.h"
#include "p2p/muxer/yamux/frame.h"
#include "platform/concurrency/buffer_pool.h"
#include "platform/concurrency/mutex.h"
#include "platform/net/errors.h"

namespace p2p::muxer::yamux {

namespace conc = platform::concurrency;
using core::transport::Deadline;
using internal::Until;
using core::transport::MuxedStream;
using platform::Bytes;
using platform::ByteView;
using platform::Error;
using conc::Task;

#define YAMUX_ERROR(name, text)               \
  const Error& name() {                       \
    static const auto* e = new Error(text);   \
    return *e;                                \
  }
YAMUX_ERROR(ErrInvalidVersion, "invalid protocol version")
YAMUX_ERROR(ErrInvalidMsgType, "invalid msg type")
YAMUX_ERROR(ErrSessionShutdown, "session shutdown")
YAMUX_ERROR(ErrStreamsExhausted, "streams exhausted")
YAMUX_ERROR(ErrDuplicateStream, "duplicate stream initiated")
YAMUX_ERROR(ErrRecvWindowExceeded, "recv window exceeded")
YAMUX_ERROR(ErrStreamClosed, "stream closed")
YAMUX_ERROR(ErrUnexpectedFlag, "unexpected flag")
YAMUX_ERROR(ErrRemoteGoAway, "remote end is not accepting connections")
YAMUX_ERROR(ErrConnectionWriteTimeout, "connection write timeout")
YAMUX_ERROR(ErrKeepAliveTimeout, "keepalive timeout")
#undef YAMUX_ERROR

Config DefaultConfig() { return Config{}; }

Result<void> VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return platform::Err("backlog must be positive");
  if (c.KeepAliveInterval <= std::chrono::steady_clock::duration::zero()) {
    return platform::Err("keep-alive interval must be positive");
  }
  if (c.MaxStreamWindowSize < initialStreamWindow) {
    return platform::Err("MaxStreamWindowSize must be larger than 262144");
  }
  return {};
}

Config NodeConfig() {
  Config c = DefaultConfig();
  c.AcceptBacklog = 512;
  if (const char* v = std::getenv("YAMUX_DEBUG"); v && *v) {
    c.LogOutput = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  }
  return c;
}

namespace {

// Control bytes (acknowledgements, window updates, ping answers) the receive loop may queue
// while the send loop cannot write; past this the peer is not reading and the session ends.
constexpr size_t kMaxPendingControl = 1 << 20;

conc::BufferPool& Pool() { return conc::BufferPool::Shared(); }

// A stream's state, guarded by its session's mutex.
struct StreamState {
  explicit StreamState(uint32_t i) : id(i) {}
  const uint32_t id;
  uint32_t sendWindow = initialStreamWindow;
  // What the peer may still send (granted, not yet announced by a data frame).
  uint32_t recvWindow = initialStreamWindow;
  // The window this stream grants now: it starts at the protocol's initial window and doubles
  // (up to the session's largest) only while the reader keeps up with it, so a stream whose
  // reader is slow or idle never has more than that initial window buffered.
  uint32_t window = initialStreamWindow;
  // Bytes granted to the peer and bytes it announced, since the stream began.
  uint64_t granted = initialStreamWindow;
  uint64_t announced = 0;
  // The reader's pace since the last window update.
  uint64_t readSinceUpdate = 0;
  std::chrono::steady_clock::time_point lastUpdate = std::chrono::steady_clock::now();
  // The round trip: from an update that raised the grant past `probeFrom` to the first data
  // byte beyond it (which the peer could not send before the update reached it). Smoothed;
  // zero until the first measure.
  std::optional<uint64_t> probeFrom;
  std::chrono::steady_clock::time_point probeSent{};
  std::chrono::steady_clock::duration rtt{};
  // Bytes of the data frame being read that are announced but not yet in `buf`: granted
  // already, so a window update must not grant them again.
  uint32_t inflight = 0;
  internal::RecvBuffer buf;
  bool ackPending = false;  // an inbound stream not yet acknowledged
  bool localClosed = false;
  bool remoteClosed = false;
  bool reset = false;
  // The user dropped it after closing its side: the peer's data is discarded.
  bool abandoned = false;
  Deadline readAt{};
  Deadline writeAt{};
  // Signals (capacity one, never closed): new data or end for the reader, window or end for
  // the writer, and a changed deadline for both.
  conc::Chan<conc::Empty> readWake = conc::Chan<conc::Empty>::Make(1);
  conc::Chan<conc::Empty> writeWake = conc::Chan<conc::Empty>::Make(1);

  void WakeAll() {
    readWake.TrySend({});
    writeWake.TrySend({});
  }
};

using StreamPtr = std::shared_ptr<StreamState>;

}  // namespace

// A session's state and loops. The loops hold it while they run; the handle the user holds
// (SessionHandle) shuts it down when dropped, which ends them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Config cfg, core::transport::RawConnPtr conn, bool client)
      : cfg_(std::move(cfg)),
        conn_(std::move(conn)),
        // The connection's own serial executor when it has one: the loops then reach the
        // socket without a hand-over to another thread for every read and write.
        strand_(conn_->Executor().value_or(
            conc::AnyExecutor(boost::asio::make_strand(conc::ExecutorPool::Network().IoContext())))),
        nextID_(client ? 1 : 2) {
    std::tie(ctx_, cancel_) = conc::WithCancel(conc::Background());
  }
  ~Session() { Shutdown(ErrSessionShutdown()); }

  void Start() {
    auto self = shared_from_this();
    // Every loop joins before any starts: a loop that ends at once (a peer that sent garbage)
    // must not bring the count to zero while another is yet to join.
    loops.Join();
    loops.Join();
    if (cfg_.EnableKeepAlive) loops.Join();
    conc::Spawn(strand_, RecvLoop(self));
    conc::Spawn(strand_, SendLoop(self));
    if (cfg_.EnableKeepAlive) conc::Spawn(strand_, KeepAlive(self));
  }

  Task<Result<std::shared_ptr<MuxedStream>>> AsyncOpenStream();
  Task<Result<std::shared_ptr<MuxedStream>>> AsyncAcceptStream();
  bool IsClosed() const { return ctx_.Err().has_value(); }
  void Close() { Shutdown(ErrSessionShutdown()); }
  // Where the blocking forms of the streams' calls run: beside the loops they wait on.
  const conc::AnyExecutor& Executor() const { return strand_; }
  internal::LoopGroup loops;

  Task<Result<std::chrono::steady_clock::duration>> Ping();

  // --- used by streams ---
  Task<Result<size_t>> StreamRead(const StreamPtr& s, std::span<uint8_t> out);
  Task<Result<size_t>> StreamWrite(const StreamPtr& s, ByteView data);
  Result<void> StreamClose(const StreamPtr& s);
  Result<void> StreamReset(const StreamPtr& s);
  void StreamDropped(const StreamPtr& s);
  void SetDeadline(const StreamPtr& s, std::optional<Deadline> read, std::optional<Deadline> write) {
    conc::ScopedLock lock(mu_);
    if (read) s->readAt = *read;
    if (write) s->writeAt = *write;
    s->WakeAll();
  }
  Deadline ReadDeadline(const StreamPtr& s) {
    conc::ScopedLock lock(mu_);
    return s->readAt;
  }

  // Queues a frame for the send loop; returns the queue position after it.
  // Under the session's lock, so that frames of one stream keep their order.
  uint64_t QueueLocked(const Header& h, ByteView payload = {}) REQUIRES(mu_) {
    uint8_t hdr[headerSize];
    EncodeHeader(hdr, h);
    return sendq_.Push(ByteView(hdr, headerSize), payload);
  }
  // Queues a control frame from the receive loop; false when the peer is not reading.
  bool QueueControlLocked(const Header& h) REQUIRES(mu_) {
    uint8_t hdr[headerSize];
    EncodeHeader(hdr, h);
    return sendq_.PushControl(ByteView(hdr, headerSize), kMaxPendingControl);
  }
  void Shutdown(const Error& why) {
    std::vector<StreamPtr> streams;
    {
      conc::ScopedLock lock(mu_);
      if (closeErr_) return;
      closeErr_ = why;
      streams = streams_.All();
    }
    sendq_.Stop(why);
    cancel_();
    (void)conn_->Close();
    for (auto& s : streams) s->WakeAll();
  }

 private:
  void Log(std::string_view line) {
    if (cfg_.LogOutput) cfg_.LogOutput(fmt::format("[yamux] {}", line));
  }
  Error ClosedError() {
    conc::ScopedLock lock(mu_);
    return closeErr_.value_or(ErrSessionShutdown());
  }
  // Ends the session after the send loop has written what is queued (a go-away, say).
  void FailAfterFlush(const Error& why, std::optional<GoAwayCode> code) {
    Log(fmt::format("session failed: {}", why.Text()));
    conc::ScopedLock lock(mu_);
    if (closeErr_) return;
    if (code) QueueLocked(Header{protoVersion, typeGoAway, 0, 0, *code});
    sendq_.StopAfterFlush(why);
  }
  void ApplyEndFlagsLocked(const StreamPtr& s, uint16_t flags) REQUIRES(mu_) {
    if (flags & flagFIN) s->remoteClosed = true;
    if (flags & flagRST) {
      s->reset = true;
      s->buf.Clear();
    }
    if (flags & (flagFIN | flagRST)) s->WakeAll();
    RemoveIfDoneLocked(s);
  }
  void RemoveIfDoneLocked(const StreamPtr& s) REQUIRES(mu_) {
    streams_.ForgetIfDone(s->id, s);
  }
  // Grants the peer the window the reader has freed (or acknowledges with `flags`), once half
  // the stream's window is free. A reader that read a whole window's worth within about two
  // round trips is held back by the window, not by its own pace: its next update doubles the
  // window (up to the largest), so one stream fills a long or fast path without every stream
  // being granted that much up front.
  void SendWindowUpdateLocked(const StreamPtr& s, uint16_t flags) REQUIRES(mu_) {
    const uint64_t held = uint64_t(s->buf.Size()) + s->inflight;
    auto freed = [&] {
      const uint64_t room = s->window > held ? s->window - held : 0;
      return room > s->recvWindow ? uint32_t(room - s->recvWindow) : 0;
    };
    uint32_t delta = freed();
    if (delta < s->window / 2 && flags == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (flags == 0 && !s->abandoned && s->window < cfg_.MaxStreamWindowSize && s->rtt.count() > 0) {
      // pace × 2 round trips >= window, that is read × 2 × rtt >= window × elapsed.
      const auto elapsed = std::chrono::duration<double>(now - s->lastUpdate).count();
      const auto rtt = std::chrono::duration<double>(s->rtt).count();
      if (double(s->readSinceUpdate) * 2 * rtt >= double(s->window) * elapsed) {
        s->window = uint32_t(std::min<uint64_t>(uint64_t(s->window) * 2, cfg_.MaxStreamWindowSize));
        delta = freed();
      }
    }
    s->readSinceUpdate = 0;
    s->lastUpdate = now;
    if (delta > 0 && !s->probeFrom) {
      s->probeFrom = s->granted;
      s->probeSent = now;
    }
    s->granted += delta;
    s->recvWindow += delta;
    QueueLocked(Header{protoVersion, typeWindowUpdate, flags, s->id, delta});
  }
  // A data frame of `n` bytes was announced: measures the round trip when it carries the first
  // bytes an update released.
  void CountAnnouncedLocked(const StreamPtr& s, uint32_t n) REQUIRES(mu_) {
    s->announced += n;
    if (s->probeFrom && s->announced > *s->probeFrom) {
      const auto sample = std::chrono::steady_clock::now() - s->probeSent;
      s->rtt = s->rtt.count() == 0 ? sample : (s->rtt * 7 + sample) / 8;
      s->probeFrom.reset();
    }
  }

  static Task<void> RecvLoop(std::shared_ptr<Session> self);
  static Task<void> SendLoop(std::shared_ptr<Session> self);
  static Task<void> KeepAlive(std::shared_ptr<Session> self);
  Task<Result<void>> HandleStreamMessage(core::transport::BufferedReader& r, const Header& h);
  Result<void> HandlePing(const Header& h);

  const Config cfg_;
  const core::transport::RawConnPtr conn_;
  const conc::AnyExecutor strand_;
  conc::Context ctx_;
  conc::CancelFunc cancel_;

  conc::Mutex mu_;
  internal::StreamTable<uint32_t, StreamPtr> streams_ GUARDED_BY(mu_);
  uint32_t nextID_ GUARDED_BY(mu_);
  bool remoteGoAway_ GUARDED_BY(mu_) = false;
  std::optional<Error> closeErr_ GUARDED_BY(mu_);
  internal::SendQueue sendq_;
  conc::Chan<StreamPtr> accept_ = conc::Chan<StreamPtr>::Make(size_t(std::max(cfg_.AcceptBacklog, 1)));
  uint32_t pingID_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, conc::Chan<conc::Empty>> pings_ GUARDED_BY(mu_);
};

namespace {

using Stream = internal::StreamHandle<Session, StreamPtr>;
using SessionHandle = internal::ConnHandle<Session>;

}  // namespace

Task<Result<std::shared_ptr<MuxedStream>>> Session::AsyncOpenStream() {
  StreamPtr s;
  {
    conc::ScopedLock lock(mu_);
    if (closeErr_) co_return std::unexpected(*closeErr_);
    if (remoteGoAway_) co_return std::unexpected(ErrRemoteGoAway());
    if (nextID_ >= UINT32_MAX - 1) co_return std::unexpected(ErrStreamsExhausted());
    s = std::make_shared<StreamState>(nextID_);
    nextID_ += 2;
    streams_.Add(s->id, s);
    SendWindowUpdateLocked(s, flagSYN);
  }
  co_return std::make_shared<Stream>(shared_from_this(), s);
}

Task<Result<std::shared_ptr<MuxedStream>>> Session::AsyncAcceptStream() {
  StreamPtr s;
  conc::Select sel;
  sel.Recv(accept_, [&](StreamPtr got) { s = std::move(got); }).Done(ctx_);
  co_await conc::AsyncRun(sel);
  if (!s) co_return std::unexpected(ClosedError());
  {
    conc::ScopedLock lock(mu_);
    if (s->ackPending) {
      s->ackPending = false;
      if (!s->reset) SendWindowUpdateLocked(s, flagACK);
    }
  }
  co_return std::make_shared<Stream>(shared_from_this(), s);
}

Task<Result<size_t>> Session::StreamRead(const StreamPtr& s, std::span<uint8_t> out) {
  for (;;) {
    std::optional<std::chrono::steady_clock::duration> wait;
    {
      conc::ScopedLock lock(mu_);
      if (!s->buf.Empty() && !out.empty()) {
        const size_t n = s->buf.Read(out);
        s->readSinceUpdate += n;
        if (!s->reset && !s->remoteClosed && !closeErr_) SendWindowUpdateLocked(s, 0);
        co_return n;
      }
      if (s->reset) co_return std::unexpected(core::mux::ErrReset());
      if (s->remoteClosed) co_return std::unexpected(core::network::ErrEOF());
      if (closeErr_) co_return std::unexpected(*closeErr_);
      if (out.empty()) co_return size_t{0};
      wait = Until(s->readAt);
      if (wait && *wait == wait->zero()) co_return std::unexpected(platform::net::ErrTimeout());
    }
    conc::Select sel;
    sel.Recv(s->readWake).Done(ctx_);
    if (wait) sel.Timeout(*wait);
    co_await conc::AsyncRun(sel);
  }
}

Task<Result<size_t>> Session::StreamWrite(const StreamPtr& s, ByteView data) {
  size_t sent = 0;
  while (sent < data.size() || (data.empty() && sent == 0)) {
    uint64_t position = 0;
    std::optional<std::chrono::steady_clock::duration> wait;
    {
      conc::ScopedLock lock(mu_);
      if (s->reset) co_return std::unexpected(core::mux::ErrReset());
      if (s->localClosed) co_return std::unexpected(ErrStreamClosed());
      if (closeErr_) co_return std::unexpected(*closeErr_);
      if (data.empty()) co_return size_t{0};
      if (s->sendWindow > 0) {
        const uint32_t n = uint32_t(std::min<size_t>(s->sendWindow, data.size() - sent));
        s->sendWindow -= n;
        position = QueueLocked(Header{protoVersion, typeData, 0, s->id, n}, data.subspan(sent, n));
        sent += n;
      } else {
        wait = Until(s->writeAt);
        if (wait && *wait == wait->zero()) co_return std::unexpected(platform::net::ErrTimeout());
      }
    }
    if (position > 0) {
      auto w = sendq_.WaitWritten(position);
      if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
      continue;
    }
    conc::Select sel;
    sel.Recv(s->writeWake).Done(ctx_);
    if (wait) sel.Timeout(*wait);
    co_await conc::AsyncRun(sel);
  }
  co_return sent;
}

Result<void> Session::StreamClose(const StreamPtr& s) {
  conc::ScopedLock lock(mu_);
  if (s->reset || s->localClosed) return {};
  s->localClosed = true;
  if (!closeErr_) QueueLocked(Header{protoVersion, typeWindowUpdate, flagFIN, s->id, 0});
  s->writeWake.TrySend({});
  RemoveIfDoneLocked(s);
  return {};
}

Result<void> Session::StreamReset(const StreamPtr& s) {
  conc::ScopedLock lock(mu_);
  if (s->reset) return {};
  const bool done = s->localClosed && s->remoteClosed;
  s->reset = true;
  if (!done && !closeErr_) QueueLocked(Header{protoVersion, typeWindowUpdate, flagRST, s->id, 0});
  s->buf.Clear();
  s->WakeAll();
  RemoveIfDoneLocked(s);
  return {};
}

void Session::StreamDropped(const StreamPtr& s) {
  {
    conc::ScopedLock lock(mu_);
    if (s->reset || (s->localClosed && s->remoteClosed)) return;
    if (s->localClosed) {
      s->abandoned = true;
      s->buf.Clear();
      if (!closeErr_) SendWindowUpdateLocked(s, 0);
      return;
    }
  }
  (void)StreamReset(s);
}

Task<Result<std::chrono::steady_clock::duration>> Session::Ping() {
  auto ch = conc::Chan<conc::Empty>::Make();
  uint32_t id = 0;
  {
    conc::ScopedLock lock(mu_);
    if (closeErr_) co_return std::unexpected(*closeErr_);
    id = pingID_++;
    pings_[id] = ch;
    QueueLocked(Header{protoVersion, typePing, flagSYN, 0, id});
  }
  const auto start = std::chrono::steady_clock::now();
  bool answered = false;
  conc::Select sel;
  sel.Recv(ch, [&] { answered = true; }).Done(ctx_).Timeout(cfg_.ConnectionWriteTimeout);
  co_await conc::AsyncRun(sel);
  {
    conc::ScopedLock lock(mu_);
    pings_.erase(id);
  }
  if (answered) co_return std::chrono::steady_clock::now() - start;
  if (ctx_.Err()) co_return std::unexpected(ClosedError());
  co_return std::unexpected(ErrConnectionWriteTimeout());
}

Task<void> Session::KeepAlive(std::shared_ptr<Session> self) {
  internal::LoopGroup::Member member{&self->loops};
  for (;;) {
    bool slept = co_await conc::AsyncSleep(self->ctx_, self->cfg_.KeepAliveInterval);
    if (!slept) co_return;
    auto op = self->Ping();
    auto r = co_await std::move(op);
    if (!r && !self->ctx_.Err()) {
      self->Log("keepalive failed: " + r.error().Text());
      self->Shutdown(ErrKeepAliveTimeout());
      co_return;
    }
  }
}

Task<void> Session::SendLoop(std::shared_ptr<Session> self) {
  internal::LoopGroup::Member member{&self->loops};
  auto run = self->sendq_.Run(*self->conn_, self->cfg_.ConnectionWriteTimeout, ErrConnectionWriteTimeout());
  Error why = co_await std::move(run);
  if (!self->ctx_.Err()) {
    if (!why.Is(ErrSessionShutdown())) self->Log("send loop ended: " + why.Text());
    self->Shutdown(why);
  }
}

Task<void> Session::RecvLoop(std::shared_ptr<Session> self) {
  internal::LoopGroup::Member member{&self->loops};
  core::transport::BufferedReader r(*self->conn_);
  uint8_t hdr[headerSize];
  for (;;) {
    const uint64_t before = r.Consumed();
    auto op = r.ReadFull(hdr);
    auto got = co_await std::move(op);
    if (!got) {
      // A quiet connection (keep-alive off on both sides) stays open: a read that timed out
      // between frames is issued again; the keep-alive, when on, finds dead peers.
      if (got.error().Is(platform::net::ErrTimeout()) && r.Consumed() == before && !self->ctx_.Err()) continue;
      if (!self->ctx_.Err()) {
        if (!got.error().Is(platform::net::ErrEOF())) self->Log("failed to read header: " + got.error().Text());
        self->Shutdown(got.error());
      }
      co_return;
    }
    const Header h = DecodeHeader(hdr);
    if (h.Version != protoVersion) {
      self->FailAfterFlush(ErrInvalidVersion(), goAwayProtoErr);
      co_return;
    }
    Result<void> res;
    switch (h.Type) {
      case typeData:
      case typeWindowUpdate: {
        auto m = self->HandleStreamMessage(r, h);
        res = co_await std::move(m);
        break;
      }
      case typePing:
        res = self->HandlePing(h);
        break;
      case typeGoAway:
        if (h.Length == goAwayNormal) {
          conc::ScopedLock lock(self->mu_);
          self->remoteGoAway_ = true;
        } else {
          self->Log(h.Length == goAwayProtoErr ? "received protocol error go away"
                                               : "received unexpected go away");
          res = platform::Err(h.Length == goAwayProtoErr ? "yamux protocol error"
                                                         : "remote yamux internal error");
        }
        break;
      default:
        self->FailAfterFlush(ErrInvalidMsgType(), goAwayProtoErr);
        co_return;
    }
    if (!res) {
      if (!self->ctx_.Err()) self->FailAfterFlush(res.error(), goAwayProtoErr);
      co_return;
    }
  }
}

Result<void> Session::HandlePing(const Header& h) {
  conc::ScopedLock lock(mu_);
  if (h.Flags & flagSYN) {
    if (!QueueControlLocked(Header{protoVersion, typePing, flagACK, 0, h.Length})) {
      return platform::Err("peer is not reading");
    }
    return {};
  }
  if (auto it = pings_.find(h.Length); it != pings_.end()) {
    it->second.Close();
    pings_.erase(it);
  }
  return {};
}

Task<Result<void>> Session::HandleStreamMessage(core::transport::BufferedReader& r, const Header& h) {
  const uint16_t flags = h.Flags;
  // A data frame's payload is bounded by the window we grant before a byte of it is stored.
  if (h.Type == typeData && h.Length > cfg_.MaxStreamWindowSize) co_return std::unexpected(ErrRecvWindowExceeded());
  StreamPtr s;
  bool accepted = true;
  bool counted = false;  // the payload is counted in the stream's window and `inflight`
  // A data frame's end (FIN) or reset (RST) takes effect after its payload is stored, so a
  // reader never sees the end before the data that came with it.
  const bool payloadFollows = h.Type == typeData && h.Length > 0;
  {
    conc::ScopedLock lock(mu_);
    if (flags & flagSYN) {
      // The peer numbers its streams with the other parity.
      const bool peerParity = (h.StreamID % 2) != (nextID_ % 2);
      if (h.StreamID == 0 || !peerParity) co_return std::unexpected(platform::Err("invalid stream id"));
      if (streams_.Contains(h.StreamID)) co_return std::unexpected(ErrDuplicateStream());
      s = std::make_shared<StreamState>(h.StreamID);
      s->ackPending = true;
      if (!accept_.TrySend(s)) {
        Log("backlog exceeded, forcing stream reset");
        accepted = false;
        if (!QueueControlLocked(Header{protoVersion, typeWindowUpdate, flagRST, h.StreamID, 0})) {
          co_return std::unexpected(platform::Err("peer is not reading"));
        }
      } else {
        streams_.Add(s->id, s);
      }
    } else {
      s = streams_.Find(h.StreamID);
    }
    if (s && accepted) {
      if (h.Type == typeWindowUpdate) {
        s->sendWindow = uint32_t(std::min<uint64_t>(uint64_t(s->sendWindow) + h.Length, UINT32_MAX));
      }
      if (payloadFollows && !s->reset && !s->abandoned) {
        if (h.Length > s->recvWindow) co_return std::unexpected(ErrRecvWindowExceeded());
        s->recvWindow -= h.Length;
        s->inflight += h.Length;
        CountAnnouncedLocked(s, h.Length);
        counted = true;
      }
      if (!payloadFollows) ApplyEndFlagsLocked(s, flags);
      if (flags & flagACK || h.Type == typeWindowUpdate) s->WakeAll();
    }
  }
  if (!payloadFollows) co_return Result<void>{};

  // A large frame is read in pieces, each handed to the stream as it arrives, so the reader
  // starts (and grants window) before the frame is complete; the bytes still to come are
  // counted as held, so no grant covers them twice. With the loops on the connection's own
  // executor a wake-up is cheap, and 64 KiB pieces measured faster than whole 256 KiB ones.
  // When the connection reader holds a good share of its buffer and all of it is this
  // payload, the buffer itself is handed to the stream instead of copied out; below half full
  // it is copied, so a peer's tiny frames never pin whole buffers.
  constexpr uint32_t kPiece = 64 * 1024;
  constexpr size_t kHandOver = kPiece / 2;
  bool dropped = false;
  for (uint32_t left = h.Length; left > 0;) {
    Bytes piece;
    size_t from = 0;
    uint32_t n = 0;
    if (const size_t buffered = r.Buffered(); buffered >= kHandOver && buffered <= left) {
      std::tie(piece, from) = r.TakeBuffer();
      n = uint32_t(buffered);
    } else {
      n = std::min(left, kPiece);
      piece = Pool().Get(n);
      auto op = r.ReadFull(piece);
      auto got = co_await std::move(op);
      if (!got) {
        Pool().Put(std::move(piece));
        co_return std::unexpected(got.error());
      }
    }
    left -= n;
    conc::ScopedLock lock(mu_);
    if (counted) s->inflight -= n;
    if (!s || !accepted || s->reset || s->abandoned) {
      // Data for a stream that is gone (or that nobody reads any more) is dropped; an
      // abandoned stream still grants the window back so the peer can finish.
      if (s && s->abandoned && !s->reset) {
        s->recvWindow -= std::min(s->recvWindow, n);
        dropped = true;
      }
      Pool().Put(std::move(piece));
      continue;
    }
    s->buf.Push(std::move(piece), from);
    s->readWake.TrySend({});
  }
  if (s && accepted) {
    conc::ScopedLock lock(mu_);
    if (dropped && !s->reset) SendWindowUpdateLocked(s, 0);
    ApplyEndFlagsLocked(s, flags);
  }
  co_return Result<void>{};
}

Result<core::mux::MuxedConnPtr> Transport::NewConn(core::transport::RawConnPtr c, bool isServer) {
  if (auto v = VerifyConfig(config_); !v) return std::unexpected(v.error());
  auto s = std::make_shared<Session>(config_, std::move(c), !isServer);
  s->Start();
  return std::make_shared<SessionHandle>(std::move(s));
}

conc::Task<Result<std::chrono::steady_clock::duration>> Ping(const core::mux::MuxedConnPtr& c) {
  auto* h = dynamic_cast<SessionHandle*>(c.get());
  if (!h) co_return platform::Err("not a yamux session");
  co_return co_await h->session().Ping();
}

}  // namespace p2p::muxer::yamux
