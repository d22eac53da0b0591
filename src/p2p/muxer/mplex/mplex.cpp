#include "p2p/muxer/mplex/mplex.h"

#include <optional>

#include <boost/asio/strand.hpp>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/reader.h"
#include "p2p/muxer/internal/handles.h"
#include "p2p/muxer/internal/recv_buffer.h"
#include "p2p/muxer/internal/send_queue.h"
#include "p2p/muxer/internal/stream_table.h"
#include "platform/concurrency/buffer_pool.h"
#include "platform/concurrency/mutex.h"
#include "platform/encoding/varint.h"
#include "platform/net/errors.h"

namespace p2p::muxer::mplex {

namespace conc = platform::concurrency;
using conc::Task;
using core::transport::Deadline;
using core::transport::MuxedStream;
using internal::Until;
using platform::Bytes;
using platform::ByteView;
using platform::Error;

#define MPLEX_ERROR(name, text)               \
  const Error& name() {                       \
    static const auto* e = new Error(text);   \
    return *e;                                \
  }
MPLEX_ERROR(ErrShutdown, "session shut down")
MPLEX_ERROR(ErrMessageTooLarge, "message size too large!")
MPLEX_ERROR(ErrInvalidState, "received an unexpected message from the peer")
MPLEX_ERROR(ErrStreamClosed, "stream closed")
MPLEX_ERROR(ErrWriteTimeout, "mplex: write timed out")
#undef MPLEX_ERROR

namespace {

// Control frames (resets) the receive loop may queue while the send loop cannot write.
constexpr size_t kMaxPendingControl = 1 << 20;
// Stream IDs fit the header's 61 bits.
constexpr uint64_t kMaxID = (uint64_t{1} << 61) - 1;

struct StreamState {
  StreamState(uint64_t i, bool o) : id(i), ours(o) {}
  const uint64_t id;
  const bool ours;  // we opened it (we are its initiator)
  internal::RecvBuffer buf;
  bool localClosed = false;
  bool remoteClosed = false;
  bool reset = false;
  Deadline readAt{};
  Deadline writeAt{};
  conc::Chan<conc::Empty> readWake = conc::Chan<conc::Empty>::Make(1);
  // Signalled when the reader made room (the receive loop may wait for it).
  conc::Chan<conc::Empty> drained = conc::Chan<conc::Empty>::Make(1);
  uint64_t Key() const { return id << 1 | (ours ? 1 : 0); }
  // The flag of a frame we send on this stream, from the initiator's form.
  uint8_t Out(Flag initiatorFlag) const {
    return ours ? uint8_t(initiatorFlag) : uint8_t(initiatorFlag - 1);
  }
};
using StreamPtr = std::shared_ptr<StreamState>;

// Reads one unsigned varint of at most ten bytes.
Task<platform::Result<uint64_t>> ReadUvarint(core::transport::BufferedReader& r, bool first) {
  uint64_t v = 0;
  for (int i = 0, shift = 0;; ++i, shift += 7) {
    if (i == 10) co_return platform::Err("varint overflows a 64-bit integer");
    uint8_t b = 0;
    auto op = r.ReadFull(std::span<uint8_t>(&b, 1));
    if (auto res = co_await std::move(op); !res) {
      if (!first || i > 0) {
        if (res.error().Is(platform::net::ErrEOF())) co_return platform::Err("unexpected EOF");
      }
      co_return std::unexpected(res.error());
    }
    if (i == 9 && b > 1) co_return platform::Err("varint overflows a 64-bit integer");
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) co_return v;
  }
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(core::transport::RawConnPtr conn)
      : conn_(std::move(conn)), strand_(boost::asio::make_strand(conc::ExecutorPool::Network().IoContext())) {
    std::tie(ctx_, cancel_) = conc::WithCancel(conc::Background());
  }
  ~Session() { Shutdown(ErrShutdown()); }

  void Start() {
    auto self = shared_from_this();
    // Both loops join before either starts (see yamux): a loop that ends at once must not
    // bring the count to zero while the other is yet to join.
    loops.Join();
    loops.Join();
    conc::Spawn(strand_, RecvLoop(self));
    conc::Spawn(strand_, SendLoop(self));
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
    for (auto& s : streams) {
      s->readWake.TrySend({});
      s->drained.TrySend({});
    }
  }
  bool IsClosed() const { return ctx_.Err().has_value(); }
  void Close() { Shutdown(ErrShutdown()); }
  internal::LoopGroup loops;
  // A stream dropped before both sides closed it is abandoned: the peer learns at once.
  void StreamDropped(const StreamPtr& s) { (void)StreamReset(s); }

  Task<Result<std::shared_ptr<MuxedStream>>> AsyncOpenStream();
  Task<Result<std::shared_ptr<MuxedStream>>> AsyncAcceptStream();

  Task<Result<size_t>> StreamRead(const StreamPtr& s, std::span<uint8_t> out) {
    for (;;) {
      std::optional<std::chrono::steady_clock::duration> wait;
      {
        conc::ScopedLock lock(mu_);
        if (!s->buf.Empty() && !out.empty()) {
          const size_t n = s->buf.Read(out);
          s->drained.TrySend({});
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

  Task<Result<size_t>> StreamWrite(const StreamPtr& s, ByteView data) {
    size_t sent = 0;
    do {
      uint64_t position = 0;
      {
        conc::ScopedLock lock(mu_);
        if (s->reset) co_return std::unexpected(core::mux::ErrReset());
        if (s->localClosed) co_return std::unexpected(ErrStreamClosed());
        if (closeErr_) co_return std::unexpected(*closeErr_);
        if (s->writeAt != Deadline{} && std::chrono::system_clock::now() >= s->writeAt) {
          co_return std::unexpected(platform::net::ErrTimeout());
        }
        const size_t n = std::min(MaxMessageSize, data.size() - sent);
        position = QueueLocked(*s, s->Out(MessageInitiator), data.subspan(sent, n));
        sent += n;
      }
      auto w = sendq_.WaitWritten(position);
      if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
    } while (sent < data.size());
    co_return sent;
  }

  Result<void> StreamClose(const StreamPtr& s) {
    conc::ScopedLock lock(mu_);
    if (s->reset || s->localClosed) return {};
    s->localClosed = true;
    if (!closeErr_) QueueLocked(*s, s->Out(CloseInitiator));
    RemoveIfDoneLocked(s);
    return {};
  }

  Result<void> StreamReset(const StreamPtr& s) {
    conc::ScopedLock lock(mu_);
    if (s->reset) return {};
    const bool done = s->localClosed && s->remoteClosed;
    s->reset = true;
    if (!done && !closeErr_) QueueLocked(*s, s->Out(ResetInitiator));
    s->buf.Clear();
    s->readWake.TrySend({});
    s->drained.TrySend({});
    RemoveIfDoneLocked(s);
    return {};
  }

  void SetDeadline(const StreamPtr& s, std::optional<Deadline> read, std::optional<Deadline> write) {
    conc::ScopedLock lock(mu_);
    if (read) s->readAt = *read;
    if (write) s->writeAt = *write;
    s->readWake.TrySend({});
  }
  Deadline ReadDeadline(const StreamPtr& s) {
    conc::ScopedLock lock(mu_);
    return s->readAt;
  }

 private:
  static void Header(Bytes& out, const StreamState& s, uint8_t flag, size_t length) {
    platform::encoding::PutUvarint(out, s.id << 3 | flag);
    platform::encoding::PutUvarint(out, length);
  }
  uint64_t QueueLocked(const StreamState& s, uint8_t flag, ByteView payload = {}) REQUIRES(mu_) {
    Bytes h;
    Header(h, s, flag, payload.size());
    return sendq_.Push(h, payload);
  }
  void RemoveIfDoneLocked(const StreamPtr& s) REQUIRES(mu_) {
    streams_.ForgetIfDone(s->Key(), s);
  }
  // Ends the session after the receive loop found the peer broken.
  void Fail(const Error& why) {
    if (!ctx_.Err()) Shutdown(why);
  }

  static Task<void> SendLoop(std::shared_ptr<Session> self) {
    internal::LoopGroup::Member member{&self->loops};
    auto run = self->sendq_.Run(*self->conn_, WriteTimeout, ErrWriteTimeout());
    Error why = co_await std::move(run);
    self->Fail(why);
  }
  static Task<void> RecvLoop(std::shared_ptr<Session> self);
  Task<Result<void>> Deliver(const StreamPtr& s, Bytes payload);

  const core::transport::RawConnPtr conn_;
  const boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  conc::Context ctx_;
  conc::CancelFunc cancel_;
  conc::Mutex mu_;
  internal::StreamTable<uint64_t, StreamPtr> streams_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  std::optional<Error> closeErr_ GUARDED_BY(mu_);
  internal::SendQueue sendq_;
  conc::Chan<StreamPtr> accept_ = conc::Chan<StreamPtr>::Make(AcceptBacklog);

};

using Stream = internal::StreamHandle<Session, StreamPtr>;

Task<Result<std::shared_ptr<MuxedStream>>> Session::AsyncOpenStream() {
  StreamPtr s;
  {
    conc::ScopedLock lock(mu_);
    if (closeErr_) co_return std::unexpected(*closeErr_);
    if (nextID_ > kMaxID) co_return platform::Err("mplex: stream IDs exhausted");
    s = std::make_shared<StreamState>(nextID_++, true);
    streams_.Add(s->Key(), s);
    const std::string name = std::to_string(s->id);
    QueueLocked(*s, NewStream, platform::AsBytes(name));
  }
  co_return std::make_shared<Stream>(shared_from_this(), s);
}

Task<Result<std::shared_ptr<MuxedStream>>> Session::AsyncAcceptStream() {
  StreamPtr s;
  conc::Select sel;
  sel.Recv(accept_, [&](StreamPtr got) { s = std::move(got); }).Done(ctx_);
  co_await conc::AsyncRun(sel);
  if (!s) {
    conc::ScopedLock lock(mu_);
    co_return std::unexpected(closeErr_.value_or(ErrShutdown()));
  }
  co_return std::make_shared<Stream>(shared_from_this(), s);
}

Task<Result<void>> Session::Deliver(const StreamPtr& s, Bytes payload) {
  // Without windows the peer may send faster than the reader reads: the receive loop waits
  // a while for room, then gives the stream up.
  const auto until = std::chrono::steady_clock::now() + ReceiveTimeout;
  for (;;) {
    {
      conc::ScopedLock lock(mu_);
      if (s->reset || closeErr_) {
        conc::BufferPool::Shared().Put(std::move(payload));
        co_return Result<void>{};
      }
      if (s->buf.Size() + payload.size() <= MaxBufferedBytes || s->buf.Empty()) {
        s->buf.Push(std::move(payload));
        s->readWake.TrySend({});
        co_return Result<void>{};
      }
    }
    const auto now = std::chrono::steady_clock::now();
    bool timedOut = now >= until;
    if (!timedOut) {
      conc::Select sel;
      sel.Recv(s->drained).Done(ctx_).Timeout(until - now, [&] { timedOut = true; });
      co_await conc::AsyncRun(sel);
    }
    if (timedOut) {
      conc::BufferPool::Shared().Put(std::move(payload));
      (void)StreamReset(s);
      co_return Result<void>{};
    }
  }
}

Task<void> Session::RecvLoop(std::shared_ptr<Session> self) {
  internal::LoopGroup::Member member{&self->loops};
  core::transport::BufferedReader r(*self->conn_);
  for (;;) {
    const uint64_t before = r.Consumed();
    auto hop = ReadUvarint(r, true);
    auto header = co_await std::move(hop);
    if (!header) {
      // mplex has no keep-alive: a connection with nothing to say stays open (its reads
      // time out between frames and are simply issued again), as peers expect.
      if (header.error().Is(platform::net::ErrTimeout()) && r.Consumed() == before && !self->ctx_.Err()) continue;
      self->Fail(header.error());
      co_return;
    }
    auto lop = ReadUvarint(r, false);
    auto length = co_await std::move(lop);
    if (!length) {
      self->Fail(length.error());
      co_return;
    }
    if (*length > MaxMessageSize) {
      self->Fail(ErrMessageTooLarge());
      co_return;
    }
    const uint64_t id = *header >> 3;
    const uint8_t tag = uint8_t(*header & 7);
    Bytes payload = conc::BufferPool::Shared().Get(size_t(*length));
    if (*length > 0) {
      auto op = r.ReadFull(payload);
      if (auto res = co_await std::move(op); !res) {
        conc::BufferPool::Shared().Put(std::move(payload));
        self->Fail(res.error().Is(platform::net::ErrEOF()) ? platform::Error("unexpected EOF") : res.error());
        co_return;
      }
    }
    if (tag == 7) {
      conc::BufferPool::Shared().Put(std::move(payload));
      self->Fail(ErrInvalidState());
      co_return;
    }
    // An even flag comes from the stream's initiator, which then is the peer.
    const bool ours = (tag & 1) == 1;
    const uint64_t key = id << 1 | (ours ? 1 : 0);
    StreamPtr s;
    std::optional<Error> broken;
    {
      conc::ScopedLock lock(self->mu_);
      s = self->streams_.Find(key);
      if (tag == NewStream) {
        if (s) {
          broken = ErrInvalidState();
        } else {
          s = std::make_shared<StreamState>(id, false);
          if (self->accept_.TrySend(s)) {
            self->streams_.Add(key, s);
          } else {
            Bytes h;
            Header(h, *s, s->Out(ResetInitiator), 0);
            if (!self->sendq_.PushControl(h, kMaxPendingControl)) broken = platform::Error("peer is not reading");
          }
        }
        s.reset();
      } else if (s) {
        // A receiver's flag is its initiator form less one.
        switch (ours ? tag + 1 : tag) {
          case CloseInitiator:
            s->remoteClosed = true;
            s->readWake.TrySend({});
            self->RemoveIfDoneLocked(s);
            s.reset();
            break;
          case ResetInitiator:
            s->reset = true;
            s->buf.Clear();
            s->readWake.TrySend({});
            s->drained.TrySend({});
            self->RemoveIfDoneLocked(s);
            s.reset();
            break;
          default:  // a message
            if (s->remoteClosed) broken = ErrInvalidState();
            break;
        }
      }
    }
    if (broken) {
      conc::BufferPool::Shared().Put(std::move(payload));
      self->Fail(*broken);
      co_return;
    }
    if (!s || payload.empty()) {
      // Data for a stream we no longer have is dropped.
      conc::BufferPool::Shared().Put(std::move(payload));
      continue;
    }
    auto d = self->Deliver(s, std::move(payload));
    (void)co_await std::move(d);
  }
}

}  // namespace

Result<core::mux::MuxedConnPtr> Transport::NewConn(core::transport::RawConnPtr c, bool) {
  auto s = std::make_shared<Session>(std::move(c));
  s->Start();
  return std::make_shared<internal::ConnHandle<Session>>(std::move(s));
}

}  // namespace p2p::muxer::mplex
