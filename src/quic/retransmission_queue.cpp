#include "quic/retransmission_queue.h"

#include "platform/error.h"

namespace quic {

std::unique_ptr<retransmissionQueue> newRetransmissionQueue(protocol::VersionNumber version) {
  return std::make_unique<retransmissionQueue>(version);
}

void retransmissionQueue::AddInitial(const wire::FramePtr& f) {
  if (f->Kind() == wire::FrameKind::Crypto) {
    initialCryptoData_.push_back(f);
  } else {
    initial_.push_back(f);
  }
}

void retransmissionQueue::AddHandshake(const wire::FramePtr& f) {
  if (f->Kind() == wire::FrameKind::Crypto) {
    handshakeCryptoData_.push_back(f);
  } else {
    handshake_.push_back(f);
  }
}

void retransmissionQueue::AddAppData(const wire::FramePtr& f) {
  if (f->Kind() == wire::FrameKind::Stream) {
    throw platform::Panic("STREAM frames are handled with their respective streams.");
  }
  appData_.push_back(f);
}

ackhandler::FrameHandler* retransmissionQueue::LossHandler(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial: return &initialHandler_;
    case protocol::EncryptionHandshake: return &handshakeHandler_;
    default: return &appDataHandler_;
  }
}

void retransmissionQueue::levelHandler::OnLost(const wire::FramePtr& f) {
  switch (level_) {
    case protocol::EncryptionInitial: q_->AddInitial(f); break;
    case protocol::EncryptionHandshake: q_->AddHandshake(f); break;
    default: q_->AddAppData(f); break;
  }
}

wire::FramePtr retransmissionQueue::popFitting(std::deque<wire::FramePtr>& l,
                                               ByteCount maxLen) const {
  if (l.empty() || l.front()->Length(version_) > maxLen) return nullptr;
  wire::FramePtr f = std::move(l.front());
  l.pop_front();
  return f;
}

wire::FramePtr retransmissionQueue::GetInitialFrame(ByteCount maxLen) {
  if (auto f = popFitting(initialCryptoData_, maxLen)) return f;
  return popFitting(initial_, maxLen);
}

wire::FramePtr retransmissionQueue::GetHandshakeFrame(ByteCount maxLen) {
  if (auto f = popFitting(handshakeCryptoData_, maxLen)) return f;
  return popFitting(handshake_, maxLen);
}

wire::FramePtr retransmissionQueue::GetAppDataFrame(ByteCount maxLen) {
  return popFitting(appData_, maxLen);
}

}  // namespace quic
