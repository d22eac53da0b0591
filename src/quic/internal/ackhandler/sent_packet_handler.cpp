#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/error.h"
#include "platform/gotext/duration.h"
#include "quic/internal/utils/minmax.h"

namespace quic::ackhandler {

using namespace std::chrono_literals;

namespace {
constexpr PacketNumber packetThreshold = 3;
constexpr double timeThreshold = 9.0 / 8;

std::string durText(Duration d) { return platform::gotext::FormatDuration(d.count()); }
}  // namespace

sentPacketHandler::sentPacketHandler(PacketNumber initialPN, congestion::RTTStats* rtt,
                                     TraceCallback trace, std::shared_ptr<utils::Logger> logger)
    : initialPackets_(std::make_unique<packetNumberSpace>(initialPN)),
      handshakePackets_(std::make_unique<packetNumberSpace>(0)),
      oneRTTPackets_(std::make_unique<packetNumberSpace>(0)),
      rttStats_(rtt),
      congestion_(std::make_unique<congestion::cubicSender>(&clock_, rtt, true)),
      traceCallback_(std::move(trace)),
      logger_(logger ? std::move(logger) : utils::NewLogger(utils::LogLevelNothing)),
      now_([] { return std::chrono::steady_clock::now(); }) {}

packetNumberSpace* sentPacketHandler::getPacketNumberSpace(EncryptionLevel level) {
  switch (level) {
    case EncryptionInitial: return initialPackets_.get();
    case EncryptionHandshake: return handshakePackets_.get();
    case Encryption1RTT: return oneRTTPackets_.get();
    default: throw platform::Panic("invalid packet number space");
  }
}
packetNumberSpace* sentPacketHandler::spaceFor(EncryptionLevel level) { return getPacketNumberSpace(level); }

void sentPacketHandler::DropPackets(EncryptionLevel level) {
  if (level != EncryptionInitial && level != EncryptionHandshake)
    throw platform::Panic(fmt::format("Cannot drop keys for encryption level {}", String(level)));
  auto* s = getPacketNumberSpace(level);
  if (s) {
    (void)s->history.Iterate([&](Packet& p) -> Result<bool> {
      if (p.includedInBytesInFlight) bytesInFlight_ -= p.Length;
      return true;
    });
  }
  if (level == EncryptionInitial) initialPackets_.reset();
  else handshakePackets_.reset();
  setLossDetectionTimer();
  ptoMode_ = SendNone;
}

void sentPacketHandler::SentPacket(Packet p) {
  auto* s = getPacketNumberSpace(p.EncryptionLevel_);
  if (logger_->Debug() && s->history.HasOutstandingPackets()) {
    for (PacketNumber n = std::max<PacketNumber>(0, s->largestSent + 1); n < p.PacketNumber_; ++n)
      logger_->Debugf(fmt::format("Skipping packet number {:#x}", n));
  }
  s->largestSent = p.PacketNumber_;
  bool ackEliciting = !p.Frames.empty();
  if (ackEliciting) {
    s->lastSentAckElicitingPacketTime = p.SendTime;
    p.includedInBytesInFlight = true;
    bytesInFlight_ += p.Length;
    if (numProbesToSend_ > 0) numProbesToSend_--;
  }
  congestion_->OnPacketSent(p.SendTime, bytesInFlight_, p.PacketNumber_, p.Length, ackEliciting);
  // A packet beyond the budget (a wake sends at least one) leaves its excess as a debt that
  // the time after it pays first. Forgiven, each such send would go up to a packet's interval
  // early and the rate would creep above the controller's. The debt is bounded like the
  // budget, so a run of sends that must go regardless (probes) delays the next by at most a
  // burst's time.
  const int64_t most = static_cast<int64_t>(maxPacingBudget());
  pacingBudget_ = std::max(pacingBudgetAt(p.SendTime) - static_cast<int64_t>(p.Length), -most);
  pacingUpdated_ = utils::MaxTime(pacingUpdated_, p.SendTime);
  if (!ackEliciting) return;
  s->history.SentPacket(std::move(p));
  setLossDetectionTimer();
}

Result<void> sentPacketHandler::ReceivedAck(const wire::AckFrame& ack, PacketNumber,
                                            EncryptionLevel level, Time rcvTime) {
  auto* s = getPacketNumberSpace(level);
  PacketNumber largest = ack.LargestAcked();
  if (largest > s->largestSent)
    return Fail(qerr::Error(qerr::ProtocolViolation, "Received ACK for an unsent packet"));
  s->largestAcked = std::max(s->largestAcked, largest);
  if (!s->pns.Validate(ack))
    return Fail(qerr::Error(qerr::ProtocolViolation, "Received an ACK for a skipped packet number"));
  if (Packet* p = s->history.GetPacket(largest)) {
    Duration ackDelay{0};
    if (level == Encryption1RTT) ackDelay = std::min(ack.DelayTime, rttStats_->MaxAckDelay());
    rttStats_->UpdateRTT(rcvTime - p->SendTime, ackDelay);
    if (logger_->Debug())
      logger_->Debugf(fmt::format("\tupdated RTT: {} (σ: {})", durText(rttStats_->SmoothedRTT()),
                                  durText(rttStats_->MeanDeviation())));
    congestion_->MaybeExitSlowStart();
  }
  auto acked = determineNewlyAckedPackets(ack, level);
  if (!acked) return Fail(acked.error());
  if (acked->empty()) return {};
  ByteCount priorInFlight = bytesInFlight_;
  // Copy out what is needed before the packets leave the history.
  for (Packet* p : *acked) {
    if (level == Encryption1RTT && p->LargestAcked != InvalidPacketNumber)
      lowestNotConfirmedAcked_ = std::max(lowestNotConfirmedAcked_, p->LargestAcked + 1);
    PacketNumber pn = p->PacketNumber_;
    ByteCount len = p->Length;
    bool counted = p->includedInBytesInFlight;
    if (auto r = onPacketAcked(*p, level); !r) return r;
    if (counted) congestion_->OnPacketAcked(pn, len, priorInFlight, rcvTime);
  }
  if (auto r = detectLostPackets(rcvTime, priorInFlight, level); !r) return r;
  ptoCount_ = 0;
  numProbesToSend_ = 0;
  setLossDetectionTimer();
  return {};
}

Result<std::vector<Packet*>> sentPacketHandler::determineNewlyAckedPackets(const wire::AckFrame& ack,
                                                                           EncryptionLevel level) {
  auto* s = getPacketNumberSpace(level);
  std::vector<Packet*> out;
  PacketNumber lowest = ack.LowestAcked(), largest = ack.LargestAcked();
  size_t ackRangeIndex = 0;
  const auto& ranges = ack.AckRanges;
  auto r = s->history.Iterate([&](Packet& p) -> Result<bool> {
    PacketNumber pn = p.PacketNumber_;
    if (pn < lowest) return true;
    if (pn > largest) return false;
    if (ack.HasMissingRanges()) {
      // Ranges are stored highest first; walk them from the lowest up.
      const wire::AckRange* range = &ranges[ranges.size() - 1 - ackRangeIndex];
      while (pn > range->Largest && ackRangeIndex < ranges.size() - 1) {
        ackRangeIndex++;
        range = &ranges[ranges.size() - 1 - ackRangeIndex];
      }
      if (pn >= range->Smallest) {
        if (pn > range->Largest)
          return Fail(fmt::format("BUG: ackhandler would have acked wrong packet 0x{:x}, while evaluating range 0x{:x} -> 0x{:x}",
                                  pn, range->Smallest, range->Largest));
        out.push_back(&p);
      }
    } else {
      out.push_back(&p);
    }
    return true;
  });
  if (!r) return Fail(r.error());
  if (logger_->Debug() && !out.empty()) {
    std::string list;
    for (auto* p : out) list += (list.empty() ? "" : " ") + fmt::format("{:#x}", p->PacketNumber_);
    logger_->Debugf(fmt::format("\tnewly acked packets ({}): [{}]", out.size(), list));
  }
  return out;
}

Result<void> sentPacketHandler::onPacketAcked(Packet& p, EncryptionLevel level) {
  auto* s = getPacketNumberSpace(level);
  if (!s->history.GetPacket(p.PacketNumber_)) return {};
  for (auto& f : p.Frames)
    f.Acked();
  if (p.includedInBytesInFlight) bytesInFlight_ -= p.Length;
  return s->history.Remove(p.PacketNumber_);
}

Result<void> sentPacketHandler::detectLostPackets(Time now, ByteCount priorInFlight, EncryptionLevel level) {
  auto* s = getPacketNumberSpace(level);
  s->lossTime = Time{};
  Duration maxRTT = std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT());
  Duration lossDelay(static_cast<int64_t>(timeThreshold * static_cast<double>(maxRTT.count())));
  lossDelay = std::max(lossDelay, protocol::TimerGranularity);
  Time lostSendTime = now - lossDelay;
  std::vector<PacketNumber> lost;
  (void)s->history.Iterate([&](Packet& p) -> Result<bool> {
    if (p.PacketNumber_ > s->largestAcked) return false;
    if (p.SendTime < lostSendTime || s->largestAcked >= p.PacketNumber_ + packetThreshold) {
      lost.push_back(p.PacketNumber_);
    } else if (IsZero(s->lossTime)) {
      s->lossTime = p.SendTime + lossDelay;
      if (logger_->Debug())
        logger_->Debugf(fmt::format("\tsetting loss timer for packet {:#x} ({}) to {} (in {})", p.PacketNumber_,
                                    String(level), durText(s->lossTime.time_since_epoch()),
                                    durText(lossDelay)));
    }
    return true;
  });
  if (logger_->Debug() && !lost.empty()) {
    std::string list;
    for (auto pn : lost) list += (list.empty() ? "" : " ") + fmt::format("{:#x}", pn);
    logger_->Debugf(fmt::format("\tlost packets ({}): [{}]", lost.size(), list));
  }
  for (PacketNumber pn : lost) {
    Packet* p = s->history.GetPacket(pn);
    for (auto& f : p->Frames)
      f.Lost();
    if (p->includedInBytesInFlight) {
      bytesInFlight_ -= p->Length;
      congestion_->OnPacketLost(p->PacketNumber_, p->Length, priorInFlight);
    }
    quictrace::Event ev;
    if (traceCallback_) {
      ev.Time_ = now;
      ev.EventType_ = quictrace::PacketLost;
      ev.TransportState_ = GetStats();
      ev.EncryptionLevel = p->EncryptionLevel_;
      ev.PacketNumber = p->PacketNumber_;
      ev.PacketSize = p->Length;
      for (auto& f : p->Frames) ev.Frames.push_back(f.frame);
    }
    (void)s->history.Remove(pn);
    if (traceCallback_) traceCallback_(ev);
  }
  return {};
}

std::pair<Time, EncryptionLevel> sentPacketHandler::getEarliestLossTimeAndSpace() const {
  Time t{};
  EncryptionLevel l = EncryptionUnspecified;
  if (initialPackets_) {
    t = initialPackets_->lossTime;
    l = EncryptionInitial;
  }
  if (handshakePackets_ && (IsZero(t) || (!IsZero(handshakePackets_->lossTime) && handshakePackets_->lossTime < t))) {
    t = handshakePackets_->lossTime;
    l = EncryptionHandshake;
  }
  if (handshakeComplete_ && (IsZero(t) || (!IsZero(oneRTTPackets_->lossTime) && oneRTTPackets_->lossTime < t))) {
    t = oneRTTPackets_->lossTime;
    l = Encryption1RTT;
  }
  return {t, l};
}

std::pair<Time, EncryptionLevel> sentPacketHandler::getEarliestSentTimeAndSpace() const {
  Time t{};
  EncryptionLevel l = EncryptionUnspecified;
  if (initialPackets_) {
    t = initialPackets_->lastSentAckElicitingPacketTime;
    l = EncryptionInitial;
  }
  if (handshakePackets_ &&
      (IsZero(t) || (!IsZero(handshakePackets_->lastSentAckElicitingPacketTime) &&
                     handshakePackets_->lastSentAckElicitingPacketTime < t))) {
    t = handshakePackets_->lastSentAckElicitingPacketTime;
    l = EncryptionHandshake;
  }
  if (handshakeComplete_ &&
      (IsZero(t) || (!IsZero(oneRTTPackets_->lastSentAckElicitingPacketTime) &&
                     oneRTTPackets_->lastSentAckElicitingPacketTime < t))) {
    t = oneRTTPackets_->lastSentAckElicitingPacketTime;
    l = Encryption1RTT;
  }
  return {t, l};
}

bool sentPacketHandler::hasOutstandingPackets() const {
  return (initialPackets_ && initialPackets_->history.HasOutstandingPackets()) ||
         (handshakePackets_ && handshakePackets_->history.HasOutstandingPackets()) ||
         (handshakeComplete_ && oneRTTPackets_->history.HasOutstandingPackets());
}

void sentPacketHandler::setLossDetectionTimer() {
  auto [lossTime, _] = getEarliestLossTimeAndSpace();
  if (!IsZero(lossTime)) {
    alarm_ = lossTime;
    return;
  }
  if (!hasOutstandingPackets()) {
    logger_->Debugf("Canceling loss detection timer. No packets in flight.");
    alarm_ = Time{};
    return;
  }
  auto [sentTime, level] = getEarliestSentTimeAndSpace();
  Duration pto = rttStats_->PTO(level == Encryption1RTT);
  Duration backed = ptoCount_ >= 64 ? Duration(0) : Duration(static_cast<int64_t>(
                                                        static_cast<uint64_t>(pto.count()) << ptoCount_));
  alarm_ = sentTime + backed;
}

Result<void> sentPacketHandler::OnLossDetectionTimeout() {
  if (!hasOutstandingPackets()) {
    setLossDetectionTimer();
    return {};
  }
  auto [lossTime, lossLevel] = getEarliestLossTimeAndSpace();
  if (!IsZero(lossTime)) {
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Loss detection alarm fired in loss timer mode. Loss time: {}",
                                  durText(lossTime.time_since_epoch())));
    if (auto r = detectLostPackets(now_(), bytesInFlight_, lossLevel); !r) return r;
  } else {
    auto [_, level] = getEarliestSentTimeAndSpace();
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Loss detection alarm for {} fired in PTO mode. PTO count: {}", String(level), ptoCount_));
    ptoCount_++;
    numProbesToSend_ += 2;
    switch (level) {
      case EncryptionInitial: ptoMode_ = SendPTOInitial; break;
      case EncryptionHandshake: ptoMode_ = SendPTOHandshake; break;
      case Encryption1RTT: ptoMode_ = SendPTOAppData; break;
      default: return Fail(fmt::format("TPO timer in unexpected encryption level: {}", String(level)));
    }
  }
  setLossDetectionTimer();
  return {};
}

size_t sentPacketHandler::trackedPackets() const {
  size_t n = oneRTTPackets_->history.Len();
  if (initialPackets_) n += initialPackets_->history.Len();
  if (handshakePackets_) n += handshakePackets_->history.Len();
  return n;
}

SendMode sentPacketHandler::SendMode_() {
  size_t n = trackedPackets();
  if (n >= static_cast<size_t>(MaxTrackedSentPackets)) {
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Limited by the number of tracked packets: tracking {} packets, maximum {}", n,
                                  MaxTrackedSentPackets));
    return SendNone;
  }
  if (numProbesToSend_ > 0) return ptoMode_;
  if (!congestion_->CanSend(bytesInFlight_)) {
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Congestion limited: bytes in flight {}, window {}", bytesInFlight_,
                                  congestion_->GetCongestionWindow()));
    return SendAck;
  }
  if (n >= static_cast<size_t>(MaxOutstandingSentPackets)) {
    if (logger_->Debug())
      logger_->Debugf(fmt::format("Max outstanding limited: tracking {} packets, maximum: {}", n,
                                  MaxOutstandingSentPackets));
    return SendAck;
  }
  return SendAny;
}

int sentPacketHandler::ShouldSendNumPackets() {
  if (numProbesToSend_ > 0) return numProbesToSend_;
  return static_cast<int>(
      std::max<int64_t>(1, pacingBudgetAt(now_()) / static_cast<int64_t>(congestion::maxDatagramSize)));
}

namespace {
// The fewest packets the pacing budget may hold, and the part of a round trip it covers at most.
constexpr ByteCount kMinPacingBurstPackets = 10;
constexpr int kPacingBurstRoundTripShare = 32;
}  // namespace

ByteCount sentPacketHandler::maxPacingBudget() const {
  const ByteCount least = kMinPacingBurstPackets * congestion::maxDatagramSize;
  const Duration perPacket = congestion_->TimeUntilSend(bytesInFlight_);
  if (perPacket <= 0ns) return least;
  const double share = static_cast<double>(rttStats_->SmoothedRTT().count()) / kPacingBurstRoundTripShare;
  const auto bytes = static_cast<ByteCount>(share / static_cast<double>(perPacket.count()) *
                                            static_cast<double>(congestion::maxDatagramSize));
  return std::max(least, bytes);
}

int64_t sentPacketHandler::pacingBudgetAt(Time now) const {
  const auto most = static_cast<int64_t>(maxPacingBudget());
  const Duration perPacket = congestion_->TimeUntilSend(bytesInFlight_);
  // Unpaced (recovery lets the controller decide packet by packet), or nothing sent yet.
  if (perPacket <= 0ns || IsZero(pacingUpdated_)) return most;
  if (now <= pacingUpdated_) return std::min(most, pacingBudget_);
  const double earned = static_cast<double>((now - pacingUpdated_).count()) / static_cast<double>(perPacket.count()) *
                        static_cast<double>(congestion::maxDatagramSize);
  const double budget = static_cast<double>(pacingBudget_) + earned;
  if (budget >= static_cast<double>(most)) return most;
  return static_cast<int64_t>(budget);
}

Time sentPacketHandler::TimeUntilSend() const {
  const Duration perPacket = congestion_->TimeUntilSend(bytesInFlight_);
  if (perPacket <= 0ns || IsZero(pacingUpdated_)) return Time{};
  const int64_t budget = std::min(static_cast<int64_t>(maxPacingBudget()), pacingBudget_);
  const auto packet = static_cast<int64_t>(congestion::maxDatagramSize);
  if (budget >= packet) return pacingUpdated_;
  const double missing = static_cast<double>(packet - budget) / static_cast<double>(packet);
  return pacingUpdated_ + Duration(static_cast<Duration::rep>(std::ceil(missing * static_cast<double>(perPacket.count()))));
}

bool sentPacketHandler::QueueProbePacket(EncryptionLevel level) {
  auto* s = getPacketNumberSpace(level);
  Packet* p = s->history.FirstOutstanding();
  if (!p) return false;
  for (auto& f : p->Frames)
    f.Lost();
  if (p->includedInBytesInFlight) bytesInFlight_ -= p->Length;
  if (auto r = s->history.Remove(p->PacketNumber_); !r) throw platform::Panic(r.error().Text());
  return true;
}

std::pair<PacketNumber, PacketNumberLen> sentPacketHandler::PeekPacketNumber(EncryptionLevel level) {
  auto* s = getPacketNumberSpace(level);
  PacketNumber lowestUnacked;
  if (Packet* p = s->history.FirstOutstanding()) lowestUnacked = p->PacketNumber_;
  else lowestUnacked = s->largestAcked + 1;
  PacketNumber pn = s->pns.Peek();
  return {pn, GetPacketNumberLengthForHeader(pn, lowestUnacked)};
}

PacketNumber sentPacketHandler::PopPacketNumber(EncryptionLevel level) {
  return getPacketNumberSpace(level)->pns.Pop();
}

Result<void> sentPacketHandler::ResetForRetry() {
  bytesInFlight_ = 0;
  (void)initialPackets_->history.Iterate([](Packet& p) -> Result<bool> {
    for (auto& f : p.Frames)
      f.Lost();
    return true;
  });
  PacketNumber next = initialPackets_->pns.Peek();
  initialPackets_ = std::make_unique<packetNumberSpace>(next);
  setLossDetectionTimer();
  return {};
}

void sentPacketHandler::SetHandshakeComplete() {
  handshakeComplete_ = true;
  setLossDetectionTimer();
}

std::shared_ptr<quictrace::TransportState> sentPacketHandler::GetStats() const {
  auto s = std::make_shared<quictrace::TransportState>();
  s->MinRTT = rttStats_->MinRTT();
  s->SmoothedRTT = rttStats_->SmoothedRTT();
  s->LatestRTT = rttStats_->LatestRTT();
  s->BytesInFlight = bytesInFlight_;
  s->CongestionWindow = congestion_->GetCongestionWindow();
  s->InSlowStart = congestion_->InSlowStart();
  s->InRecovery = congestion_->InRecovery();
  return s;
}

}  // namespace quic::ackhandler
