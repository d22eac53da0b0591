// The writing half of a QUIC stream. Write parks the caller's buffer without copying and waits
// while the framer, on the session's task, pulls STREAM frames out of it (popStreamFrame) as
// packet space and flow-control credit allow; the bytes are copied once, straight into pooled
// frames. Lost frames are kept for retransmission, Close sends the FIN, CancelWrite (or the
// peer's STOP_SENDING, answered with its own code) sends RESET_STREAM once, and completion is
// reported once, when everything sent was acknowledged after the FIN or the reset.
//
// Threads: one writer at a time (Write for threads, AsyncWrite for coroutines); any thread may
// Close, cancel or set the deadline; the session's task pops frames and delivers frames and
// acknowledgements. The framer's lock is taken before the stream's; onHasStreamData is always
// called without the stream's lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/concurrency/context.h"
#include "platform/concurrency/word_mutex.h"
#include "quic/internal/ackhandler/sent_packet_history.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/stream_sender.h"

namespace quic {

class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual StreamID StreamID_() const = 0;
  // Returns once all of `p` was taken into STREAM frames (not when it was acknowledged); the
  // stream never touches `p` after it returned.
  virtual IOResult Write(ByteView p) = 0;
  virtual Task<IOResult> AsyncWrite(ByteView p) = 0;
  // Ends the write direction (FIN); never waits.
  virtual Result<void> Close() = 0;
  virtual void CancelWrite(protocol::ApplicationErrorCode code) = 0;
  // Ends with Close, cancellation of the write side or shutdown.
  virtual platform::concurrency::Context Context() const = 0;
  virtual void SetWriteDeadline(Time t) = 0;
};

class sendStreamI : public virtual SendStream {
 public:
  virtual void closeForShutdown(const Error& err) = 0;
  virtual void handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f) = 0;
  virtual void handleStopSendingFrame(const wire::StopSendingFrame& f) = 0;
  virtual bool hasData() = 0;
  // A frame for the packet (with its loss and acknowledgement callbacks), and whether the
  // stream has more to send.
  virtual std::pair<std::optional<ackhandler::Frame>, bool> popStreamFrame(ByteCount maxBytes) = 0;
};

// Its frames name it as their handler (a plain pointer, no reference), so whoever owns it keeps
// it until no frame of it can be acknowledged or lost any more: the connection's streams map
// does, as it deletes a stream only once it has completed (every frame in flight acknowledged,
// or lost with nothing left to send again), and only on the connection's run loop, which is
// where the handlers run. Completion may be reported from any thread (CancelWrite); it is
// never the reporting thread that lets the stream go.
class sendStream final : public sendStreamI, private ackhandler::FrameHandler {
 public:
  sendStream(StreamID id, std::shared_ptr<streamSender> sender,
             std::shared_ptr<flowcontrol::streamFlowController> fc,
             protocol::VersionNumber version);
  ~sendStream() override;

  StreamID StreamID_() const override { return streamID_; }
  IOResult Write(ByteView p) override;
  Task<IOResult> AsyncWrite(ByteView p) override;
  Result<void> Close() override;
  void CancelWrite(protocol::ApplicationErrorCode code) override;
  platform::concurrency::Context Context() const override { return ctx_; }
  void SetWriteDeadline(Time t) override;
  void closeForShutdown(const Error& err) override;
  void handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f) override;
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override;
  bool hasData() override;
  std::pair<std::optional<ackhandler::Frame>, bool> popStreamFrame(ByteCount maxBytes) override;

 private:
  std::optional<IOResult> writeStep(ByteView p, bool resumed, Time* waitUntil);
  void cancelWriteImpl(protocol::ApplicationErrorCode code, Error err);
  // The pop's steps set `wakeWriter` when they took the rest of the writer's buffer: the pop
  // wakes the writer once it let the lock go, so that the writer never finds it held.
  std::pair<std::shared_ptr<wire::StreamFrame>, bool> popNewOrRetransmittedStreamFrame(
      ByteCount maxBytes, bool& wakeWriter) REQUIRES(mutex_);
  std::pair<std::shared_ptr<wire::StreamFrame>, bool> maybeGetRetransmission(ByteCount maxBytes)
      REQUIRES(mutex_);
  bool popNewStreamFrame(wire::StreamFrame& f, ByteCount maxBytes, bool& wakeWriter)
      REQUIRES(mutex_);
  void getDataForWriting(wire::StreamFrame& f, ByteCount maxBytes, bool& wakeWriter)
      REQUIRES(mutex_);
  // Acknowledgement and loss of the frames it popped.
  void OnAcked(wire::FramePtr f) override;
  void OnLost(const wire::FramePtr& f) override;
  bool isNewlyCompleted() REQUIRES(mutex_);
  void signalWrite() { signalChan(writeChan_); }

  // Taken once per packet by the pop: a word lock, inline when free.
  platform::concurrency::WordMutex mutex_;
  // Frames in flight. Atomic, so that an acknowledgement that leaves others in flight (it
  // cannot complete the stream) takes no lock.
  std::atomic<int64_t> numOutstandingFrames_{0};
  // Set (under the lock, with finSent_ or canceledWrite_) once the stream can complete; until
  // then an acknowledgement that leaves nothing in flight need not look at the rest of the
  // state either. Sequentially consistent with the count above: an acknowledgement that drops
  // the count to zero and then finds this unset is always followed by the setter finding the
  // count at zero under the lock, so the completion is reported by one of the two.
  std::atomic<bool> mayComplete_{false};
  // Frames declared lost, to send again first, oldest first. A vector read from a moving head
  // and emptied when drained: most streams never lose a frame, and a std::deque would take
  // some 600 bytes of every stream at its construction.
  struct frameFifo {
    std::vector<std::shared_ptr<wire::StreamFrame>> v;
    size_t head = 0;
    bool empty() const { return head == v.size(); }
    std::shared_ptr<wire::StreamFrame>& front() { return v[head]; }
    void pop_front() {
      v[head++].reset();
      if (head == v.size()) {
        v.clear();
        head = 0;
      }
    }
    void push_back(std::shared_ptr<wire::StreamFrame> f) {
      // Never drained while frames keep being lost: the taken front goes once it is half.
      if (head > 32 && head * 2 >= v.size()) {
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
      v.push_back(std::move(f));
    }
    auto begin() { return v.begin() + static_cast<std::ptrdiff_t>(head); }
    auto end() { return v.end(); }
  };
  frameFifo retransmissionQueue_ GUARDED_BY(mutex_);
  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc ctxCancel_;
  const StreamID streamID_;
  std::shared_ptr<streamSender> sender_;
  ByteCount writeOffset_ GUARDED_BY(mutex_) = 0;
  std::optional<Error> cancelWriteErr_ GUARDED_BY(mutex_);
  std::optional<Error> closeForShutdownErr_ GUARDED_BY(mutex_);
  bool closedForShutdown_ GUARDED_BY(mutex_) = false;
  bool finishedWriting_ GUARDED_BY(mutex_) = false;
  bool canceledWrite_ GUARDED_BY(mutex_) = false;
  bool finSent_ GUARDED_BY(mutex_) = false;
  bool completed_ GUARDED_BY(mutex_) = false;
  // The part of the blocked writer's buffer not yet taken; empty when no Write is parked.
  ByteView dataForWriting_ GUARDED_BY(mutex_);
  Chan<Empty> writeChan_ = Chan<Empty>::Make(1);
  Time deadline_ GUARDED_BY(mutex_){};
  std::shared_ptr<flowcontrol::streamFlowController> flowController_;
  protocol::VersionNumber version_;
};

std::shared_ptr<sendStream> newSendStream(StreamID id, std::shared_ptr<streamSender> sender,
                                          std::shared_ptr<flowcontrol::streamFlowController> fc,
                                          protocol::VersionNumber version);

}  // namespace quic
