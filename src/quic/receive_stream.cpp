#include "quic/receive_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quic {

receiveStream::receiveStream(StreamID id, std::shared_ptr<streamSender> sender,
                             std::shared_ptr<flowcontrol::streamFlowController> fc,
                             protocol::VersionNumber version)
    : streamID_(id), sender_(std::move(sender)), flowController_(std::move(fc)), version_(version) {}

receiveStream::~receiveStream() = default;  // segments_ releases whatever is still queued

std::shared_ptr<receiveStream> newReceiveStream(
    StreamID id, std::shared_ptr<streamSender> sender,
    std::shared_ptr<flowcontrol::streamFlowController> fc, protocol::VersionNumber version) {
  return std::make_shared<receiveStream>(id, std::move(sender), std::move(fc), version);
}

[[gnu::always_inline]] inline void receiveStream::releaseCurrent() {
  cur_->release();
  segments_.pop();
  cur_ = nullptr;
}

void receiveStream::dequeueNextFrame() {
  cur_ = segments_.front();
  readPosInFrame_ = 0;
  ByteCount len = cur_ ? cur_->data.size() : 0;
  currentFrameIsLast_ = readOffset_ + len >= finalOffset_;
}

[[gnu::always_inline]] inline size_t receiveStream::takeQueued(std::span<uint8_t> p) {
  size_t n = 0;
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
    if (readPosInFrame_ == cur_->data.size()) releaseCurrent();
  }
  readOffset_ += n;
  return n;
}

[[gnu::always_inline]] inline size_t receiveStream::readQueued(std::span<uint8_t> p) {
  if (state_.load(std::memory_order_acquire) != 0) return 0;
  size_t n = takeQueued(p);
  // A reset or cancel may have abandoned the stream meanwhile: the flow controller then keeps
  // this credit from the connection, which the abandon already gave these bytes.
  if (n > 0) flowController_->AddBytesRead(n);
  return n;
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
    if (closedForShutdown_) {
      creditRead(n);
      return IOResult{n, closeForShutdownErr_};
    }
    if (canceledRead_) {
      creditRead(n);
      return IOResult{n, cancelReadErr_};
    }
    if (resetRemotely_) {
      creditRead(n);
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
      if (cur_) releaseCurrent();
      finRead_ = true;
      bool report = takeCompletion();
      creditRead(n);
      l.unlock();
      if (report) complete(false);
      return IOResult{n, ErrEOF()};
    }
    if (cur_ && readPosInFrame_ >= len) releaseCurrent();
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
    state_.fetch_or(kCanceled, std::memory_order_acq_rel);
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
    if (packetBuffer* packet = frame->TakePacket(&segment.data)) {
      // The packet reference goes to the reader, the frame object back to this thread's pool.
      segment.packet = packet;
      wire::PutBack(std::move(frame));
    } else if (frame->Data.size() < wire::MinPacketViewLen) {
      copyShort(frame->Data, segment);
      wire::PutBack(std::move(frame));
    } else {
      segment.data = frame->Data;
      segment.frame = std::move(frame);
    }
    segments_.publish();
    wakeReader();
    return {};
  }
  return handleStreamFrameLocked(std::move(frame));
}

void receiveStream::copyShort(ByteView data, receivedSegment& segment) {
  // No segment points into the chunk any more (the reader has taken them all, and only this
  // task makes new ones): it goes, and the next starts small again, so a reader that keeps up
  // leaves at most one small chunk behind.
  if (chunk_ && chunk_.use_count() == 1) chunk_.reset();
  if (!chunk_ || chunk_->capacity() - chunk_->size() < data.size()) {
    const size_t last = chunk_ ? chunk_->capacity() : kFirstChunk / 2;
    auto next = std::make_shared<Bytes>();
    next->reserve(std::max(data.size(), std::min(kMaxChunk, 2 * last)));
    chunk_ = std::move(next);
  }
  // Within the capacity: the bytes already handed to the reader do not move.
  const size_t at = chunk_->size();
  chunk_->insert(chunk_->end(), data.begin(), data.end());
  segment.data = ByteView(chunk_->data() + at, data.size());
  segment.entry.copy = chunk_;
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
      if (!data.empty() && data.size() < wire::MinPacketViewLen) {
        // A short piece costs its bytes, not the frame's packet-sized buffer, for as long as it
        // waits for the data before it.
        const ByteCount charge = data.size() + kPieceCharge;
        auto copy = std::make_shared<const Bytes>(data.begin(), data.end());
        wire::PutBack(std::move(frame));
        sortedCharge_.fetch_add(charge, std::memory_order_relaxed);
        r = frameQueue_.Push(ByteView(*copy), offset, [copy, charge, held = &sortedCharge_]() mutable {
          held->fetch_sub(charge, std::memory_order_relaxed);
          copy.reset();
        });
      } else {
        const ByteCount charge = std::max<ByteCount>(data.size(), wire::MaxReceivePacketSize) + kPieceCharge;
        sortedCharge_.fetch_add(charge, std::memory_order_relaxed);
        r = frameQueue_.Push(data, offset, [f = std::move(frame), charge, held = &sortedCharge_]() mutable {
          held->fetch_sub(charge, std::memory_order_relaxed);
          wire::PutBack(std::move(f));
        });
      }
      if (!r) return r;
      if (sortedCharge_.load(std::memory_order_relaxed) >
          kSortedChargeWindows * flowController_->MaxReceiveWindow()) {
        return Fail(qerr::Error(qerr::FlowControlError,
                                fmt::format("stream {}: too much data waiting in small pieces for the data before it",
                                            streamID_)));
      }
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
    state_.fetch_or(kReset, std::memory_order_acq_rel);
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
    state_.fetch_or(kShutdown, std::memory_order_acq_rel);
    closeForShutdownErr_ = err;
  }
  signalRead();
}

}  // namespace quic
