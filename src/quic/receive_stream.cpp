#include "quic/receive_stream.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace quic {

receiveStream::receiveStream(StreamID id, std::shared_ptr<streamSender> sender,
                             std::shared_ptr<flowcontrol::StreamFlowController> fc,
                             protocol::VersionNumber version)
    : streamID_(id), sender_(std::move(sender)), flowController_(std::move(fc)), version_(version) {}

receiveStream::~receiveStream() {
  if (currentFrame_ && currentFrame_->DoneCb) currentFrame_->DoneCb();
}

std::shared_ptr<receiveStream> newReceiveStream(
    StreamID id, std::shared_ptr<streamSender> sender,
    std::shared_ptr<flowcontrol::StreamFlowController> fc, protocol::VersionNumber version) {
  return std::make_shared<receiveStream>(id, std::move(sender), std::move(fc), version);
}

IOResult receiveStream::Read(std::span<uint8_t> p) {
  Time waitUntil{};
  for (bool resumed = false;; resumed = true) {
    if (auto r = readStep(p, resumed, &waitUntil)) return std::move(*r);
    waitForSignal(readChan_, waitUntil);
  }
}

Task<IOResult> receiveStream::AsyncRead(std::span<uint8_t> p) {
  Time waitUntil{};
  for (bool resumed = false;; resumed = true) {
    if (auto r = readStep(p, resumed, &waitUntil)) co_return std::move(*r);
    // A call that takes values is its own statement, never inside the co_await (g++ 12).
    auto wait = asyncWaitForSignal(readChan_, waitUntil);
    co_await std::move(wait);
  }
}

void receiveStream::dequeueNextFrame() {
  if (currentFrame_ && currentFrame_->DoneCb) currentFrame_->DoneCb();
  auto [offset, entry] = frameQueue_.Pop();
  currentFrame_ = std::move(entry);
  ByteCount len = currentFrame_ ? currentFrame_->Data.size() : 0;
  currentFrameIsLast_ = offset + len >= finalOffset_;
  readPosInFrame_ = 0;
}

bool receiveStream::takeCompletion() {
  if (completed_) return false;
  completed_ = true;
  return true;
}

void receiveStream::creditRead(size_t n) {
  // One flow-control update per Read call rather than per piece. After a reset the flow
  // controller's Abandon already credited every unread byte.
  if (n > 0 && !resetRemotely_) flowController_->AddBytesRead(n);
}

void receiveStream::complete(bool abandon) {
  if (abandon) flowController_->Abandon();
  sender_->onStreamCompleted(streamID_);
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
  // A reader waits only while it has nothing to return, so every pass starts from zero.
  size_t n = 0;
  while (n < p.size()) {
    if (resumed) {
      if (!currentFrame_) dequeueNextFrame();
      resumed = false;
    } else {
      if (!currentFrame_ || readPosInFrame_ >= currentFrame_->Data.size()) dequeueNextFrame();
      if (!currentFrame_ && n > 0) {
        creditRead(n);
        return IOResult{n, closeForShutdownErr_};
      }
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
    if (!currentFrame_ && !currentFrameIsLast_) {
      *waitUntil = deadline_;
      readerWaiting_ = true;
      return std::nullopt;
    }
    size_t len = currentFrame_ ? currentFrame_->Data.size() : 0;
    if (readPosInFrame_ > len) {
      creditRead(n);
      return IOResult{n, Error(fmt::format("BUG: readPosInFrame ({}) > frame.DataLen ({}) in stream.Read",
                                           readPosInFrame_, len))};
    }
    size_t m = std::min(p.size() - n, len - readPosInFrame_);
    // A piece is at most a packet's payload, so copying it under the lock holds off the
    // session's task for less time than releasing and retaking the lock would cost.
    if (m > 0) std::memcpy(p.data() + n, currentFrame_->Data.data() + readPosInFrame_, m);
    readPosInFrame_ += m;
    n += m;
    readOffset_ += m;
    if (readPosInFrame_ >= len && currentFrameIsLast_) {
      finRead_ = true;
      bool report = takeCompletion();
      creditRead(n);
      l.unlock();
      if (report) complete(false);
      return IOResult{n, ErrEOF()};
    }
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

Result<void> receiveStream::handleStreamFrame(std::shared_ptr<wire::StreamFrame> frame) {
  ByteCount maxOffset = frame->Offset + frame->DataLen();
  bool report = false;
  {
    platform::concurrency::ScopedLock l(mutex_);
    if (auto r = flowController_->UpdateHighestReceived(maxOffset, frame->FinBit); !r) return r;
    bool newlyFinal = false;
    if (frame->FinBit) {
      newlyFinal = finalOffset_ == protocol::MaxByteCount;
      finalOffset_ = maxOffset;
    }
    if (canceledRead_) {
      // Nobody will read this data; the frame is simply dropped.
      if (newlyFinal) report = takeCompletion();
    } else {
      ByteView data(frame->Data);
      ByteCount offset = frame->Offset;
      auto r = frameQueue_.Push(data, offset, [f = std::move(frame)]() mutable {
        wire::PutBack(std::move(f));
      });
      if (!r) return r;
      if (readerWaiting_) {
        readerWaiting_ = false;
        signalRead();
      }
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
    if (resetRemotely_) return {};
    resetRemotely_ = true;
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
  }
  signalRead();
}

void receiveStream::closeForShutdown(const Error& err) {
  {
    platform::concurrency::ScopedLock l(mutex_);
    closedForShutdown_ = true;
    closeForShutdownErr_ = err;
  }
  signalRead();
}

}  // namespace quic
