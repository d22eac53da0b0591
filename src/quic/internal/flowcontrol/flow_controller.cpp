#include "quic/internal/flowcontrol/flow_controller.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace quic::flowcontrol {

using platform::concurrency::ScopedLock;

namespace {
Time now() { return std::chrono::steady_clock::now(); }
}  // namespace

std::pair<bool, ByteCount> baseFlowController::isNewlyBlockedBase() {
  // A limit of 0 counts as already reported: lastBlockedAt starts there.
  if (bytesSent_ < sendWindow_ || sendWindow_ == lastBlockedAt_) return {false, 0};
  lastBlockedAt_ = sendWindow_;
  return {true, sendWindow_};
}

void baseFlowController::startFirstEpoch() {
  // The first read opens an epoch, so the first window update already has one to measure.
  ScopedLock l(mutex_);
  if (!epochStarted_) {
    startNewAutoTuningEpoch(0);
    epochStarted_ = true;
  }
}

ByteCount baseFlowController::getWindowUpdateLocked() {
  // One snapshot of the bytes read for the whole decision, as reads go on beside it.
  ByteCount read = bytesReadNow();
  if (!hasWindowUpdate(read)) return 0;
  maybeAdjustWindowSize(read);
  ByteCount window = read + receiveWindowSize_.load(std::memory_order_relaxed);
  receiveWindow_.store(window, std::memory_order_release);
  refreshUpdateAt();
  return window;
}

ByteCount baseFlowController::grownSize(ByteCount wanted) const {
  ByteCount capped = std::min(wanted, maxReceiveWindowSize_);
  return std::max(capped, receiveWindowSize_.load(std::memory_order_relaxed));
}

void baseFlowController::maybeAdjustWindowSize(ByteCount read) {
  ByteCount size = receiveWindowSize_.load(std::memory_order_relaxed);
  ByteCount inEpoch = read - epochStartOffset_;
  if (inEpoch <= size / 2) return;
  Duration rtt = rttStats_ ? rttStats_->SmoothedRTT() : Duration::zero();
  if (rtt == Duration::zero()) return;
  double fraction = static_cast<double>(inEpoch) / static_cast<double>(size);
  auto limit = Duration(static_cast<int64_t>(4 * fraction * static_cast<double>(rtt.count())));
  if (now() - epochStartTime_ < limit) {
    receiveWindowSize_.store(grownSize(2 * size), std::memory_order_release);
  }
  startNewAutoTuningEpoch(read);
  epochStarted_ = true;
}

void baseFlowController::startNewAutoTuningEpoch(ByteCount read) {
  epochStartTime_ = now();
  epochStartOffset_ = read;
}

// ---- connection ----

connectionFlowController::connectionFlowController(ByteCount receiveWindow,
                                                   ByteCount maxReceiveWindow,
                                                   std::function<void()> queueWindowUpdate,
                                                   const congestion::RTTStats* rttStats,
                                                   std::shared_ptr<utils::Logger> logger)
    : baseFlowController(receiveWindow, maxReceiveWindow, rttStats, std::move(logger)),
      queueWindowUpdate_(std::move(queueWindowUpdate)) {}

ByteCount connectionFlowController::GetWindowUpdate() {
  ScopedLock l(mutex_);
  ByteCount oldSize = receiveWindowSize_.load(std::memory_order_relaxed);
  ByteCount offset = getWindowUpdateLocked();
  ByteCount size = receiveWindowSize_.load(std::memory_order_relaxed);
  if (oldSize != size && logger_ && logger_->Debug()) {
    logger_->Debugf(fmt::format("Increasing receive flow control window for the connection to {} kB",
                                size / 1024));
  }
  return offset;
}

void connectionFlowController::EnsureMinimumWindowSize(ByteCount inc) {
  ScopedLock l(mutex_);
  ByteCount old = receiveWindowSize_.load(std::memory_order_relaxed);
  if (inc <= old) return;
  ByteCount size = grownSize(inc);
  if (size == old) return;
  receiveWindowSize_.store(size, std::memory_order_release);
  refreshUpdateAt();
  if (logger_ && logger_->Debug()) {
    logger_->Debugf(fmt::format(
        "Increasing receive flow control window for the connection to {} kB, in response to "
        "stream flow control window increase",
        size / 1024));
  }
  startNewAutoTuningEpoch(bytesReadNow());
}

Result<void> connectionFlowController::windowExceeded(ByteCount highest, ByteCount window) {
  return Fail(qerr::Error(qerr::FlowControlError,
                          fmt::format("Received {} bytes for the connection, allowed {} bytes",
                                      highest, window)));
}

std::unique_ptr<connectionFlowController> NewConnectionFlowController(
    ByteCount receiveWindow, ByteCount maxReceiveWindow, std::function<void()> queueWindowUpdate,
    const congestion::RTTStats* rttStats, std::shared_ptr<utils::Logger> logger) {
  return std::make_unique<connectionFlowController>(
      receiveWindow, maxReceiveWindow, std::move(queueWindowUpdate), rttStats, std::move(logger));
}

// ---- stream ----

streamFlowController::streamFlowController(StreamID id, ConnectionFlowController* connection,
                                           ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                           ByteCount initialSendWindow,
                                           std::function<void(StreamID)> queueWindowUpdate,
                                           const congestion::RTTStats* rttStats,
                                           std::shared_ptr<utils::Logger> logger)
    : baseFlowController(receiveWindow, maxReceiveWindow, rttStats, std::move(logger)),
      streamID_(id),
      connection_(dynamic_cast<connectionFlowController*>(connection)) {
  if (!connection_) {
    std::fputs("panic: stream flow controller needs a connection flow controller\n", stderr);
    std::abort();
  }
  sendWindow_ = initialSendWindow;
  if (queueWindowUpdate) {
    queueWindowUpdate_ = [cb = std::move(queueWindowUpdate), id] { cb(id); };
  }
}

ByteCount streamFlowController::GetWindowUpdate() {
  ScopedLock l(mutex_);
  if (receivedFinalOffset_.load(std::memory_order_acquire)) return 0;
  ByteCount oldSize = receiveWindowSize_.load(std::memory_order_relaxed);
  ByteCount offset = getWindowUpdateLocked();
  ByteCount size = receiveWindowSize_.load(std::memory_order_relaxed);
  if (size > oldSize) {
    if (logger_ && logger_->Debug()) {
      logger_->Debugf(fmt::format("Increasing receive flow control window for stream {} to {} kB",
                                  streamID_, size / 1024));
    }
    connection_->EnsureMinimumWindowSize(static_cast<ByteCount>(static_cast<double>(size) * 1.5));
  }
  return offset;
}

void streamFlowController::Abandon() {
  // The count and the mark in one step on the counter every read adds to: a read before it is
  // in `read` and credits the connection itself, a read after it sees the mark and does not.
  ByteCount read = bytesRead_.fetch_or(kAbandoned, std::memory_order_acq_rel) & ~kAbandoned;
  ByteCount unread = highestReceived_.load(std::memory_order_acquire) - read;
  if (unread != 0) connection_->AddBytesRead(unread);
}

Result<void> streamFlowController::updateHighestReceivedSlow(ByteCount offset, bool final) {
  ByteCount highest = highestReceived_.load(std::memory_order_relaxed);
  if (receivedFinalOffset_.load(std::memory_order_relaxed)) {
    if (final && offset != highest) {
      return Fail(qerr::Error(
          qerr::FinalSizeError,
          fmt::format("Received inconsistent final offset for stream {} (old: {:#x}, new: {:#x} bytes)",
                      streamID_, highest, offset)));
    }
    if (offset > highest) {
      return Fail(qerr::Error(
          qerr::FinalSizeError,
          fmt::format("Received offset {:#x} for stream {}. Final offset was already received at {:#x}",
                      offset, streamID_, highest)));
    }
  }
  if (final) receivedFinalOffset_.store(true, std::memory_order_release);
  if (offset == highest) return {};
  if (offset < highest) {
    if (final) {
      return Fail(qerr::Error(
          qerr::FinalSizeError,
          fmt::format("Received final offset {:#x} for stream {}, but already received offset {:#x} before",
                      offset, streamID_, highest)));
    }
    return {};
  }
  ByteCount increment = offset - highest;
  highestReceived_.store(offset, std::memory_order_release);
  ByteCount window = receiveWindow_.load(std::memory_order_acquire);
  if (offset > window) {
    return Fail(qerr::Error(qerr::FlowControlError,
                            fmt::format("Received {:#x} bytes on stream {}, allowed {:#x} bytes",
                                        offset, streamID_, window)));
  }
  return connection_->IncrementHighestReceived(increment);
}

std::unique_ptr<streamFlowController> NewStreamFlowController(
    StreamID id, ConnectionFlowController* connection, ByteCount receiveWindow,
    ByteCount maxReceiveWindow, ByteCount initialSendWindow,
    std::function<void(StreamID)> queueWindowUpdate, const congestion::RTTStats* rttStats,
    std::shared_ptr<utils::Logger> logger) {
  return std::make_unique<streamFlowController>(id, connection, receiveWindow, maxReceiveWindow,
                                                initialSendWindow, std::move(queueWindowUpdate),
                                                rttStats, std::move(logger));
}

}  // namespace quic::flowcontrol
