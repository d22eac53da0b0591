#include "p2p/muxer/internal/send_queue.h"

#include <cstring>

#include "platform/net/errors.h"

namespace p2p::muxer::internal {

namespace conc = platform::concurrency;
using platform::ByteView;
using platform::Error;
using platform::Result;

uint64_t SendQueue::Push(ByteView header, ByteView payload) {
  conc::ScopedLock lock(mu_);
  if (stopped_) return 0;
  // Appended, not resized and then copied over: the payload is written once, not zeroed first.
  out_.insert(out_.end(), header.begin(), header.end());
  out_.insert(out_.end(), payload.begin(), payload.end());
  queued_ += header.size() + payload.size();
  wake_.TrySend({});
  return queued_;
}

bool SendQueue::PushControl(ByteView frame, size_t maxPending) {
  {
    conc::ScopedLock lock(mu_);
    control_ += frame.size();
    if (control_ > maxPending) return false;
  }
  Push(frame);
  return true;
}

conc::Task<Result<void>> SendQueue::WaitWritten(uint64_t position) {
  for (;;) {
    conc::Chan<conc::Empty> ch;
    {
      conc::ScopedLock lock(mu_);
      if (written_ >= position && position > 0) co_return Result<void>{};
      if (stopped_) co_return std::unexpected(*stopped_);
      ch = progress_;
    }
    co_await conc::AsyncRecv(ch);
  }
}

void SendQueue::Stop(const Error& why) {
  conc::ScopedLock lock(mu_);
  if (stopped_) return;
  stopped_ = why;
  progress_.Close();
  wake_.TrySend({});
}

void SendQueue::StopAfterFlush(const Error& why) {
  conc::ScopedLock lock(mu_);
  if (!stopAfterFlush_) stopAfterFlush_ = why;
  wake_.TrySend({});
}

std::optional<Error> SendQueue::Stopped() const {
  conc::ScopedLock lock(mu_);
  return stopped_;
}

conc::Task<Error> SendQueue::Run(core::transport::RawConn& c, std::chrono::steady_clock::duration writeTimeout,
                                 Error timeoutError) {
  platform::Bytes out;
  for (;;) {
    std::optional<Error> end;
    {
      conc::ScopedLock lock(mu_);
      if (stopped_) co_return *stopped_;
      std::swap(out, out_);
      out_.clear();
      control_ = 0;
      if (out.empty()) end = stopAfterFlush_;
    }
    if (end) {
      Stop(*end);
      co_return *end;
    }
    if (out.empty()) {
      co_await conc::AsyncRecv(wake_);
      continue;
    }
    (void)c.SetWriteDeadline(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(writeTimeout));
    auto op = c.AsyncWrite(out);
    auto w = co_await std::move(op);
    if (!w) {
      Error why = w.error().Is(platform::net::ErrTimeout()) ? timeoutError : w.error();
      Stop(why);
      co_return why;
    }
    conc::Chan<conc::Empty> done;
    {
      conc::ScopedLock lock(mu_);
      written_ += out.size();
      // Stop closed the signal already; waiters then see the end.
      if (stopped_) co_return *stopped_;
      done = std::exchange(progress_, conc::Chan<conc::Empty>::Make());
    }
    done.Close();
    // Keep a moderate buffer for the next round; drop a large one.
    if (out.capacity() > (size_t{4} << 20)) out = platform::Bytes{};
    out.clear();
  }
}

}  // namespace p2p::muxer::internal
