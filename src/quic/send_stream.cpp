#include "quic/send_stream.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quic {

using platform::concurrency::WordLock;

sendStream::sendStream(StreamID id, std::shared_ptr<streamSender> sender,
                       std::shared_ptr<flowcontrol::streamFlowController> fc,
                       protocol::VersionNumber version)
    : streamID_(id), sender_(std::move(sender)), flowController_(std::move(fc)), version_(version) {
  std::tie(ctx_, ctxCancel_) = platform::concurrency::WithCancel(platform::concurrency::Background());
}

sendStream::~sendStream() {
  ctxCancel_();
  for (auto& f : retransmissionQueue_) wire::PutBack(std::move(f));
}

std::shared_ptr<sendStream> newSendStream(StreamID id, std::shared_ptr<streamSender> sender,
                                          std::shared_ptr<flowcontrol::streamFlowController> fc,
                                          protocol::VersionNumber version) {
  return std::make_shared<sendStream>(id, std::move(sender), std::move(fc), version);
}

IOResult sendStream::Write(ByteView p) {
  Time waitUntil{};
  for (bool resumed = false;; resumed = true) {
    if (auto r = writeStep(p, resumed, &waitUntil)) return std::move(*r);
    if (!resumed) sender_->onHasStreamData(streamID_);
    waitForSignal(writeChan_, waitUntil);
  }
}

Task<IOResult> sendStream::AsyncWrite(ByteView p) {
  Time waitUntil{};
  for (bool resumed = false;; resumed = true) {
    if (auto r = writeStep(p, resumed, &waitUntil)) co_return std::move(*r);
    if (!resumed) sender_->onHasStreamData(streamID_);
    // A call that takes values is its own statement, never inside the co_await (g++ 12).
    auto wait = asyncWaitForSignal(writeChan_, waitUntil);
    co_await std::move(wait);
  }
}

std::optional<IOResult> sendStream::writeStep(ByteView p, bool resumed, Time* waitUntil) {
  WordLock l(mutex_);
  if (!resumed) {
    if (finishedWriting_) {
      return IOResult{0, Error(fmt::format("write on closed stream {}", streamID_))};
    }
    if (canceledWrite_) return IOResult{0, cancelWriteErr_};
    if (closeForShutdownErr_) return IOResult{0, closeForShutdownErr_};
    if (!IsZero(deadline_) && std::chrono::steady_clock::now() >= deadline_) {
      return IOResult{0, Error::Deadline()};
    }
    if (p.empty()) return IOResult{};
    dataForWriting_ = p;
  }
  size_t count = p.size() - dataForWriting_.size();
  if (!IsZero(deadline_) && std::chrono::steady_clock::now() >= deadline_) {
    dataForWriting_ = {};
    return IOResult{count, Error::Deadline()};
  }
  if (!dataForWriting_.empty() && !canceledWrite_ && !closedForShutdown_) {
    *waitUntil = deadline_;
    return std::nullopt;
  }
  // The caller's buffer is never read once Write returned.
  dataForWriting_ = {};
  if (closeForShutdownErr_) return IOResult{count, closeForShutdownErr_};
  if (cancelWriteErr_) return IOResult{count, cancelWriteErr_};
  return IOResult{count, std::nullopt};
}

Result<void> sendStream::Close() {
  {
    WordLock l(mutex_);
    if (canceledWrite_) return Fail(fmt::format("Close called for canceled stream {}", streamID_));
    ctxCancel_();
    finishedWriting_ = true;
  }
  sender_->onHasStreamData(streamID_);
  return {};
}

void sendStream::CancelWrite(protocol::ApplicationErrorCode code) {
  cancelWriteImpl(code, Error(fmt::format("Write on stream {} canceled with error code {}",
                                          streamID_, code)));
}

void sendStream::cancelWriteImpl(protocol::ApplicationErrorCode code, Error err) {
  bool newlyCompleted;
  ByteCount finalSize;
  {
    WordLock l(mutex_);
    if (canceledWrite_) return;
    ctxCancel_();
    canceledWrite_ = true;
    mayComplete_.store(true, std::memory_order_seq_cst);
    cancelWriteErr_ = std::move(err);
    newlyCompleted = isNewlyCompleted();
    finalSize = writeOffset_;
  }
  signalWrite();
  auto f = std::make_shared<wire::ResetStreamFrame>();
  f->StreamID_ = streamID_;
  f->ErrorCode = code;
  f->ByteOffset = finalSize;
  sender_->queueControlFrame(f);
  if (newlyCompleted) sender_->onStreamCompleted(streamID_);
}

void sendStream::handleStopSendingFrame(const wire::StopSendingFrame& f) {
  cancelWriteImpl(f.ErrorCode,
                  Error::StreamCanceled(fmt::format("stream {} was reset with error code {}",
                                                    streamID_, f.ErrorCode),
                                        f.ErrorCode));
}

void sendStream::handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f) {
  bool writing;
  {
    WordLock l(mutex_);
    writing = !dataForWriting_.empty();
  }
  flowController_->UpdateSendWindow(f.ByteOffset);
  if (writing) sender_->onHasStreamData(streamID_);
}

void sendStream::SetWriteDeadline(Time t) {
  {
    WordLock l(mutex_);
    deadline_ = t;
  }
  signalWrite();
}

void sendStream::closeForShutdown(const Error& err) {
  {
    WordLock l(mutex_);
    ctxCancel_();
    closedForShutdown_ = true;
    closeForShutdownErr_ = err;
  }
  signalWrite();
}

bool sendStream::hasData() {
  WordLock l(mutex_);
  return !dataForWriting_.empty();
}

std::pair<std::shared_ptr<wire::StreamFrame>, bool> sendStream::maybeGetRetransmission(
    ByteCount maxBytes) {
  auto& head = retransmissionQueue_.front();
  auto [split, needsSplit] = head->MaybeSplitOffFrame(maxBytes, version_);
  if (needsSplit) return {std::move(split), true};
  auto f = std::move(head);
  retransmissionQueue_.pop_front();
  return {std::move(f), !retransmissionQueue_.empty()};
}

[[gnu::always_inline]] inline void sendStream::getDataForWriting(wire::StreamFrame& f,
                                                                ByteCount maxBytes,
                                                                bool& wakeWriter) {
  if (dataForWriting_.empty()) {
    f.FinBit = finishedWriting_ && !finSent_;
    return;
  }
  maxBytes = std::min(maxBytes, flowController_->SendWindowSize());
  if (maxBytes == 0) return;
  if (dataForWriting_.size() > maxBytes) {
    f.Data.assign(dataForWriting_.begin(), dataForWriting_.begin() + static_cast<ptrdiff_t>(maxBytes));
    dataForWriting_ = dataForWriting_.subspan(maxBytes);
  } else {
    f.Data.assign(dataForWriting_.begin(), dataForWriting_.end());
    dataForWriting_ = {};
    // Woken once the lock is let go (popStreamFrame): a writer woken now would find it held.
    wakeWriter = true;
  }
  writeOffset_ += f.Data.size();
  flowController_->AddBytesSent(f.Data.size());
  f.FinBit = finishedWriting_ && dataForWriting_.empty() && !finSent_;
}

[[gnu::always_inline]] inline bool sendStream::popNewStreamFrame(wire::StreamFrame& f,
                                                                ByteCount maxBytes,
                                                                bool& wakeWriter) {
  if (canceledWrite_ || closedForShutdown_) return false;
  ByteCount maxDataLen = f.MaxDataLen(maxBytes, version_);
  if (maxDataLen == 0) return !dataForWriting_.empty();
  getDataForWriting(f, maxDataLen, wakeWriter);
  if (f.Data.empty() && !f.FinBit) {
    if (dataForWriting_.empty()) return false;
    if (auto [blocked, limit] = flowController_->IsNewlyBlocked(); blocked) {
      auto b = std::make_shared<wire::StreamDataBlockedFrame>();
      b->StreamID_ = streamID_;
      b->DataLimit = limit;
      sender_->queueControlFrame(b);
      return false;
    }
    return true;
  }
  if (f.FinBit) {
    finSent_ = true;
    mayComplete_.store(true, std::memory_order_seq_cst);
  }
  return !dataForWriting_.empty();
}

// The three steps of a pop are one function once compiled: a pop is made per packet.
[[gnu::always_inline]] inline std::pair<std::shared_ptr<wire::StreamFrame>, bool>
sendStream::popNewOrRetransmittedStreamFrame(ByteCount maxBytes, bool& wakeWriter) {
  if (!retransmissionQueue_.empty()) {
    auto [f, more] = maybeGetRetransmission(maxBytes);
    if (f || more) return {std::move(f), true};
  }
  auto f = wire::GetStreamFrame();
  f->FinBit = false;
  f->StreamID_ = streamID_;
  f->Offset = writeOffset_;
  f->DataLenPresent = true;
  f->Data.clear();
  bool more = popNewStreamFrame(*f, maxBytes, wakeWriter);
  if (f->Data.empty() && !f->FinBit) {
    wire::PutBack(std::move(f));
    return {nullptr, more};
  }
  return {std::move(f), more};
}

std::pair<std::optional<ackhandler::Frame>, bool> sendStream::popStreamFrame(ByteCount maxBytes) {
  std::shared_ptr<wire::StreamFrame> f;
  bool more, wake = false;
  {
    WordLock l(mutex_);
    std::tie(f, more) = popNewOrRetransmittedStreamFrame(maxBytes, wake);
    if (f) numOutstandingFrames_.fetch_add(1, std::memory_order_relaxed);
  }
  // The writer's buffer was taken to its end: it returns from Write.
  if (wake) [[unlikely]] signalWrite();
  if (!f) return {std::nullopt, more};
  // The frame names this stream without holding it: see the class comment for who does.
  return {ackhandler::Frame{std::move(f), this}, more};
}

namespace {
[[noreturn]] void negativeOutstanding() {
  std::fputs("panic: numOutStandingFrames negative\n", stderr);
  std::abort();
}
}  // namespace

void sendStream::OnAcked(wire::FramePtr f) {
  wire::PutBack(std::static_pointer_cast<wire::StreamFrame>(std::move(f)));
  int64_t left = numOutstandingFrames_.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if (left < 0) negativeOutstanding();
  // With frames still in flight, or before the FIN or the reset, the stream cannot be complete.
  if (left > 0 || !mayComplete_.load(std::memory_order_seq_cst)) return;
  bool newlyCompleted;
  {
    WordLock l(mutex_);
    newlyCompleted = isNewlyCompleted();
  }
  if (newlyCompleted) sender_->onStreamCompleted(streamID_);
}

void sendStream::OnLost(const wire::FramePtr& f) {
  auto sf = std::static_pointer_cast<wire::StreamFrame>(f);
  sf->DataLenPresent = true;
  {
    WordLock l(mutex_);
    retransmissionQueue_.push_back(std::move(sf));
    if (numOutstandingFrames_.fetch_sub(1, std::memory_order_seq_cst) - 1 < 0) negativeOutstanding();
  }
  sender_->onHasStreamData(streamID_);
}

bool sendStream::isNewlyCompleted() {
  if (completed_) return false;
  if ((finSent_ || canceledWrite_) && numOutstandingFrames_ == 0 && retransmissionQueue_.empty()) {
    completed_ = true;
    return true;
  }
  return false;
}

}  // namespace quic
