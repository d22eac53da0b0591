// The reading half of a QUIC stream: it takes the STREAM and RESET_STREAM frames the session
// routes to it, reassembles the data in a frame sorter, enforces flow control, and serves one
// reader's Read (blocking for threads, AsyncRead for coroutines) with an optional deadline.
// CancelRead sends STOP_SENDING once. Completion is reported to the sender exactly once, after
// the lock is released: when the end of the stream was read, or when the read side was
// cancelled or reset and the final size is known (also when a RESET_STREAM follows a FIN whose
// data nobody will read any more).
//
// Threads: one reader at a time; any thread may cancel or set the deadline; the session's task
// delivers frames (one task: frame handling is never concurrent with itself). Lock order:
// stream, then its flow controller.
//
// The data path takes no lock. Received data reaches the reader through a single-producer,
// single-consumer queue of segments, always in stream order: a frame that starts at the end of
// the data received so far, while nothing waits in the sorter, is queued as it is; any other
// frame (a gap, an overlap, a duplicate, a FIN) goes through the sorter under the lock, and
// whatever the sorter can then deliver in order is queued behind it. The reader takes queued
// segments without the lock while no state change is pending (a cancel, a reset, a shutdown, a
// known final size, a deadline: the bits of state_), and credits flow control once per Read.
// Every state change sets its bit under the lock, and the reader's lock-free pass starts only
// from an all-clear state. A cancel or a reset may still land while a pass copies: it completes
// the stream at once, and the flow controller's abandon keeps the pass's later credit from the
// connection, which the abandon already gave every unread byte.
//
// Everything received data keeps in memory until it is read or dropped is counted, for the
// stream and for its connection: each piece by the buffer it holds (a packet, a frame's own
// buffer, a copy or the chunk it was copied into) and its bookkeeping, in order or not, trimmed
// or not, from the moment it arrives until that memory is freed. Honest data costs at most
// about twice its bytes (a buffer is kept only for at least half its size in data), and the
// windows bound the bytes; a peer that makes tiny pieces pays their bookkeeping, and past
// kHeldWindows of the stream's or the connection's largest window the connection is closed
// (flow control error).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/concurrency/mutex.h"
#include "quic/frame_sorter.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/segment_queue.h"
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
                std::shared_ptr<flowcontrol::streamFlowController> fc,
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

  // What the stream's received data holds now, as counted, and as found by walking every
  // queued and stored piece (for tests; neither side may be running).
  ByteCount heldNow() const { return held_.stream.now(); }
  ByteCount heldWalked() const;
  // Past this many of the largest window (the stream's, the connection's), held data closes
  // the connection. Data an honest peer sends holds at most about 2.3 times its bytes.
  static constexpr ByteCount kHeldWindows = 4;

 private:
  // Bits of state_. Any of them stops the reader's lock-free pass from starting.
  static constexpr uint32_t kCanceled = 1, kReset = 2, kShutdown = 4, kFinalKnown = 8,
                            kDeadline = 16;

  // One pass of Read under the lock, after the call's lock-free pass (readQueued) found
  // nothing: the result, or none when the reader must wait for a signal (until *waitUntil).
  // `resumed` is false on the first pass of a call.
  std::optional<IOResult> readStep(std::span<uint8_t> p, bool resumed, Time* waitUntil);
  // The reader's pass without the lock; 0 when it read nothing (the locked pass follows).
  size_t readQueued(std::span<uint8_t> p);
  // Frees what is queued unread once reads can only fail (reset, cancelled, shut down), so a
  // stream its owner still holds keeps no data that nobody will read. Skipped while the reader
  // is in its lock-free pass: its next Read, which can only fail, frees it then.
  void discardQueued() REQUIRES(mutex_);
  // Frees every queued segment and gives the connection's count its charge back.
  void releaseQueued();
  // Copies queued segments into p; the reader's own step, with or without the lock.
  size_t takeQueued(std::span<uint8_t> p);
  void dequeueNextFrame() REQUIRES(mutex_);
  // Gives the segment under the reader back once it was read to its end; what that freed of
  // the stream's held count, which the caller gives back.
  ByteCount releaseCurrent();
  void signalRead() { signalChan(readChan_); }
  // Wakes a reader that announced it waits for data.
  void wakeReader();
  // True the first time completion is due (under the lock).
  bool takeCompletion() REQUIRES(mutex_);
  void complete(bool abandon);
  // Credits the bytes one Read call took to flow control.
  void creditRead(size_t n) REQUIRES(mutex_);
  // Every frame but data that continues the stream where it was received up to (the lock-free
  // path of handleStreamFrame): through the sorter, under the lock.
  [[gnu::noinline]] Result<void> handleStreamFrameLocked(std::shared_ptr<wire::StreamFrame> f);
  // Queues what the sorter can now deliver in order.
  void queueSorted();
  // Whether the stream or the connection holds more than its bound, or all connections
  // together hold more than theirs and this one is among those that hold the most (the others
  // are ended from here). The frame-handling task.
  bool heldOver() {
    return held_.stream.over(streamHeldBound_) ||
           (held_.connection && held_.connection->over(connectionHeldBound_)) ||
           (held_.endpoint && held_.endpoint->over() && held_.endpoint->relieve(member_));
  }
  Result<void> heldExceeded() const;

  // What holds memory, counted by the heap it takes. A queued segment's slot, a packet, and a
  // frame with its own buffer (shared-pointer control block and allocator header included).
  static constexpr ByteCount kHeldPerSlot = sizeof(receivedSegment);
  static constexpr ByteCount kHeldByPacket = sizeof(packetBuffer) + protocol::MaxReceivePacketSize + 32;
  static ByteCount heldByFrame(const wire::StreamFrame& f) {
    return sizeof(wire::StreamFrame) + 32 + f.Data.capacity();
  }
  // What a segment that came the in-order way holds (one from the sorter gives its charge back
  // itself, through its entry's release, and a chunk through its own deleter).
  static ByteCount heldBySlot(const receivedSegment& s) {
    if (s.entry.DoneCb) return 0;
    return kHeldPerSlot + (s.packet ? kHeldByPacket : 0) + (s.frame ? heldByFrame(*s.frame) : 0);
  }

  platform::concurrency::Mutex mutex_;
  const StreamID streamID_;
  std::shared_ptr<streamSender> sender_;
  // Before the counts, the sorter and the queue: it keeps the connection's count alive, which
  // the pieces still held give their charge back to as they go with the stream.
  std::shared_ptr<flowcontrol::streamFlowController> flowController_;
  // The heap received data holds on this stream and its connection (see above). Charged by the
  // frame-handling task, given back by whoever frees a piece; before the sorter and the queue.
  heldBytes held_;
  ByteCount streamHeldBound_ = 0, connectionHeldBound_ = 0;
  const flowcontrol::receiveMemory::member* member_ = nullptr;
  // Used by the frame-handling task only (the lock-free path and the locked one alike).
  frameSorter frameQueue_{true, &held_};
  segmentQueue segments_;
  // Where in-order data too short to stay in its packet is copied to (frame-handling task
  // only). A short frame's own buffer is a packet's size: queued as it came, a peer sending
  // one byte per frame would pin some 1.5 KiB per byte sent until the reader takes it. The
  // copies go into chunks that grow from kFirstChunk to kMaxChunk; a chunk is appended to
  // only within its capacity, so queued views into it stay valid, and it goes with the last
  // segment that points into it: the stream only watches it, so no chunk outlives its data.
  static constexpr size_t kFirstChunk = 256, kMaxChunk = 4096;
  std::weak_ptr<Bytes> chunk_;
  // Copies `data` into the current chunk (a new one when it does not fit) and points
  // `segment` at the copy; the heap of a new chunk, counted until the chunk goes, else 0.
  ByteCount copyShort(ByteView data, receivedSegment& segment);
  std::atomic<uint32_t> state_{0};
  // The reader's own: the stream offset of the next byte it reads, and the segment under it
  // (the queue's front slot, read in place) with the read position inside it. On a line of
  // their own: the reader moves them per Read, while the frame-handling task reads state_.
  alignas(64) ByteCount readOffset_ = 0;
  receivedSegment* cur_ = nullptr;
  size_t readPosInFrame_ = 0;
  // Set by the reader for its lock-free pass over the queue (see readQueued, discardQueued).
  std::atomic<bool> inPass_{false};
  alignas(64) ByteCount finalOffset_ GUARDED_BY(mutex_) = protocol::MaxByteCount;
  bool currentFrameIsLast_ GUARDED_BY(mutex_) = false;
  std::optional<Error> closeForShutdownErr_ GUARDED_BY(mutex_);
  std::optional<Error> cancelReadErr_ GUARDED_BY(mutex_);
  std::optional<Error> resetRemotelyErr_ GUARDED_BY(mutex_);
  bool closedForShutdown_ GUARDED_BY(mutex_) = false;
  bool finRead_ GUARDED_BY(mutex_) = false;
  bool canceledRead_ GUARDED_BY(mutex_) = false;
  bool resetRemotely_ GUARDED_BY(mutex_) = false;
  bool completed_ GUARDED_BY(mutex_) = false;
  // Set by a reader that found nothing and is about to wait, cleared by whoever wakes it:
  // data arriving while nobody waits sends no signal. Sequentially consistent with the
  // queue's publication, so a segment queued as the reader announces itself is never missed.
  std::atomic<bool> readerWaiting_{false};
  Chan<Empty> readChan_ = Chan<Empty>::Make(1);
  Time deadline_ GUARDED_BY(mutex_){};
  protocol::VersionNumber version_;
};

std::shared_ptr<receiveStream> newReceiveStream(
    StreamID id, std::shared_ptr<streamSender> sender,
    std::shared_ptr<flowcontrol::streamFlowController> fc, protocol::VersionNumber version);

}  // namespace quic
