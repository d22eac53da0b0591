// The connection trace hook: a Tracer set in the QUIC settings receives one Event for every
// packet a connection sends, receives or declares lost. Nothing in this system sets one; the
// hook is part of the transport's interface. A Tracer shared by several sessions is called
// from each session's thread and must accept concurrent calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frames.h"

namespace quic::quictrace {

enum EventType : uint8_t { PacketSent = 1, PacketReceived = 2, PacketLost = 3 };

struct TransportState {
  Duration MinRTT{0}, SmoothedRTT{0}, LatestRTT{0};
  protocol::ByteCount BytesInFlight = 0, CongestionWindow = 0;
  bool InSlowStart = false, InRecovery = false;
};

struct Event {
  Time Time_{};
  EventType EventType_ = PacketSent;
  std::shared_ptr<TransportState> TransportState_;
  protocol::EncryptionLevel EncryptionLevel = protocol::EncryptionUnspecified;
  protocol::PacketNumber PacketNumber = 0;
  protocol::ByteCount PacketSize = 0;
  std::vector<wire::FramePtr> Frames;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::map<std::string, Bytes> GetAllTraces() = 0;
  virtual void Trace(const protocol::ConnectionID& id, const Event& e) = 0;
};

}  // namespace quic::quictrace
