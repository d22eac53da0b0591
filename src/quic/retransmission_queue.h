// The frames of lost packets, per encryption level, until the packer sends them again. CRYPTO
// frames of the Initial and Handshake levels are kept apart from their other frames and go
// first. Each list is first in, first out, and a frame that does not fit blocks its list for
// that packet. STREAM frames never come here: streams retransmit their own data.
//
// Threads: no lock; only the session's task uses it (packing, and loss detection telling the
// frames' handler).
#pragma once

#include <deque>
#include <memory>

#include "quic/internal/ackhandler/sent_packet_history.h"
#include "quic/internal/wire/frames.h"

namespace quic {

using protocol::ByteCount;

class retransmissionQueue {
 public:
  explicit retransmissionQueue(protocol::VersionNumber version) : version_(version) {}
  // Its handlers point back at it.
  retransmissionQueue(const retransmissionQueue&) = delete;
  retransmissionQueue& operator=(const retransmissionQueue&) = delete;

  void AddInitial(const wire::FramePtr& f);
  void AddHandshake(const wire::FramePtr& f);
  // A STREAM frame is a programming error (raises platform::Panic).
  void AddAppData(const wire::FramePtr& f);

  bool HasInitialData() const { return !initialCryptoData_.empty() || !initial_.empty(); }
  bool HasHandshakeData() const { return !handshakeCryptoData_.empty() || !handshake_.empty(); }

  // One frame of at most maxLen bytes, or null.
  wire::FramePtr GetInitialFrame(ByteCount maxLen);
  wire::FramePtr GetHandshakeFrame(ByteCount maxLen);
  wire::FramePtr GetAppDataFrame(ByteCount maxLen);

  // The handler that takes a lost frame of `level` back into this queue (an acknowledged one
  // needs nothing more). It lives as long as the queue.
  ackhandler::FrameHandler* LossHandler(protocol::EncryptionLevel level);

 private:
  class levelHandler final : public ackhandler::FrameHandler {
   public:
    levelHandler(retransmissionQueue* q, protocol::EncryptionLevel level) : q_(q), level_(level) {}
    void OnAcked(wire::FramePtr) override {}
    void OnLost(const wire::FramePtr& f) override;

   private:
    retransmissionQueue* q_;
    protocol::EncryptionLevel level_;
  };

  wire::FramePtr popFitting(std::deque<wire::FramePtr>& l, ByteCount maxLen) const;

  std::deque<wire::FramePtr> initial_;
  std::deque<wire::FramePtr> initialCryptoData_;
  std::deque<wire::FramePtr> handshake_;
  std::deque<wire::FramePtr> handshakeCryptoData_;
  std::deque<wire::FramePtr> appData_;
  const protocol::VersionNumber version_;
  levelHandler initialHandler_{this, protocol::EncryptionInitial};
  levelHandler handshakeHandler_{this, protocol::EncryptionHandshake};
  levelHandler appDataHandler_{this, protocol::Encryption1RTT};
};

std::unique_ptr<retransmissionQueue> newRetransmissionQueue(protocol::VersionNumber version);

}  // namespace quic
