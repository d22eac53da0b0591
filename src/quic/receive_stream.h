// The reading half of a QUIC stream: it takes the STREAM and RESET_STREAM frames the session
// routes to it, reassembles the data in a frame sorter, enforces flow control, and serves one
// reader's Read (blocking for threads, AsyncRead for coroutines) with an optional deadline.
// CancelRead sends STOP_SENDING once. Completion is reported to the sender exactly once, after
// the lock is released: when the end of the stream was read, or when the read side was
// cancelled or reset and the final size is known (also when a RESET_STREAM follows a FIN whose
// data nobody will read any more).
//
// Threads: one reader at a time; any thread may cancel or set the deadline; the session's task
// delivers frames. Lock order: stream, then its flow controller.
#pragma once

#include <memory>

#include "platform/concurrency/mutex.h"
#include "quic/frame_sorter.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/stream_sender.h"

namespace quic {

class ReceiveStream {
 public:
  virtual ~ReceiveStream() = default;
  virtual StreamID StreamID_() const = 0;
  virtual IOResult Read(std::span<uint8_t> p) = 0;
  virtual Task<IOResult> AsyncRead(std::span<uint8_t> p) = 0;
  virtual void CancelRead(protocol::ApplicationErrorCode code) = 0;
  // The zero time clears the deadline. Wakes a blocked reader to re-evaluate it.
  virtual void SetReadDeadline(Time t) = 0;
};

class receiveStreamI : public virtual ReceiveStream {
 public:
  virtual void closeForShutdown(const Error& err) = 0;
  virtual ByteCount getWindowUpdate() = 0;
  virtual Result<void> handleResetStreamFrame(const wire::ResetStreamFrame& f) = 0;
  virtual Result<void> handleStreamFrame(std::shared_ptr<wire::StreamFrame> f) = 0;
};

class receiveStream final : public receiveStreamI {
 public:
  receiveStream(StreamID id, std::shared_ptr<streamSender> sender,
                std::shared_ptr<flowcontrol::StreamFlowController> fc,
                protocol::VersionNumber version);
  ~receiveStream() override;

  StreamID StreamID_() const override { return streamID_; }
  IOResult Read(std::span<uint8_t> p) override;
  Task<IOResult> AsyncRead(std::span<uint8_t> p) override;
  void CancelRead(protocol::ApplicationErrorCode code) override;
  void SetReadDeadline(Time t) override;
  void closeForShutdown(const Error& err) override;
  ByteCount getWindowUpdate() override { return flowController_->GetWindowUpdate(); }
  Result<void> handleResetStreamFrame(const wire::ResetStreamFrame& f) override;
  Result<void> handleStreamFrame(std::shared_ptr<wire::StreamFrame> f) override;
  // Like a STREAM frame without data and with FIN at `offset`.
  Result<void> CloseRemote(ByteCount offset);

 private:
  // One pass of Read: the result, or none when the reader must wait for a signal (until
  // *waitUntil). `resumed` is false on the first pass of a call.
  std::optional<IOResult> readStep(std::span<uint8_t> p, bool resumed, Time* waitUntil);
  void dequeueNextFrame() REQUIRES(mutex_);
  void signalRead() { signalChan(readChan_); }
  // True the first time completion is due (under the lock).
  bool takeCompletion() REQUIRES(mutex_);
  void complete(bool abandon);
  // Credits the bytes one Read call took to flow control.
  void creditRead(size_t n) REQUIRES(mutex_);

  platform::concurrency::Mutex mutex_;
  const StreamID streamID_;
  std::shared_ptr<streamSender> sender_;
  frameSorter frameQueue_ GUARDED_BY(mutex_);
  ByteCount readOffset_ GUARDED_BY(mutex_) = 0;
  ByteCount finalOffset_ GUARDED_BY(mutex_) = protocol::MaxByteCount;
  // The piece being read, used by the reader under the lock.
  std::optional<frameSorterEntry> currentFrame_;
  bool currentFrameIsLast_ GUARDED_BY(mutex_) = false;
  size_t readPosInFrame_ = 0;
  std::optional<Error> closeForShutdownErr_ GUARDED_BY(mutex_);
  std::optional<Error> cancelReadErr_ GUARDED_BY(mutex_);
  std::optional<Error> resetRemotelyErr_ GUARDED_BY(mutex_);
  bool closedForShutdown_ GUARDED_BY(mutex_) = false;
  bool finRead_ GUARDED_BY(mutex_) = false;
  bool canceledRead_ GUARDED_BY(mutex_) = false;
  bool resetRemotely_ GUARDED_BY(mutex_) = false;
  bool completed_ GUARDED_BY(mutex_) = false;
  // Set by a reader that found nothing and is about to wait, cleared by the frame that wakes
  // it: data arriving while nobody waits sends no signal.
  bool readerWaiting_ GUARDED_BY(mutex_) = false;
  Chan<Empty> readChan_ = Chan<Empty>::Make(1);
  Time deadline_ GUARDED_BY(mutex_){};
  std::shared_ptr<flowcontrol::StreamFlowController> flowController_;
  protocol::VersionNumber version_;
};

std::shared_ptr<receiveStream> newReceiveStream(
    StreamID id, std::shared_ptr<streamSender> sender,
    std::shared_ptr<flowcontrol::StreamFlowController> fc, protocol::VersionNumber version);

}  // namespace quic
