#include "quic/stream.h"

namespace quic {

// What each half reports to: control frames and data signals go straight to the connection;
// completion goes to the stream, which tells the connection once both halves are done. It
// holds the stream weakly: the stream holds its halves, and they hold this.
class stream::uniStreamSender final : public streamSender {
 public:
  uniStreamSender(std::shared_ptr<streamSender> conn, std::weak_ptr<stream> s, bool sendHalf)
      : conn_(std::move(conn)), stream_(std::move(s)), sendHalf_(sendHalf) {}
  void queueControlFrame(wire::FramePtr f) override { conn_->queueControlFrame(std::move(f)); }
  void onHasStreamData(StreamID id) override { conn_->onHasStreamData(id); }
  void onStreamCompleted(StreamID) override {
    if (auto s = stream_.lock()) s->halfCompleted(sendHalf_);
  }

 private:
  std::shared_ptr<streamSender> conn_;
  std::weak_ptr<stream> stream_;
  bool sendHalf_;
};

void stream::halfCompleted(bool sendHalf) {
  platform::concurrency::ScopedLock l(completedMutex_);
  (sendHalf ? sendStreamCompleted_ : receiveStreamCompleted_) = true;
  if (sendStreamCompleted_ && receiveStreamCompleted_) sender_->onStreamCompleted(StreamID_());
}

std::shared_ptr<stream> newStream(StreamID id, std::shared_ptr<streamSender> sender,
                                  std::shared_ptr<flowcontrol::streamFlowController> fc,
                                  protocol::VersionNumber version) {
  auto s = std::shared_ptr<stream>(new stream());
  s->sender_ = sender;
  s->version_ = version;
  auto sendSender = std::make_shared<stream::uniStreamSender>(sender, s, true);
  s->sendStream_ = newSendStream(id, sendSender, fc, version);
  auto receiveSender = std::make_shared<stream::uniStreamSender>(sender, s, false);
  s->receiveStream_ = newReceiveStream(id, receiveSender, fc, version);
  return s;
}

}  // namespace quic
