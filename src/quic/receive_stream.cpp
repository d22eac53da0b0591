#include "quic/receive_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quic {

// A queue slot and a sorter entry stay within the allocator's size classes they had before the
// counts came (a sorter node of 128 bytes), so counting costs no heap of its own.
static_assert(sizeof(frameSorterEntry) <= 80);
static_assert(sizeof(receivedSegment) <= 128);

namespace {
// A piece's release, held inside its entry: a target too big for that would cost an allocation
// per piece that nobody counts.
template <class F>
frameSorterDone inlineDone(F&& f) {
  static_assert(sizeof(std::decay_t<F>) <= 24, "a piece's release must fit in its entry");
  return frameSorterDone(std::forward<F>(f));
}
}  // namespace

receiveStream::receiveStream(StreamID id, std::shared_ptr<streamSender> sender,
                             std::shared_ptr<flowcontrol::streamFlowController> fc,
                             protocol::VersionNumber version)
    : streamID_(id), sender_(std::move(sender)), flowController_(std::move(fc)), version_(version) {
  streamHeldBound_ = kHeldWindows * flowController_->MaxReceiveWindow();
  if (auto* conn = flowController_->Connection()) {
    held_.connection = &conn->HeldBytes();
    connectionHeldBound_ = kHeldWindows * conn->MaxReceiveWindow();
    held_.endpoint = conn->ReceiveMemory();
    member_ = conn->ReceiveMember();
  }
}

receiveStream::~receiveStream() {
  // What is still queued goes with the stream; the connection's count gets its charge back.
  // Pieces from the sorter, the sorter's own and the chunks do so as they are freed.
  releaseQueued();
}

void receiveStream::releaseQueued() {
  ByteCount freed = 0;
  while (receivedSegment* p = segments_.front()) {
    freed += heldBySlot(*p);
    p->release();
    segments_.pop();
  }
  cur_ = nullptr;
  readPosInFrame_ = 0;
  if (freed) held_.refund(freed);
}

Result<void> receiveStream::heldExceeded() const {
  return Fail(qerr::Error(
      qerr::FlowControlError,
      fmt::format("stream {}: received data holds too much memory ({} bytes on the stream, {} on the "
                  "connection, {} on all connections)",
                  streamID_, held_.stream.now(), held_.connection ? held_.connection->now() : 0,
                  held_.endpoint ? held_.endpoint->now() : 0)));
}

ByteCount receiveStream::heldWalked() const {
  ByteCount sum = 0;
  // Copies and chunks are shared by several pieces: each counts once.
  std::vector<const Bytes*> copies;
  auto copy = [&](const frameSorterEntry& e) {
    if (e.copy) copies.push_back(e.copy.get());
  };
  segments_.forEachQueued([&](const receivedSegment& seg) {
    sum += seg.entry.DoneCb ? kHeldPerSortedPiece + seg.entry.Held : heldBySlot(seg);
    copy(seg.entry);
  });
  frameQueue_.forEachEntry([&](const frameSorterEntry& e) {
    sum += kHeldPerSortedPiece + e.Held;
    copy(e);
  });
  std::sort(copies.begin(), copies.end());
  copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
  for (const Bytes* c : copies) sum += heldByCopy(*c);
  return sum;
}

std::shared_ptr<receiveStream> newReceiveStream(
    StreamID id, std::shared_ptr<streamSender> sender,
    std::shared_ptr<flowcontrol::streamFlowController> fc, protocol::VersionNumber version) {
  return std::make_shared<receiveStream>(id, std::move(sender), std::move(fc), version);
}

[[gnu::always_inline]] inline ByteCount receiveStream::releaseCurrent() {
  const ByteCount freed = heldBySlot(*cur_);
  cur_->release();
  segments_.pop();
  cur_ = nullptr;
  return freed;
}

void receiveStream::dequeueNextFrame() {
  cur_ = segments_.front();
  readPosInFrame_ = 0;
  ByteCount len = cur_ ? cur_->data.size() : 0;
  currentFrameIsLast_ = readOffset_ + len >= finalOffset_;
}

[[gnu::always_inline]] inline size_t receiveStream::takeQueued(std::span<uint8_t> p) {
  size_t n = 0;
  ByteCount freed = 0;
  while (n < p.size()) {
    if (!cur_) {
      cur_ = segments_.front();
      if (!cur_) break;
      readPosInFrame_ = 0;
    }
    size_t m = std::min(p.size() - n, cur_->data.size() - readPosInFrame_);
    std::memcpy(p.data() + n, cur_->data.data() + readPosInFrame_, m);
    readPosInFrame_ += m;
    n += m;
    // A segment read to its end gives its packet back at once, not at the next read.
    if (readPosInFrame_ == cur_->data.size()) freed += releaseCurrent();
  }
  readOffset_ += n;
  // One step of the counts per read, not per segment.
  if (freed) held_.refund(freed);
  return n;
}

[[gnu::always_inline]] inline size_t receiveStream::readQueued(std::span<uint8_t> p) {
  // Announced before the state is read, both sequentially consistent: a state change either
  // shows here or finds the pass announced (and then leaves the queue to the reader).
  inPass_.store(true, std::memory_order_seq_cst);
  if (state_.load(std::memory_order_seq_cst) != 0) {
    inPass_.store(false, std::memory_order_release);
    return 0;
  }
  size_t n = takeQueued(p);
  // A reset or cancel may have abandoned the stream meanwhile: the flow controller then keeps
  // this credit from the connection, which the abandon already gave these bytes.
  if (n > 0) flowController_->AddBytesRead(n);
  inPass_.store(false, std::memory_order_release);
  return n;
}

void receiveStream::discardQueued() {
  if (inPass_.load(std::memory_order_seq_cst)) return;
  releaseQueued();
}

IOResult receiveStream::Read(std::span<uint8_t> p) {
  // Queued data while no state change is pending: no lock, no wait.
  if (!p.empty()) {
    if (size_t n = readQueued(p)) return IOResult{n, std::nullopt};
  }
  Time waitUntil{};
  for (bool resumed = false;; resumed = true) {
    if (auto r = readStep(p, resumed, &waitUntil)) return std::move(*r);
    waitForSignal(readChan_, waitUntil);
  }
}

Task<IOResult> receiveStream::AsyncRead(std::span<uint8_t> p) {
  if (!p.empty()) {
    if (size_t n = readQueued(p)) co_return IOResult{n, std::nullopt};
  }
  Time waitUntil{};
  for (bool resumed = false;; resumed = true) {
    if (auto r = readStep(p, resumed, &waitUntil)) co_return std::move(*r);
    // A call that takes values is its own statement, never inside the co_await (g++ 12).
    auto wait = asyncWaitForSignal(readChan_, waitUntil);
    co_await std::move(wait);
  }
}

bool receiveStream::takeCompletion() {
  if (completed_) return false;
  completed_ = true;
  return true;
}

void receiveStream::creditRead(size_t n) {
  // One flow-control update per Read call rather than per segment. After a reset the flow
  // controller's Abandon already credited every unread byte.
  if (n > 0 && !resetRemotely_) flowController_->AddBytesRead(n);
}

void receiveStream::complete(bool abandon) {
  if (abandon) flowController_->Abandon();
  sender_->onStreamCompleted(streamID_);
}

[[gnu::always_inline]] inline void receiveStream::wakeReader() {
  if (readerWaiting_.load(std::memory_order_seq_cst) &&
      readerWaiting_.exchange(false, std::memory_order_seq_cst))
    signalRead();
}

std::optional<IOResult> receiveStream::readStep(std::span<uint8_t> p, bool resumed,
                                                Time* waitUntil) {
  std::unique_lock<platform::concurrency::Mutex> l(mutex_);
  if (!resumed) {
    if (finRead_) return IOResult{0, ErrEOF()};
    if (canceledRead_ || resetRemotely_ || closedForShutdown_) discardQueued();
    if (canceledRead_) return IOResult{0, cancelReadErr_};
    if (resetRemotely_) return IOResult{0, resetRemotelyErr_};
    if (closedForShutdown_) return IOResult{0, closeForShutdownErr_};
    if (p.empty()) return IOResult{};
  }
  // A segment that a lock-free pass began: whether it ends the stream is known only now.
  if (cur_) currentFrameIsLast_ = readOffset_ + (cur_->data.size() - readPosInFrame_) >= finalOffset_;
  // A reader waits only while it has nothing to return, so every pass starts from zero.
  size_t n = 0;
  while (n < p.size()) {
    // A segment read to its end was given back at once, so no current segment means the next.
    if (!cur_) dequeueNextFrame();
    if (resumed) {
      resumed = false;
    } else if (!cur_ && n > 0) {
      creditRead(n);
      return IOResult{n, closeForShutdownErr_};
    }
    if (closedForShutdown_ || canceledRead_ || resetRemotely_) {
      creditRead(n);
      discardQueued();
      if (closedForShutdown_) return IOResult{n, closeForShutdownErr_};
      if (canceledRead_) return IOResult{n, cancelReadErr_};
      return IOResult{n, resetRemotelyErr_};
    }
    if (!IsZero(deadline_) && std::chrono::steady_clock::now() >= deadline_) {
      creditRead(n);
      return IOResult{n, Error::Deadline()};
    }
    if (!cur_ && !currentFrameIsLast_) {
      // Announce the wait, then look once more: a segment queued without the lock in between
      // either shows here or finds the announcement (both sides sequentially consistent).
      readerWaiting_.store(true, std::memory_order_seq_cst);
      if (segments_.front()) {
        readerWaiting_.store(false, std::memory_order_relaxed);
        continue;
      }
      *waitUntil = deadline_;
      return std::nullopt;
    }
    size_t len = cur_ ? cur_->data.size() : 0;
    if (readPosInFrame_ > len) {
      creditRead(n);
      return IOResult{n, Error(fmt::format("BUG: readPosInFrame ({}) > frame.DataLen ({}) in stream.Read",
                                           readPosInFrame_, len))};
    }
    size_t m = std::min(p.size() - n, len - readPosInFrame_);
    // A segment is at most a packet's payload, so copying it under the lock holds off the
    // session's task for less time than releasing and retaking the lock would cost.
    if (m > 0) std::memcpy(p.data() + n, cur_->data.data() + readPosInFrame_, m);
    readPosInFrame_ += m;
    n += m;
    readOffset_ += m;
    if (readPosInFrame_ >= len && currentFrameIsLast_) {
      if (cur_) held_.refund(releaseCurrent());
      finRead_ = true;
      bool report = takeCompletion();
      creditRead(n);
      l.unlock();
      if (report) complete(false);
      return IOResult{n, ErrEOF()};
    }
    if (cur_ && readPosInFrame_ >= len) held_.refund(releaseCurrent());
  }
  creditRead(n);
  return IOResult{n, std::nullopt};
}

void receiveStream::CancelRead(protocol::ApplicationErrorCode code) {
  bool report = false;
  {
    platform::concurrency::ScopedLock l(mutex_);
    if (finRead_ || canceledRead_ || resetRemotely_) return;
    canceledRead_ = true;
    state_.fetch_or(kCanceled, std::memory_order_seq_cst);
    discardQueued();
    cancelReadErr_ =
        Error(fmt::format("Read on stream {} canceled with error code {}", streamID_, code));
    signalRead();
    auto f = std::make_shared<wire::StopSendingFrame>();
    f->StreamID_ = streamID_;
    f->ErrorCode = code;
    sender_->queueControlFrame(f);
    if (finalOffset_ != protocol::MaxByteCount) report = takeCompletion();
  }
  if (report) complete(true);
}

void receiveStream::queueSorted() {
  for (;;) {
    auto [offset, entry] = frameQueue_.Pop();
    if (!entry) return;
    receivedSegment segment;
    segment.data = entry->Data;
    segment.entry = std::move(*entry);
    segments_.push(std::move(segment));
  }
}

Result<void> receiveStream::handleStreamFrame(std::shared_ptr<wire::StreamFrame> frame) {
  ByteCount maxOffset = frame->Offset + frame->DataLen();
  // The common case, without the lock: data that continues the stream where it was received
  // up to, while nothing waits in the sorter and the read was not cancelled. The flow
  // controller checks it first, as for any frame (its calls come from this task only).
  if (!frame->FinBit && !(state_.load(std::memory_order_acquire) & kCanceled) &&
      frameQueue_.TakeInOrder(frame->Offset, frame->DataLen())) {
    if (auto r = flowController_->UpdateHighestReceived(maxOffset, false); !r) {
      // Not queued: the session closes on this error, and the sorter will not be used again.
      return r;
    }
    // Filled where the reader will find it: a segment is too large to build and move per frame.
    receivedSegment& segment = segments_.back();
    ByteCount held = kHeldPerSlot;
    if (packetBuffer* packet = frame->TakePacket(&segment.data)) {
      // The packet reference goes to the reader, the frame object back to this thread's pool.
      segment.packet = packet;
      held += kHeldByPacket;
      wire::PutBack(std::move(frame));
    } else if (frame->Data.size() < wire::MinPacketViewLen) {
      held += copyShort(frame->Data, segment);
      wire::PutBack(std::move(frame));
    } else {
      segment.data = frame->Data;
      held += heldByFrame(*frame);
      segment.frame = std::move(frame);
    }
    // Counted before the reader can free it; queued also when past the bound, so that the
    // queue, not this frame, owns it while the session closes.
    held_.charge(held);
    segments_.publish();
    wakeReader();
    if (heldOver()) [[unlikely]] return heldExceeded();
    return {};
  }
  return handleStreamFrameLocked(std::move(frame));
}

ByteCount receiveStream::copyShort(ByteView data, receivedSegment& segment) {
  // A chunk lives as long as a segment points into it (the reader has not taken them all);
  // once gone, the next starts small again, so a reader that keeps up leaves none behind.
  std::shared_ptr<Bytes> chunk = chunk_.lock();
  ByteCount held = 0;
  if (!chunk || chunk->capacity() - chunk->size() < data.size()) {
    const size_t last = chunk ? chunk->capacity() : kFirstChunk / 2;
    auto* next = new Bytes();
    next->reserve(std::max(data.size(), std::min(kMaxChunk, 2 * last)));
    held = heldByCopy(*next);
    // Its charge goes back when the last segment that points into it is released.
    chunk = std::shared_ptr<Bytes>(next, [h = &held_, held](Bytes* b) {
      h->refund(held);
      delete b;
    });
    chunk_ = chunk;
  }
  // Within the capacity: the bytes already handed to the reader do not move.
  const size_t at = chunk->size();
  chunk->insert(chunk->end(), data.begin(), data.end());
  segment.data = ByteView(chunk->data() + at, data.size());
  segment.entry.copy = std::move(chunk);
  return held;
}

Result<void> receiveStream::handleStreamFrameLocked(std::shared_ptr<wire::StreamFrame> frame) {
  ByteCount maxOffset = frame->Offset + frame->DataLen();
  bool report = false;
  {
    platform::concurrency::ScopedLock l(mutex_);
    if (auto r = flowController_->UpdateHighestReceived(maxOffset, frame->FinBit); !r) return r;
    bool newlyFinal = false;
    if (frame->FinBit) {
      newlyFinal = finalOffset_ == protocol::MaxByteCount;
      finalOffset_ = maxOffset;
      state_.fetch_or(kFinalKnown, std::memory_order_acq_rel);
    }
    if (canceledRead_) {
      // Nobody will read this data; the frame is simply dropped.
      if (newlyFinal) report = takeCompletion();
    } else {
      ByteView data = frame->Payload();
      ByteCount offset = frame->Offset;
      Result<void> r;
      // Each piece is charged with what keeps its bytes, and its release gives exactly that
      // back, whenever and wherever it runs (the sorter's drop, the reader, the stream's end).
      heldBytes* h = &held_;
      if (data.empty()) {
        // A FIN alone: nothing to store.
        wire::PutBack(std::move(frame));
      } else if (data.size() < wire::MinPacketViewLen) {
        // A short piece costs its bytes, not the frame's packet-sized buffer, for as long as it
        // waits for the data before it.
        auto copy = std::make_shared<const Bytes>(data.begin(), data.end());
        wire::PutBack(std::move(frame));
        const ByteCount held = heldByCopy(*copy);
        h->charge(kHeldPerSortedPiece + held);
        // What was charged is worked out again from what is released, which does not change.
        r = frameQueue_.Push(ByteView(*copy), offset, inlineDone([copy, h]() mutable {
          h->refund(kHeldPerSortedPiece + heldByCopy(*copy));
          copy.reset();
        }), held);
      } else if (packetBuffer* packet = frame->TakePacket(&data)) {
        // Only the packet is kept; the frame object goes back to the pool at once.
        wire::PutBack(std::move(frame));
        h->charge(kHeldPerSortedPiece + kHeldByPacket);
        r = frameQueue_.Push(data, offset, inlineDone([packet, h] {
          h->refund(kHeldPerSortedPiece + kHeldByPacket);
          packet->Drop();
        }), kHeldByPacket);
      } else {
        const ByteCount held = heldByFrame(*frame);
        h->charge(kHeldPerSortedPiece + held);
        r = frameQueue_.Push(data, offset, inlineDone([f = std::move(frame), h]() mutable {
          h->refund(kHeldPerSortedPiece + heldByFrame(*f));
          wire::PutBack(std::move(f));
        }), held);
      }
      if (!r) return r;
      if (heldOver()) return heldExceeded();
      queueSorted();
      // Also for a FIN without data: the reader learns that the stream ended.
      if (readerWaiting_.exchange(false, std::memory_order_seq_cst)) signalRead();
    }
  }
  if (report) complete(true);
  return {};
}

Result<void> receiveStream::CloseRemote(ByteCount offset) {
  auto f = std::make_shared<wire::StreamFrame>();
  f->StreamID_ = streamID_;
  f->Offset = offset;
  f->FinBit = true;
  return handleStreamFrame(std::move(f));
}

Result<void> receiveStream::handleResetStreamFrame(const wire::ResetStreamFrame& frame) {
  bool report = false;
  {
    platform::concurrency::ScopedLock l(mutex_);
    if (closedForShutdown_) return {};
    if (auto r = flowController_->UpdateHighestReceived(frame.ByteOffset, true); !r) return r;
    bool newlyFinal = finalOffset_ == protocol::MaxByteCount;
    finalOffset_ = frame.ByteOffset;
    state_.fetch_or(kFinalKnown, std::memory_order_acq_rel);
    if (resetRemotely_) return {};
    resetRemotely_ = true;
    state_.fetch_or(kReset, std::memory_order_seq_cst);
    discardQueued();
    resetRemotelyErr_ = Error::StreamCanceled(
        fmt::format("stream {} was reset with error code {}", streamID_, frame.ErrorCode),
        frame.ErrorCode);
    signalRead();
    // Reads fail from now on, so the stream is done now also when the FIN came first and its
    // data was never read to the end; without this its slot would never be freed.
    if (newlyFinal || (!finRead_ && !canceledRead_)) report = takeCompletion();
  }
  if (report) complete(true);
  return {};
}

void receiveStream::SetReadDeadline(Time t) {
  {
    platform::concurrency::ScopedLock l(mutex_);
    deadline_ = t;
    if (IsZero(t)) {
      state_.fetch_and(~kDeadline, std::memory_order_acq_rel);
    } else {
      state_.fetch_or(kDeadline, std::memory_order_acq_rel);
    }
  }
  signalRead();
}

void receiveStream::closeForShutdown(const Error& err) {
  {
    platform::concurrency::ScopedLock l(mutex_);
    closedForShutdown_ = true;
    state_.fetch_or(kShutdown, std::memory_order_seq_cst);
    closeForShutdownErr_ = err;
    discardQueued();
  }
  signalRead();
}

}  // namespace quic
