// The receiving half of acknowledgement: per packet-number space, the received ranges, when an
// ACK is due (at once, after the delay timer, or not yet) and the ACK frame itself. Runs on the
// session's thread; no lock.
#pragma once

#include <list>
#include <memory>

#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {

using namespace quic::protocol;  // NOLINT

struct PacketInterval {
  PacketNumber Start, End;
  bool operator==(const PacketInterval&) const = default;
};

// Received packet numbers as ascending, disjoint, non-adjacent ranges (at most 500).
class receivedPacketHistory {
 public:
  // False when the number was below the deletion threshold (nothing recorded).
  bool ReceivedPacket(PacketNumber p);
  void DeleteBelow(PacketNumber p);
  std::vector<wire::AckRange> GetAckRanges() const;
  wire::AckRange GetHighestAckRange() const;
  const std::list<PacketInterval>& ranges() const { return ranges_; }

 private:
  std::list<PacketInterval> ranges_;
  PacketNumber deletedBelow_ = 0;
};

class receivedPacketTracker {
 public:
  receivedPacketTracker(const congestion::RTTStats* rtt, std::shared_ptr<utils::Logger> logger)
      : rttStats_(rtt), logger_(std::move(logger)) {}
  void ReceivedPacket(PacketNumber pn, Time rcvTime, bool ackEliciting);
  void IgnoreBelow(PacketNumber p);
  // The ACK due at `now`, or null.
  std::shared_ptr<wire::AckFrame> GetAckFrame(Time now);
  Time GetAlarmTimeout() const { return ackAlarm_; }
  bool ackQueued() const { return ackQueued_; }
  const receivedPacketHistory& history() const { return packetHistory_; }

 private:
  bool isMissing(PacketNumber p) const;
  bool hasNewMissingPackets() const;
  void maybeQueueAck(PacketNumber pn, Time rcvTime, bool ackEliciting, bool wasMissing);

  PacketNumber largestObserved_ = 0;
  PacketNumber ignoreBelow_ = 0;
  Time largestObservedReceivedTime_{};
  receivedPacketHistory packetHistory_;
  Duration maxAckDelay_ = protocol::MaxAckDelay;
  const congestion::RTTStats* rttStats_;
  int ackElicitingPacketsReceivedSinceLastAck_ = 0;
  bool ackQueued_ = false;
  Time ackAlarm_{};
  std::shared_ptr<wire::AckFrame> lastAck_;
  std::shared_ptr<utils::Logger> logger_;
};

// What the packet packer draws ACK frames from.
class ackFrameSource {
 public:
  virtual ~ackFrameSource() = default;
  // The ACK frame due at `now` at `level`, or null.
  virtual std::shared_ptr<wire::AckFrame> GetAckFrame(EncryptionLevel level, Time now) = 0;
};

class receivedPacketHandler : public ackFrameSource {
 public:
  receivedPacketHandler(const congestion::RTTStats* rtt, std::shared_ptr<utils::Logger> logger,
                        VersionNumber v);
  void DropPackets(EncryptionLevel level);
  std::shared_ptr<wire::AckFrame> GetAckFrame(EncryptionLevel level, Time now) override;
  Time GetAlarmTimeout() const;
  void IgnoreBelow(PacketNumber p) { oneRTTPackets_->IgnoreBelow(p); }
  void ReceivedPacket(PacketNumber pn, EncryptionLevel level, Time rcvTime, bool ackEliciting);

 private:
  std::unique_ptr<receivedPacketTracker> initialPackets_, handshakePackets_, oneRTTPackets_;
  VersionNumber version_;
};

}  // namespace quic::ackhandler
