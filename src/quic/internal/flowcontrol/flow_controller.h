// Byte accounting of QUIC flow control for one connection and each of its streams. The receive
// side checks that the peer keeps within the windows we advertised, decides when a new window
// (MAX_DATA, MAX_STREAM_DATA) is due and grows the window when the application reads faster
// than one window per round trip allows; the send side tracks the peer's limit and reports
// each exhausted limit once (DATA_BLOCKED, STREAM_DATA_BLOCKED).
//
// Threads: the receive side is safe from any thread. Its per-frame and per-read steps (data
// received, bytes read) are counters updated without a lock, so a stream's data path takes
// none here; window updates, growth and the final size take the controller's lock (a stream
// controller's lock may be held while the connection controller's is taken, never the
// reverse). The update callbacks run after any lock is released. The send side takes no lock:
// only the session's task calls it.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "platform/concurrency/mutex.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/flowcontrol/held_count.h"
#include "quic/internal/flowcontrol/receive_memory.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/log.h"

namespace quic::flowcontrol {

using protocol::ByteCount;
using protocol::StreamID;

class ConnectionFlowController {
 public:
  virtual ~ConnectionFlowController() = default;
  virtual ByteCount SendWindowSize() const = 0;
  virtual void UpdateSendWindow(ByteCount offset) = 0;
  virtual void AddBytesSent(ByteCount n) = 0;
  // (true, limit) the first time the send window `limit` > 0 is exhausted; (false, 0) else.
  virtual std::pair<bool, ByteCount> IsNewlyBlocked() = 0;
  virtual void AddBytesRead(ByteCount n) = 0;
  // The new limit to advertise, or 0 when no update is due.
  virtual ByteCount GetWindowUpdate() = 0;
};

class StreamFlowController : public ConnectionFlowController {
 public:
  // Frees connection credit for bytes received that nobody will read: those received and not
  // yet counted as read. Bytes read after it reach the stream's count only, never the
  // connection's, so a read racing it on another thread is credited once either way. Called
  // once the final size is known, when no more data can arrive.
  virtual void Abandon() = 0;
  // `offset` is the end of received data (or the final size of a RESET_STREAM). Calls for one
  // stream are serialised by the caller (the receive stream does so under its lock); they may
  // run beside any other call.
  virtual Result<void> UpdateHighestReceived(ByteCount offset, bool final) = 0;
};

// What a stream controller needs of its connection's controller.
class connectionFlowControllerI : public ConnectionFlowController {
 public:
  virtual void EnsureMinimumWindowSize(ByteCount inc) = 0;
  virtual Result<void> IncrementHighestReceived(ByteCount increment) = 0;
};

// The fields and steps both controllers share.
class baseFlowController {
 public:
  baseFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow,
                     const congestion::RTTStats* rttStats, std::shared_ptr<utils::Logger> logger)
      : receiveWindow_(receiveWindow),
        receiveWindowSize_(receiveWindow),
        updateAt_(updateAtFor(receiveWindow, receiveWindow)),
        maxReceiveWindowSize_(maxReceiveWindow),
        rttStats_(rttStats),
        logger_(std::move(logger)) {}

 protected:
  ByteCount sendWindowSizeBase() const {
    return bytesSent_ >= sendWindow_ ? 0 : sendWindow_ - bytesSent_;
  }
  void updateSendWindowBase(ByteCount offset) {
    if (offset > sendWindow_) sendWindow_ = offset;
  }
  std::pair<bool, ByteCount> isNewlyBlockedBase();
  // Counts `n` bytes read and returns the count before them, kAbandoned included. Takes the
  // lock only for the very first read, which opens the first auto-tuning epoch.
  ByteCount countBytesRead(ByteCount n) {
    ByteCount before = bytesRead_.fetch_add(n, std::memory_order_acq_rel);
    if (before == 0 && n > 0) startFirstEpoch();
    return before;
  }
  void startFirstEpoch();
  // The bytes read so far, without the mark.
  ByteCount bytesReadNow() const {
    return bytesRead_.load(std::memory_order_acquire) & ~kAbandoned;
  }
  // Whether an update is due with `read` bytes read: once no more than three quarters of the
  // window's size remain.
  bool hasWindowUpdate(ByteCount read) const {
    return read >= updateAt_.load(std::memory_order_acquire) &&
           read <= receiveWindow_.load(std::memory_order_acquire);
  }
  // The fewest bytes read at which that holds, for a window and its size.
  static ByteCount updateAtFor(ByteCount window, ByteCount size) {
    auto remaining = static_cast<ByteCount>(static_cast<double>(size) * 0.75);
    return window > remaining ? window - remaining : 0;
  }
  // After the window or its size changed.
  void refreshUpdateAt() REQUIRES(mutex_) {
    updateAt_.store(updateAtFor(receiveWindow_.load(std::memory_order_relaxed),
                                receiveWindowSize_.load(std::memory_order_relaxed)),
                    std::memory_order_release);
  }
  ByteCount getWindowUpdateLocked() REQUIRES(mutex_);
  void maybeAdjustWindowSize(ByteCount read) REQUIRES(mutex_);
  void startNewAutoTuningEpoch(ByteCount read) REQUIRES(mutex_);
  // A new window size that never shrinks the window, even with a maximum below it.
  ByteCount grownSize(ByteCount wanted) const REQUIRES(mutex_);

  ByteCount bytesSent_ = 0;
  ByteCount sendWindow_ = 0;
  ByteCount lastBlockedAt_ = 0;

  // Set in a stream's bytesRead_ by Abandon, in the same atomic step that takes the count it
  // credits; offsets stay below 2^62, so it never meets a real count.
  static constexpr ByteCount kAbandoned = ByteCount{1} << 63;

  mutable platform::concurrency::Mutex mutex_;
  // The counters the data path moves without the lock. The window and its size change only
  // under the lock; the data path reads them to test whether an update is due.
  // Each count on its own line: readers move bytesRead_ per Read, the frame-handling task
  // moves highestReceived_ per frame, and both read the window per step.
  alignas(64) std::atomic<ByteCount> bytesRead_{0};
  alignas(64) std::atomic<ByteCount> highestReceived_{0};
  alignas(64) std::atomic<ByteCount> receiveWindow_;
  std::atomic<ByteCount> receiveWindowSize_;
  // Worked out from the two above whenever one changes, so that the data path's test of
  // whether an update is due is two comparisons.
  std::atomic<ByteCount> updateAt_;
  const ByteCount maxReceiveWindowSize_;
  // Set by the first read's epoch or by an update's, so a first read whose count an update saw
  // before the read took the lock never restarts the epoch that update began.
  bool epochStarted_ GUARDED_BY(mutex_) = false;
  Time epochStartTime_ GUARDED_BY(mutex_){};
  ByteCount epochStartOffset_ GUARDED_BY(mutex_) = 0;
  const congestion::RTTStats* rttStats_;
  std::shared_ptr<utils::Logger> logger_;
};

class connectionFlowController final : public connectionFlowControllerI, baseFlowController {
 public:
  connectionFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow,
                           std::function<void()> queueWindowUpdate,
                           const congestion::RTTStats* rttStats,
                           std::shared_ptr<utils::Logger> logger);
  ByteCount SendWindowSize() const override { return sendWindowSizeBase(); }
  void UpdateSendWindow(ByteCount offset) override { updateSendWindowBase(offset); }
  void AddBytesSent(ByteCount n) override { bytesSent_ += n; }
  std::pair<bool, ByteCount> IsNewlyBlocked() override { return isNewlyBlockedBase(); }
  void AddBytesRead(ByteCount n) override {
    if (hasWindowUpdate(countBytesRead(n) + n) && queueWindowUpdate_) queueWindowUpdate_();
  }
  ByteCount GetWindowUpdate() override;
  void EnsureMinimumWindowSize(ByteCount inc) override;
  // The largest the receive window may grow to: what a peer may have in flight on the connection.
  ByteCount MaxReceiveWindow() const { return maxReceiveWindowSize_; }
  // The heap that received data of all the connection's streams holds until it is read or
  // dropped (its buffers, copies and bookkeeping): moved by each stream as pieces arrive and
  // go, on the session's task and on the readers' threads.
  heldCount& HeldBytes() { return held_; }
  // Counts what the connection holds in `m` too, for as long as this controller lives; past
  // m's bound `close` may be called (from any thread) to end the connection. Before any
  // stream is made.
  void JoinReceiveMemory(std::shared_ptr<receiveMemory> m, std::function<void()> close) {
    memory_ = std::move(m);
    member_ = memory_->join(&held_, std::move(close));
  }
  receiveMemory* ReceiveMemory() const { return memory_.get(); }
  const receiveMemory::member* ReceiveMember() const { return member_.get(); }
  Result<void> IncrementHighestReceived(ByteCount increment) override {
    // Streams of one connection receive side by side: the sum is one atomic step, and the
    // window only grows, after our own update was announced.
    ByteCount highest = highestReceived_.fetch_add(increment, std::memory_order_acq_rel) + increment;
    ByteCount window = receiveWindow_.load(std::memory_order_acquire);
    if (highest > window) return windowExceeded(highest, window);
    return {};
  }

 private:
  static Result<void> windowExceeded(ByteCount highest, ByteCount window);

  std::function<void()> queueWindowUpdate_;
  heldCount held_;
  // After held_: the member goes first.
  std::shared_ptr<receiveMemory> memory_;
  std::unique_ptr<receiveMemory::member> member_;
};

// The streams' data path calls this type itself rather than the interface, so that its
// per-frame and per-read steps (the ones defined here) are direct calls the compiler can inline.
class streamFlowController final : public StreamFlowController, baseFlowController {
 public:
  // `connection` must be a controller made by NewConnectionFlowController and outlive this.
  streamFlowController(StreamID id, ConnectionFlowController* connection,
                       ByteCount receiveWindow, ByteCount maxReceiveWindow,
                       ByteCount initialSendWindow,
                       std::function<void(StreamID)> queueWindowUpdate,
                       const congestion::RTTStats* rttStats,
                       std::shared_ptr<utils::Logger> logger);
  ByteCount SendWindowSize() const override {
    return std::min(sendWindowSizeBase(), connection_->SendWindowSize());
  }
  void UpdateSendWindow(ByteCount offset) override { updateSendWindowBase(offset); }
  void AddBytesSent(ByteCount n) override {
    bytesSent_ += n;
    connection_->AddBytesSent(n);
  }
  std::pair<bool, ByteCount> IsNewlyBlocked() override { return isNewlyBlockedBase(); }
  // The largest the receive window may grow to: what a peer may have in flight on the stream.
  ByteCount MaxReceiveWindow() const { return maxReceiveWindowSize_; }
  // The connection's controller, which outlives this one.
  connectionFlowController* Connection() const { return connection_; }
  void AddBytesRead(ByteCount n) override {
    // The callback and the connection after the stream's own count.
    ByteCount before = countBytesRead(n);
    // Abandon came first and counted these bytes as unread: the connection has them already.
    if (before & kAbandoned) return;
    bool due = hasWindowUpdate(before + n) && !receivedFinalOffset_.load(std::memory_order_acquire);
    if (due && queueWindowUpdate_) queueWindowUpdate_();
    connection_->AddBytesRead(n);
  }
  ByteCount GetWindowUpdate() override;
  void Abandon() override;
  Result<void> UpdateHighestReceived(ByteCount offset, bool final) override {
    // The only writer of highestReceived_ and receivedFinalOffset_ (its calls are serialised),
    // so reading them plainly and then writing them is one step. Data that extends the stream
    // inside the window, before any final size, is the common case; the rest (and every
    // error) is decided in updateHighestReceivedSlow.
    ByteCount highest = highestReceived_.load(std::memory_order_relaxed);
    if (!final && offset > highest && !receivedFinalOffset_.load(std::memory_order_relaxed) &&
        offset <= receiveWindow_.load(std::memory_order_acquire)) {
      highestReceived_.store(offset, std::memory_order_release);
      return connection_->IncrementHighestReceived(offset - highest);
    }
    return updateHighestReceivedSlow(offset, final);
  }

 private:
  Result<void> updateHighestReceivedSlow(ByteCount offset, bool final);

  StreamID streamID_;
  std::function<void()> queueWindowUpdate_;
  connectionFlowController* connection_;
  // Written only by UpdateHighestReceived, whose calls the receive stream serialises.
  std::atomic<bool> receivedFinalOffset_{false};
};

std::unique_ptr<connectionFlowController> NewConnectionFlowController(
    ByteCount receiveWindow, ByteCount maxReceiveWindow, std::function<void()> queueWindowUpdate,
    const congestion::RTTStats* rttStats, std::shared_ptr<utils::Logger> logger);

std::unique_ptr<streamFlowController> NewStreamFlowController(
    StreamID id, ConnectionFlowController* connection, ByteCount receiveWindow,
    ByteCount maxReceiveWindow, ByteCount initialSendWindow,
    std::function<void(StreamID)> queueWindowUpdate, const congestion::RTTStats* rttStats,
    std::shared_ptr<utils::Logger> logger);

}  // namespace quic::flowcontrol
