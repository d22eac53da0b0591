// The handles a multiplexer gives its users: a stream (transport::MuxedStream) and a
// connection (mux::MuxedConn), both thin forwarders to the session that owns the state. The
// session type provides, for a stream pointer `s`: StreamRead, StreamWrite, StreamClose,
// StreamReset, StreamDropped (the user let go of the stream), SetDeadline(s, read, write),
// ReadDeadline; AsyncOpenStream, AsyncAcceptStream, Close, IsClosed; a LoopGroup `loops` that
// its loops join; and optionally Executor(), where the streams' blocking calls then run.
// Dropping the connection handle closes the session (its loops hold the session, not the
// handle) and, on a thread outside the network pool, waits until the loops have ended, so
// that an owner that lets go of its connections before it exits leaves no task behind; a
// pool thread cannot wait there and the loops end on their own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "p2p/core/mux/mux.h"

namespace p2p::muxer::internal {

// How long until `t` (zero once passed); none for the zero time point.
inline std::optional<std::chrono::steady_clock::duration> Until(core::transport::Deadline t) {
  if (t == core::transport::Deadline{}) return std::nullopt;
  auto d = t - std::chrono::system_clock::now();
  if (d < d.zero()) d = d.zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Counts a session's running loops; Wait blocks until all have ended. Join every loop before
// any of them starts (so that one ending at once cannot bring the count to zero early), End by
// its guard when it finishes.
class LoopGroup {
 public:
  void Join() { running_.fetch_add(1); }
  void End() {
    if (running_.fetch_sub(1) == 1) ended_.Close();
  }
  // The guard a loop keeps in its frame: ends it when the frame goes away.
  struct Member {
    LoopGroup* g;
    ~Member() { g->End(); }
  };
  // For threads outside the network pool.
  void Wait() const {
    if (running_.load() > 0) ended_.Recv();
  }

 private:
  std::atomic<int> running_{0};
  platform::concurrency::Chan<platform::concurrency::Empty> ended_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make();
};

template <class Session, class StreamPtr>
class StreamHandle final : public core::transport::MuxedStream {
 public:
  using Deadline = core::transport::Deadline;
  template <class T>
  using Task = platform::concurrency::Task<T>;

  StreamHandle(std::shared_ptr<Session> session, StreamPtr s) : session_(std::move(session)), s_(std::move(s)) {}
  ~StreamHandle() override { session_->StreamDropped(s_); }

  platform::Result<size_t> Read(std::span<uint8_t> out) override { return Blocking(AsyncRead(out)); }
  Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override { return session_->StreamRead(s_, out); }
  platform::Result<size_t> Write(platform::ByteView data) override { return Blocking(AsyncWrite(data)); }
  Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    return session_->StreamWrite(s_, data);
  }
  platform::Result<void> Close() override { return session_->StreamClose(s_); }
  platform::Result<void> Reset() override { return session_->StreamReset(s_); }
  platform::Result<void> SetDeadline(Deadline t) override {
    session_->SetDeadline(s_, t, t);
    return {};
  }
  platform::Result<void> SetReadDeadline(Deadline t) override {
    session_->SetDeadline(s_, t, std::nullopt);
    return {};
  }
  Deadline ReadDeadline() const override { return session_->ReadDeadline(s_); }
  platform::Result<void> SetWriteDeadline(Deadline t) override {
    session_->SetDeadline(s_, std::nullopt, t);
    return {};
  }

 private:
  // A session with an executor of its own runs the blocking forms there, beside the loops
  // that wake them, so a wake-up is a hand-over within one thread.
  template <class T>
  T Blocking(Task<T> op) {
    if constexpr (requires(Session& s) { s.Executor(); }) {
      return platform::concurrency::RunSync(session_->Executor(), std::move(op));
    } else {
      return platform::concurrency::BlockOn(std::move(op));
    }
  }

  std::shared_ptr<Session> session_;
  StreamPtr s_;
};

template <class Session>
class ConnHandle final : public core::mux::MuxedConn {
 public:
  template <class T>
  using Task = platform::concurrency::Task<T>;

  explicit ConnHandle(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~ConnHandle() override {
    s_->Close();
    if (!platform::concurrency::ExecutorPool::Network().InPool()) s_->loops.Wait();
  }
  Task<platform::Result<std::shared_ptr<core::transport::MuxedStream>>> AsyncOpenStream() override {
    return s_->AsyncOpenStream();
  }
  Task<platform::Result<std::shared_ptr<core::transport::MuxedStream>>> AsyncAcceptStream() override {
    return s_->AsyncAcceptStream();
  }
  platform::Result<void> Close() override {
    s_->Close();
    return {};
  }
  bool IsClosed() const override { return s_->IsClosed(); }
  Session& session() { return *s_; }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace p2p::muxer::internal
