// A bidirectional QUIC stream: one receive half and one send half under one stream ID, sharing
// one stream flow controller. The connection hears of its completion once, when both halves
// are done. Close ends only the write direction.
#pragma once

#include "quic/receive_stream.h"
#include "quic/send_stream.h"

namespace quic {

class Stream : public virtual ReceiveStream, public virtual SendStream {
 public:
  // One ID for both halves.
  StreamID StreamID_() const override = 0;
  // Sets the read and then the write deadline.
  virtual void SetDeadline(Time t) = 0;
};

class streamI : public virtual Stream, public virtual receiveStreamI, public virtual sendStreamI {
 public:
  // Shuts both halves down.
  void closeForShutdown(const Error& err) override = 0;
};

class stream final : public streamI, public std::enable_shared_from_this<stream> {
 public:
  StreamID StreamID_() const override { return sendStream_->StreamID_(); }
  IOResult Read(std::span<uint8_t> p) override { return receiveStream_->Read(p); }
  Task<IOResult> AsyncRead(std::span<uint8_t> p) override { return receiveStream_->AsyncRead(p); }
  void CancelRead(protocol::ApplicationErrorCode c) override { receiveStream_->CancelRead(c); }
  void SetReadDeadline(Time t) override { receiveStream_->SetReadDeadline(t); }
  IOResult Write(ByteView p) override { return sendStream_->Write(p); }
  Task<IOResult> AsyncWrite(ByteView p) override { return sendStream_->AsyncWrite(p); }
  Result<void> Close() override { return sendStream_->Close(); }
  void CancelWrite(protocol::ApplicationErrorCode c) override { sendStream_->CancelWrite(c); }
  platform::concurrency::Context Context() const override { return sendStream_->Context(); }
  void SetWriteDeadline(Time t) override { sendStream_->SetWriteDeadline(t); }
  void SetDeadline(Time t) override {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  void closeForShutdown(const Error& err) override {
    sendStream_->closeForShutdown(err);
    receiveStream_->closeForShutdown(err);
  }
  ByteCount getWindowUpdate() override { return receiveStream_->getWindowUpdate(); }
  Result<void> handleResetStreamFrame(const wire::ResetStreamFrame& f) override {
    return receiveStream_->handleResetStreamFrame(f);
  }
  Result<void> handleStreamFrame(std::shared_ptr<wire::StreamFrame> f) override {
    return receiveStream_->handleStreamFrame(std::move(f));
  }
  void handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f) override {
    sendStream_->handleMaxStreamDataFrame(f);
  }
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override {
    sendStream_->handleStopSendingFrame(f);
  }
  bool hasData() override { return sendStream_->hasData(); }
  std::pair<std::optional<ackhandler::Frame>, bool> popStreamFrame(ByteCount maxBytes) override {
    return sendStream_->popStreamFrame(maxBytes);
  }

 private:
  friend std::shared_ptr<stream> newStream(StreamID, std::shared_ptr<streamSender>,
                                           std::shared_ptr<flowcontrol::streamFlowController>,
                                           protocol::VersionNumber);
  class uniStreamSender;
  void halfCompleted(bool sendHalf);

  std::shared_ptr<receiveStream> receiveStream_;
  std::shared_ptr<sendStream> sendStream_;
  platform::concurrency::Mutex completedMutex_;
  std::shared_ptr<streamSender> sender_;
  bool receiveStreamCompleted_ GUARDED_BY(completedMutex_) = false;
  bool sendStreamCompleted_ GUARDED_BY(completedMutex_) = false;
  protocol::VersionNumber version_ = 0;
};

std::shared_ptr<stream> newStream(StreamID id, std::shared_ptr<streamSender> sender,
                                  std::shared_ptr<flowcontrol::streamFlowController> fc,
                                  protocol::VersionNumber version);

}  // namespace quic
