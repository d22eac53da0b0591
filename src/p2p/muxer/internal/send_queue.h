// The outgoing side of a multiplexed connection: frames queued by any stream (and by the
// receive loop, which never waits on a write) are written by one send loop, as many as are
// queued in one write. A writer that must know its bytes went out waits for their position.
// Any thread may call; Run is the one send loop.
#pragma once

#include <chrono>
#include <optional>

#include "p2p/core/transport/raw_conn.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/mutex.h"

namespace p2p::muxer::internal {

class SendQueue {
 public:
  // Queues a frame (`header` then `payload`) and returns the queue position after it; a queue
  // that stopped takes nothing (and returns 0).
  uint64_t Push(platform::ByteView header, platform::ByteView payload = {}) EXCLUDES(mu_);
  // Queues a frame from the receive loop; false when more than `maxPending` such bytes wait
  // unwritten (the peer is not reading what it asks for).
  bool PushControl(platform::ByteView frame, size_t maxPending) EXCLUDES(mu_);
  // Waits until everything up to `position` is written; fails with the queue's end.
  platform::concurrency::Task<platform::Result<void>> WaitWritten(uint64_t position) EXCLUDES(mu_);

  // The send loop: writes until Stop, a failed write (its error, write time-outs as
  // `timeoutError`) or, after the frames queued before it are out, StopAfterFlush. Returns why
  // it stopped; the queue is then stopped with that error.
  platform::concurrency::Task<platform::Error> Run(core::transport::RawConn& c,
                                                   std::chrono::steady_clock::duration writeTimeout,
                                                   platform::Error timeoutError);
  // Ends the queue now: waiting writers fail with `why`.
  void Stop(const platform::Error& why) EXCLUDES(mu_);
  // Ends the queue once what is queued has been written.
  void StopAfterFlush(const platform::Error& why) EXCLUDES(mu_);
  // The error the queue stopped with, if it has.
  std::optional<platform::Error> Stopped() const EXCLUDES(mu_);

 private:
  mutable platform::concurrency::Mutex mu_;
  platform::Bytes out_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  size_t control_ GUARDED_BY(mu_) = 0;
  std::optional<platform::Error> stopped_ GUARDED_BY(mu_);
  std::optional<platform::Error> stopAfterFlush_ GUARDED_BY(mu_);
  // Closed and replaced after every write (and closed at the end), waking waiting writers.
  platform::concurrency::Chan<platform::concurrency::Empty> progress_ GUARDED_BY(mu_) =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make();
  platform::concurrency::Chan<platform::concurrency::Empty> wake_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make(1);
};

}  // namespace p2p::muxer::internal
