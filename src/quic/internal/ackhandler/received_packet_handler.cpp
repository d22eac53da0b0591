#include "quic/internal/ackhandler/received_packet_handler.h"

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/gotext/duration.h"
#include "quic/internal/utils/minmax.h"

namespace quic::ackhandler {

using namespace std::chrono_literals;

namespace {
constexpr int initialAckElicitingPacketsBeforeAck = 2;
constexpr int ackElicitingPacketsBeforeAck = 10;
constexpr PacketNumber minReceivedBeforeAckDecimation = 100;
constexpr PacketNumber maxPacketsAfterNewMissing = 4;
std::string durText(Duration d) { return platform::gotext::FormatDuration(d.count()); }
}  // namespace

bool receivedPacketHistory::ReceivedPacket(PacketNumber p) {
  if (p < deletedBelow_) return false;
  if (ranges_.empty()) {
    ranges_.push_back({p, p});
    return true;
  }
  for (auto it = ranges_.end(); it != ranges_.begin();) {
    --it;
    if (p >= it->Start && p <= it->End) return true;  // duplicate
    bool grown = false;
    if (it->End == p - 1) {
      it->End = p;
      grown = true;
    } else if (it->Start == p + 1) {
      it->Start = p;
      grown = true;
    }
    if (grown) {
      if (it != ranges_.begin()) {
        auto lower = std::prev(it);
        if (lower->End + 1 == it->Start) {
          lower->End = it->End;
          ranges_.erase(it);
        }
      }
      return true;
    }
    if (p > it->End) {
      ranges_.insert(std::next(it), {p, p});
      goto trim;
    }
  }
  ranges_.push_front({p, p});
trim:
  while (ranges_.size() > static_cast<size_t>(MaxNumAckRanges)) ranges_.pop_front();
  return true;
}

void receivedPacketHistory::DeleteBelow(PacketNumber p) {
  if (p < deletedBelow_) return;
  deletedBelow_ = p;
  for (auto it = ranges_.begin(); it != ranges_.end();) {
    if (it->End < p) {
      it = ranges_.erase(it);
      continue;
    }
    if (it->Start < p) it->Start = p;
    break;
  }
}

std::vector<wire::AckRange> receivedPacketHistory::GetAckRanges() const {
  std::vector<wire::AckRange> out;
  out.reserve(ranges_.size());
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) out.push_back({it->Start, it->End});
  return out;
}

wire::AckRange receivedPacketHistory::GetHighestAckRange() const {
  if (ranges_.empty()) return {0, 0};
  return {ranges_.back().Start, ranges_.back().End};
}

bool receivedPacketTracker::isMissing(PacketNumber p) const {
  if (!lastAck_ || p < ignoreBelow_) return false;
  return p < lastAck_->LargestAcked() && !lastAck_->AcksPacket(p);
}

bool receivedPacketTracker::hasNewMissingPackets() const {
  if (!lastAck_) return false;
  auto h = packetHistory_.GetHighestAckRange();
  return h.Smallest >= lastAck_->LargestAcked() && h.Len() <= maxPacketsAfterNewMissing;
}

void receivedPacketTracker::ReceivedPacket(PacketNumber pn, Time rcvTime, bool ackEliciting) {
  if (pn < ignoreBelow_) return;
  bool wasMissing = isMissing(pn);
  if (pn >= largestObserved_) {
    largestObserved_ = pn;
    largestObservedReceivedTime_ = rcvTime;
  }
  packetHistory_.ReceivedPacket(pn);
  maybeQueueAck(pn, rcvTime, ackEliciting, wasMissing);
}

void receivedPacketTracker::maybeQueueAck(PacketNumber pn, Time rcvTime, bool ackEliciting, bool wasMissing) {
  if (!lastAck_) {
    logger_->Debugf("\tQueueing ACK because the first packet should be acknowledged.");
    ackQueued_ = true;
    return;
  }
  if (wasMissing) {
    if (logger_->Debug()) logger_->Debugf(fmt::format("\tQueueing ACK because packet {:#x} was missing before.", pn));
    ackQueued_ = true;
  }
  if (!ackQueued_ && ackEliciting) {
    ackElicitingPacketsReceivedSinceLastAck_++;
    Duration minRTT = rttStats_->MinRTT();
    if (pn <= minReceivedBeforeAckDecimation) {
      if (ackElicitingPacketsReceivedSinceLastAck_ >= initialAckElicitingPacketsBeforeAck) {
        if (logger_->Debug())
          logger_->Debugf(fmt::format(
              "\tQueueing ACK because packet {} packets were received after the last ACK (using initial threshold: {}).",
              ackElicitingPacketsReceivedSinceLastAck_, initialAckElicitingPacketsBeforeAck));
        ackQueued_ = true;
      } else if (IsZero(ackAlarm_)) {
        if (logger_->Debug()) logger_->Debugf("\tSetting ACK timer to max ack delay: 25ms");
        ackAlarm_ = rcvTime + maxAckDelay_;
      }
    } else {
      if (ackElicitingPacketsReceivedSinceLastAck_ >= ackElicitingPacketsBeforeAck) {
        if (logger_->Debug())
          logger_->Debugf(fmt::format(
              "\tQueueing ACK because packet {} packets were received after the last ACK (using threshold: {}).",
              ackElicitingPacketsReceivedSinceLastAck_, ackElicitingPacketsBeforeAck));
        ackQueued_ = true;
      } else if (IsZero(ackAlarm_)) {
        Duration d = std::min(maxAckDelay_, Duration(static_cast<int64_t>(static_cast<double>(minRTT.count()) * 0.25)));
        ackAlarm_ = rcvTime + d;
        if (logger_->Debug())
          logger_->Debugf(fmt::format("\tSetting ACK timer to min(1/4 min-RTT, max ack delay): {} ({} from now)",
                                      durText(d), durText(ackAlarm_ - rcvTime)));
      }
    }
    if (hasNewMissingPackets()) {
      Duration d(static_cast<int64_t>(static_cast<double>(minRTT.count()) * 0.125));
      Time t = rcvTime + d;
      if (IsZero(ackAlarm_) || ackAlarm_ > t) {
        ackAlarm_ = t;
        if (logger_->Debug())
          logger_->Debugf(fmt::format("\tSetting ACK timer to 1/8 min-RTT: {} ({} from now)", durText(d),
                                      durText(ackAlarm_ - rcvTime)));
      }
    }
  }
  if (ackQueued_) ackAlarm_ = Time{};
}

std::shared_ptr<wire::AckFrame> receivedPacketTracker::GetAckFrame(Time now) {
  if (!ackQueued_ && (IsZero(ackAlarm_) || ackAlarm_ > now)) return nullptr;
  if (!ackQueued_ && logger_->Debug()) logger_->Debugf("Sending ACK because the ACK timer expired.");
  auto ack = std::make_shared<wire::AckFrame>();
  ack->AckRanges = packetHistory_.GetAckRanges();
  if (ack->AckRanges.empty()) {
    // Everything recorded is below the ignore threshold: nothing is left to acknowledge, and a
    // timer left armed would fire again and again.
    ackAlarm_ = Time{};
    ackQueued_ = false;
    ackElicitingPacketsReceivedSinceLastAck_ = 0;
    return nullptr;
  }
  ack->DelayTime = std::max(Duration(0), now - largestObservedReceivedTime_);
  lastAck_ = ack;
  ackAlarm_ = Time{};
  ackQueued_ = false;
  ackElicitingPacketsReceivedSinceLastAck_ = 0;
  return ack;
}

void receivedPacketTracker::IgnoreBelow(PacketNumber p) {
  if (p <= ignoreBelow_) return;
  ignoreBelow_ = p;
  packetHistory_.DeleteBelow(p);
  if (logger_->Debug()) logger_->Debugf(fmt::format("\tIgnoring all packets below {:#x}.", p));
}

receivedPacketHandler::receivedPacketHandler(const congestion::RTTStats* rtt,
                                             std::shared_ptr<utils::Logger> logger, VersionNumber v)
    : version_(v) {
  if (!logger) logger = utils::NewLogger(utils::LogLevelNothing);
  initialPackets_ = std::make_unique<receivedPacketTracker>(rtt, logger);
  handshakePackets_ = std::make_unique<receivedPacketTracker>(rtt, logger);
  oneRTTPackets_ = std::make_unique<receivedPacketTracker>(rtt, logger);
}

void receivedPacketHandler::DropPackets(EncryptionLevel level) {
  switch (level) {
    case EncryptionInitial: initialPackets_.reset(); break;
    case EncryptionHandshake: handshakePackets_.reset(); break;
    default: throw platform::Panic(fmt::format("Cannot drop keys for encryption level {}", String(level)));
  }
}

std::shared_ptr<wire::AckFrame> receivedPacketHandler::GetAckFrame(EncryptionLevel level, Time now) {
  std::shared_ptr<wire::AckFrame> ack;
  switch (level) {
    case EncryptionInitial:
      if (initialPackets_) ack = initialPackets_->GetAckFrame(now);
      break;
    case EncryptionHandshake:
      if (handshakePackets_) ack = handshakePackets_->GetAckFrame(now);
      break;
    case Encryption1RTT: return oneRTTPackets_->GetAckFrame(now);
    default: return nullptr;
  }
  if (ack) ack->DelayTime = Duration(0);
  return ack;
}

Time receivedPacketHandler::GetAlarmTimeout() const {
  Time t{};
  if (initialPackets_) t = initialPackets_->GetAlarmTimeout();
  if (handshakePackets_) t = utils::MinNonZeroTime(t, handshakePackets_->GetAlarmTimeout());
  return utils::MinNonZeroTime(t, oneRTTPackets_->GetAlarmTimeout());
}

void receivedPacketHandler::ReceivedPacket(PacketNumber pn, EncryptionLevel level, Time rcvTime, bool ackEliciting) {
  switch (level) {
    case EncryptionInitial: initialPackets_->ReceivedPacket(pn, rcvTime, ackEliciting); break;
    case EncryptionHandshake: handshakePackets_->ReceivedPacket(pn, rcvTime, ackEliciting); break;
    case Encryption1RTT: oneRTTPackets_->ReceivedPacket(pn, rcvTime, ackEliciting); break;
    default: throw platform::Panic(fmt::format("received packet with unknown encryption level: {}", String(level)));
  }
}

}  // namespace quic::ackhandler
