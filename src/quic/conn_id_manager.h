// The peer's connection IDs for one session: those it issues are queued by sequence number;
// outgoing packets carry the one in use, which changes as soon as the peer issued a first new
// one and then every 5000 to 14999 packets while two or more are queued. Old ones are retired
// with RETIRE_CONNECTION_ID frames, and only the reset token of the ID in use is registered
// with the packet handler map.
//
// Threads: only the owning session uses it; no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>

#include "quic/packet_handler_map.h"

namespace quic {

struct NewConnectionID {
  uint64_t SequenceNumber = 0;
  ConnectionID ConnectionID_;
  StatelessResetToken StatelessResetToken_{};
};

class connIDManager {
 public:
  connIDManager(ConnectionID initialDestConnID,
                std::function<void(const StatelessResetToken&)> addStatelessResetToken,
                std::function<void(const StatelessResetToken&)> removeStatelessResetToken,
                std::function<void(const StatelessResetToken&)> retireStatelessResetToken,
                std::function<void(wire::FramePtr)> queueControlFrame);

  // A received NEW_CONNECTION_ID; conflicting data for a queued sequence number fails.
  Result<void> Add(const wire::NewConnectionIDFrame& f);
  // The destination ID for the next packet.
  ConnectionID Get();
  void SentPacket() { packetsSinceLastChange_++; }
  // Client, during the handshake only (raises platform::Panic otherwise).
  void ChangeInitialConnID(ConnectionID newConnID);
  void SetStatelessResetToken(const StatelessResetToken& token);
  void Close();

  uint64_t packetsPerConnectionID() const { return packetsPerConnectionID_; }

 private:
  Result<void> add(const wire::NewConnectionIDFrame& f);
  void updateConnectionID();
  void queueRetire(uint64_t seq);

  std::deque<NewConnectionID> queue_;  // ascending sequence numbers
  uint64_t activeSequenceNumber_ = 0;
  uint64_t highestRetired_ = 0;
  ConnectionID activeConnectionID_;
  std::optional<StatelessResetToken> activeStatelessResetToken_;
  uint64_t packetsSinceLastChange_ = 0;
  std::mt19937_64 rand_;
  uint64_t packetsPerConnectionID_ = 0;
  std::function<void(const StatelessResetToken&)> addStatelessResetToken_;
  std::function<void(const StatelessResetToken&)> removeStatelessResetToken_;
  std::function<void(const StatelessResetToken&)> retireStatelessResetToken_;
  std::function<void(wire::FramePtr)> queueControlFrame_;
};

std::unique_ptr<connIDManager> newConnIDManager(
    ConnectionID initialDestConnID,
    std::function<void(const StatelessResetToken&)> addStatelessResetToken,
    std::function<void(const StatelessResetToken&)> removeStatelessResetToken,
    std::function<void(const StatelessResetToken&)> retireStatelessResetToken,
    std::function<void(wire::FramePtr)> queueControlFrame);

}  // namespace quic
