// The frames of lost packets, per encryption level, until the packer sends them again. CRYPTO
// frames of the Initial and Handshake levels are kept apart from their other frames and go
// first. Each list is first in, first out, and a frame that does not fit blocks its list for
// that packet. STREAM frames never come here: streams retransmit their own data.
//
// Threads: no lock; only the session's task uses it (packing, and loss detection calling the
// frames' OnLost).
#pragma once

#include <deque>
#include <memory>

#include "quic/internal/wire/frames.h"

namespace quic {

using protocol::ByteCount;

class retransmissionQueue {
 public:
  explicit retransmissionQueue(protocol::VersionNumber version) : version_(version) {}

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

 private:
  wire::FramePtr popFitting(std::deque<wire::FramePtr>& l, ByteCount maxLen) const;

  std::deque<wire::FramePtr> initial_;
  std::deque<wire::FramePtr> initialCryptoData_;
  std::deque<wire::FramePtr> handshake_;
  std::deque<wire::FramePtr> handshakeCryptoData_;
  std::deque<wire::FramePtr> appData_;
  const protocol::VersionNumber version_;
};

std::unique_ptr<retransmissionQueue> newRetransmissionQueue(protocol::VersionNumber version);

}  // namespace quic
