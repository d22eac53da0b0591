// Byte accounting of QUIC flow control for one connection and each of its streams. The receive
// side checks that the peer keeps within the windows we advertised, decides when a new window
// (MAX_DATA, MAX_STREAM_DATA) is due and grows the window when the application reads faster
// than one window per round trip allows; the send side tracks the peer's limit and reports
// each exhausted limit once (DATA_BLOCKED, STREAM_DATA_BLOCKED).
//
// Threads: the receive side locks itself (a stream controller's lock may be held while the
// connection controller's is taken, never the reverse); the update callbacks run after the
// lock is released. The send side takes no lock: only the session's task calls it.
#pragma once

#include <functional>
#include <memory>

#include "platform/concurrency/mutex.h"
#include "quic/internal/congestion/rtt_stats.h"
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
  // Frees connection credit for bytes received that nobody will read.
  virtual void Abandon() = 0;
  // `offset` is the end of received data (or the final size of a RESET_STREAM).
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
  void addBytesReadLocked(ByteCount n) REQUIRES(mutex_);
  bool hasWindowUpdate() const REQUIRES(mutex_);
  ByteCount getWindowUpdateLocked() REQUIRES(mutex_);
  void maybeAdjustWindowSize() REQUIRES(mutex_);
  void startNewAutoTuningEpoch() REQUIRES(mutex_);
  // A new window size that never shrinks the window, even with a maximum below it.
  ByteCount grownSize(ByteCount wanted) const REQUIRES(mutex_);

  ByteCount bytesSent_ = 0;
  ByteCount sendWindow_ = 0;
  ByteCount lastBlockedAt_ = 0;

  mutable platform::concurrency::Mutex mutex_;
  ByteCount bytesRead_ GUARDED_BY(mutex_) = 0;
  ByteCount highestReceived_ GUARDED_BY(mutex_) = 0;
  ByteCount receiveWindow_ GUARDED_BY(mutex_);
  ByteCount receiveWindowSize_ GUARDED_BY(mutex_);
  const ByteCount maxReceiveWindowSize_;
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
  void AddBytesRead(ByteCount n) override;
  ByteCount GetWindowUpdate() override;
  void EnsureMinimumWindowSize(ByteCount inc) override;
  Result<void> IncrementHighestReceived(ByteCount increment) override;

 private:
  std::function<void()> queueWindowUpdate_;
};

class streamFlowController final : public StreamFlowController, baseFlowController {
 public:
  // `connection` must be a controller made by NewConnectionFlowController and outlive this.
  streamFlowController(StreamID id, ConnectionFlowController* connection,
                       ByteCount receiveWindow, ByteCount maxReceiveWindow,
                       ByteCount initialSendWindow,
                       std::function<void(StreamID)> queueWindowUpdate,
                       const congestion::RTTStats* rttStats,
                       std::shared_ptr<utils::Logger> logger);
  ByteCount SendWindowSize() const override;
  void UpdateSendWindow(ByteCount offset) override { updateSendWindowBase(offset); }
  void AddBytesSent(ByteCount n) override;
  std::pair<bool, ByteCount> IsNewlyBlocked() override { return isNewlyBlockedBase(); }
  void AddBytesRead(ByteCount n) override;
  ByteCount GetWindowUpdate() override;
  void Abandon() override;
  Result<void> UpdateHighestReceived(ByteCount offset, bool final) override;

 private:
  StreamID streamID_;
  std::function<void()> queueWindowUpdate_;
  connectionFlowControllerI* connection_;
  bool receivedFinalOffset_ GUARDED_BY(mutex_) = false;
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
