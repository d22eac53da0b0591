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

void baseFlowController::addBytesReadLocked(ByteCount n) {
  // The first read opens an epoch, so the first window update already has one to measure.
  if (bytesRead_ == 0) startNewAutoTuningEpoch();
  bytesRead_ += n;
}

bool baseFlowController::hasWindowUpdate() const {
  ByteCount remaining = receiveWindow_ - bytesRead_;
  return remaining <= static_cast<ByteCount>(static_cast<double>(receiveWindowSize_) * 0.75);
}

ByteCount baseFlowController::getWindowUpdateLocked() {
  if (!hasWindowUpdate()) return 0;
  maybeAdjustWindowSize();
  receiveWindow_ = bytesRead_ + receiveWindowSize_;
  return receiveWindow_;
}

ByteCount baseFlowController::grownSize(ByteCount wanted) const {
  ByteCount capped = std::min(wanted, maxReceiveWindowSize_);
  return std::max(capped, receiveWindowSize_);
}

void baseFlowController::maybeAdjustWindowSize() {
  ByteCount inEpoch = bytesRead_ - epochStartOffset_;
  if (inEpoch <= receiveWindowSize_ / 2) return;
  Duration rtt = rttStats_ ? rttStats_->SmoothedRTT() : Duration::zero();
  if (rtt == Duration::zero()) return;
  double fraction = static_cast<double>(inEpoch) / static_cast<double>(receiveWindowSize_);
  auto limit = Duration(static_cast<int64_t>(4 * fraction * static_cast<double>(rtt.count())));
  if (now() - epochStartTime_ < limit) receiveWindowSize_ = grownSize(2 * receiveWindowSize_);
  startNewAutoTuningEpoch();
}

void baseFlowController::startNewAutoTuningEpoch() {
  epochStartTime_ = now();
  epochStartOffset_ = bytesRead_;
}

// ---- connection ----

connectionFlowController::connectionFlowController(ByteCount receiveWindow,
                                                   ByteCount maxReceiveWindow,
                                                   std::function<void()> queueWindowUpdate,
                                                   const congestion::RTTStats* rttStats,
                                                   std::shared_ptr<utils::Logger> logger)
    : baseFlowController(receiveWindow, maxReceiveWindow, rttStats, std::move(logger)),
      queueWindowUpdate_(std::move(queueWindowUpdate)) {}

void connectionFlowController::AddBytesRead(ByteCount n) {
  bool due;
  {
    ScopedLock l(mutex_);
    addBytesReadLocked(n);
    due = hasWindowUpdate();
  }
  if (due && queueWindowUpdate_) queueWindowUpdate_();
}

ByteCount connectionFlowController::GetWindowUpdate() {
  ScopedLock l(mutex_);
  ByteCount oldSize = receiveWindowSize_;
  ByteCount offset = getWindowUpdateLocked();
  if (oldSize != receiveWindowSize_ && logger_ && logger_->Debug()) {
    logger_->Debugf(fmt::format("Increasing receive flow control window for the connection to {} kB",
                                receiveWindowSize_ / 1024));
  }
  return offset;
}

void connectionFlowController::EnsureMinimumWindowSize(ByteCount inc) {
  ScopedLock l(mutex_);
  if (inc <= receiveWindowSize_) return;
  ByteCount size = grownSize(inc);
  if (size == receiveWindowSize_) return;
  receiveWindowSize_ = size;
  if (logger_ && logger_->Debug()) {
    logger_->Debugf(fmt::format(
        "Increasing receive flow control window for the connection to {} kB, in response to "
        "stream flow control window increase",
        receiveWindowSize_ / 1024));
  }
  startNewAutoTuningEpoch();
}

Result<void> connectionFlowController::IncrementHighestReceived(ByteCount increment) {
  ScopedLock l(mutex_);
  highestReceived_ += increment;
  if (highestReceived_ > receiveWindow_) {
    return Fail(qerr::Error(qerr::FlowControlError,
                            fmt::format("Received {} bytes for the connection, allowed {} bytes",
                                        highestReceived_, receiveWindow_)));
  }
  return {};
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
      connection_(dynamic_cast<connectionFlowControllerI*>(connection)) {
  if (!connection_) {
    std::fputs("panic: stream flow controller needs a connection flow controller\n", stderr);
    std::abort();
  }
  sendWindow_ = initialSendWindow;
  if (queueWindowUpdate) {
    queueWindowUpdate_ = [cb = std::move(queueWindowUpdate), id] { cb(id); };
  }
}

ByteCount streamFlowController::SendWindowSize() const {
  return std::min(sendWindowSizeBase(), connection_->SendWindowSize());
}

void streamFlowController::AddBytesSent(ByteCount n) {
  bytesSent_ += n;
  connection_->AddBytesSent(n);
}

void streamFlowController::AddBytesRead(ByteCount n) {
  // The add and the due test under one lock; the callback and the connection after it.
  bool due;
  {
    ScopedLock l(mutex_);
    addBytesReadLocked(n);
    due = !receivedFinalOffset_ && hasWindowUpdate();
  }
  if (due && queueWindowUpdate_) queueWindowUpdate_();
  connection_->AddBytesRead(n);
}

ByteCount streamFlowController::GetWindowUpdate() {
  ScopedLock l(mutex_);
  if (receivedFinalOffset_) return 0;
  ByteCount oldSize = receiveWindowSize_;
  ByteCount offset = getWindowUpdateLocked();
  if (receiveWindowSize_ > oldSize) {
    if (logger_ && logger_->Debug()) {
      logger_->Debugf(fmt::format("Increasing receive flow control window for stream {} to {} kB",
                                  streamID_, receiveWindowSize_ / 1024));
    }
    connection_->EnsureMinimumWindowSize(
        static_cast<ByteCount>(static_cast<double>(receiveWindowSize_) * 1.5));
  }
  return offset;
}

void streamFlowController::Abandon() {
  ByteCount unread;
  {
    ScopedLock l(mutex_);
    unread = highestReceived_ - bytesRead_;
  }
  if (unread != 0) connection_->AddBytesRead(unread);
}

Result<void> streamFlowController::UpdateHighestReceived(ByteCount offset, bool final) {
  ScopedLock l(mutex_);
  if (receivedFinalOffset_) {
    if (final && offset != highestReceived_) {
      return Fail(qerr::Error(
          qerr::FinalSizeError,
          fmt::format("Received inconsistent final offset for stream {} (old: {:#x}, new: {:#x} bytes)",
                      streamID_, highestReceived_, offset)));
    }
    if (offset > highestReceived_) {
      return Fail(qerr::Error(
          qerr::FinalSizeError,
          fmt::format("Received offset {:#x} for stream {}. Final offset was already received at {:#x}",
                      offset, streamID_, highestReceived_)));
    }
  }
  if (final) receivedFinalOffset_ = true;
  if (offset == highestReceived_) return {};
  if (offset < highestReceived_) {
    if (final) {
      return Fail(qerr::Error(
          qerr::FinalSizeError,
          fmt::format("Received final offset {:#x} for stream {}, but already received offset {:#x} before",
                      offset, streamID_, highestReceived_)));
    }
    return {};
  }
  ByteCount increment = offset - highestReceived_;
  highestReceived_ = offset;
  if (highestReceived_ > receiveWindow_) {
    return Fail(qerr::Error(qerr::FlowControlError,
                            fmt::format("Received {:#x} bytes on stream {}, allowed {:#x} bytes",
                                        offset, streamID_, receiveWindow_)));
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
