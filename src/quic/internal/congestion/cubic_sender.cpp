#include "quic/internal/congestion/cubic_sender.h"

#include <algorithm>
#include <cmath>

namespace quic::congestion {

using namespace std::chrono_literals;

namespace {
constexpr int cubeScale = 40;
constexpr int64_t cubeCongestionWindowScale = 410;
constexpr uint64_t cubeFactor = (uint64_t{1} << cubeScale) / cubeCongestionWindowScale / maxDatagramSize;
constexpr float defaultCubicBeta = 0.7f;
constexpr float betaLastMaxF = 0.85f;
constexpr ByteCount hybridStartLowWindow = 16;
constexpr uint32_t hybridStartMinSamples = 8;
constexpr int hybridStartDelayFactorExp = 3;
constexpr int64_t hybridStartDelayMinThresholdUs = 4000;
constexpr int64_t hybridStartDelayMaxThresholdUs = 16000;
}  // namespace

void HybridSlowStart::StartReceiveRound(PacketNumber last) {
  endPacketNumber = last;
  currentMinRTT = 0ns;
  rttSampleCount = 0;
  started = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latestRTT, Duration minRTT, ByteCount cwndPackets) {
  if (!started) StartReceiveRound(lastSentPacketNumber);
  if (hystartFound) return true;
  rttSampleCount++;
  if (rttSampleCount <= hybridStartMinSamples) {
    if (currentMinRTT == 0ns || currentMinRTT > latestRTT) currentMinRTT = latestRTT;
  }
  if (rttSampleCount == hybridStartMinSamples) {
    int64_t thr = (minRTT.count() / 1000) >> hybridStartDelayFactorExp;
    thr = std::clamp(thr, hybridStartDelayMinThresholdUs, hybridStartDelayMaxThresholdUs);
    if (currentMinRTT > minRTT + std::chrono::microseconds(thr)) hystartFound = true;
  }
  return cwndPackets >= hybridStartLowWindow && hystartFound;
}

bool PrrSender::CanSend(ByteCount cwnd, ByteCount inFlight, ByteCount ssthresh) const {
  if (bytesSentSinceLoss == 0 || inFlight < maxDatagramSize) return true;
  if (cwnd > inFlight) return bytesDeliveredSinceLoss + ackCountSinceLoss * maxDatagramSize > bytesSentSinceLoss;
  return bytesDeliveredSinceLoss * ssthresh > bytesSentSinceLoss * bytesInFlightBeforeLoss;
}

float Cubic::beta() const {
  float n = static_cast<float>(numConnections_);
  return (n - 1 + defaultCubicBeta) / n;
}
float Cubic::betaLastMax() const {
  float n = static_cast<float>(numConnections_);
  return (n - 1 + betaLastMaxF) / n;
}
float Cubic::alpha() const {
  float b = beta();
  float n = static_cast<float>(numConnections_);
  return 3 * n * n * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  epoch_ = Time{};
  lastMaxCongestionWindow_ = ackedBytesCount_ = estimatedTCPcongestionWindow_ = originPointCongestionWindow_ = 0;
  timeToOriginPoint_ = 0;
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount cwnd) {
  if (cwnd + maxDatagramSize < lastMaxCongestionWindow_)
    lastMaxCongestionWindow_ = static_cast<ByteCount>(betaLastMax() * static_cast<float>(cwnd));
  else
    lastMaxCongestionWindow_ = cwnd;
  epoch_ = Time{};
  return static_cast<ByteCount>(static_cast<float>(cwnd) * beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount cwnd, Duration delayMin, Time eventTime) {
  ackedBytesCount_ += acked;
  if (IsZero(epoch_)) {
    epoch_ = eventTime;
    ackedBytesCount_ = acked;
    estimatedTCPcongestionWindow_ = cwnd;
    if (lastMaxCongestionWindow_ > cwnd) {
      timeToOriginPoint_ = static_cast<uint32_t>(
          std::cbrt(static_cast<double>(cubeFactor * (lastMaxCongestionWindow_ - cwnd))));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    } else {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = cwnd;
    }
  }
  int64_t elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(eventTime + delayMin - epoch_).count();
  int64_t elapsed = elapsedUs * 1024 / 1000000;
  int64_t offset = static_cast<int64_t>(timeToOriginPoint_) - elapsed;
  if (offset < 0) offset = -offset;
  // The cube wraps in 64 bits after a long idle epoch; unsigned arithmetic gives the same bits
  // without signed overflow.
  uint64_t uoff = static_cast<uint64_t>(offset);
  uint64_t deltaCwnd =
      (static_cast<uint64_t>(cubeCongestionWindowScale) * uoff * uoff * uoff * maxDatagramSize) >> cubeScale;
  ByteCount target;
  if (elapsed > static_cast<int64_t>(timeToOriginPoint_)) target = originPointCongestionWindow_ + deltaCwnd;
  else target = originPointCongestionWindow_ - deltaCwnd;
  target = std::min(target, cwnd + ackedBytesCount_ / 2);
  estimatedTCPcongestionWindow_ += static_cast<ByteCount>(
      static_cast<float>(maxDatagramSize) * (static_cast<float>(ackedBytesCount_) * alpha()) /
      static_cast<float>(estimatedTCPcongestionWindow_));
  ackedBytesCount_ = 0;
  return std::max(target, estimatedTCPcongestionWindow_);
}

cubicSender::cubicSender(const Clock* clock, const RTTStats* rtt, bool reno, ByteCount initialCwnd,
                         ByteCount initialMaxCwnd)
    : rttStats_(rtt),
      cubic_(clock),
      reno_(reno),
      congestionWindow_(initialCwnd),
      maxCongestionWindow_(initialMaxCwnd),
      slowstartThreshold_(initialMaxCwnd),
      initialCongestionWindow_(initialCwnd),
      initialMaxCongestionWindow_(initialMaxCwnd) {}

bool cubicSender::InRecovery() const {
  return largestAckedPacketNumber_ != protocol::InvalidPacketNumber &&
         largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

bool cubicSender::prrCanSend(ByteCount inFlight) const {
  return prr_.CanSend(congestionWindow_, inFlight, slowstartThreshold_);
}

bool cubicSender::CanSend(ByteCount inFlight) {
  if (!noPRR_ && InRecovery()) return prrCanSend(inFlight);
  return inFlight < congestionWindow_;
}

Duration cubicSender::TimeUntilSend(ByteCount inFlight) const {
  if (!noPRR_ && InRecovery() && prrCanSend(inFlight)) return 0ns;
  return Duration(rttStats_->SmoothedRTT().count() * static_cast<int64_t>(maxDatagramSize) /
                  static_cast<int64_t>(2 * congestionWindow_));
}

void cubicSender::OnPacketSent(Time, ByteCount, PacketNumber pn, ByteCount bytes, bool retransmittable) {
  if (!retransmittable) return;
  if (InRecovery()) prr_.OnPacketSent(bytes);
  largestSentPacketNumber_ = pn;
  hybridSlowStart_.OnPacketSent(pn);
}

void cubicSender::MaybeExitSlowStart() {
  if (InSlowStart() && hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                                            congestionWindow_ / maxDatagramSize))
    slowstartThreshold_ = congestionWindow_;
}

void cubicSender::OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount priorInFlight, Time eventTime) {
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, pn);
  if (InRecovery()) {
    if (!noPRR_) prr_.OnPacketAcked(acked);
    return;
  }
  maybeIncreaseCwnd(pn, acked, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(pn);
}

bool cubicSender::isCwndLimited(ByteCount inFlight) const {
  if (!appLimited_ || inFlight >= congestionWindow_) return true;
  ByteCount available = congestionWindow_ - inFlight;
  bool slowStartLimited = InSlowStart() && inFlight > congestionWindow_ / 2;
  return slowStartLimited || available <= maxBurstBytes;
}

void cubicSender::maybeIncreaseCwnd(PacketNumber, ByteCount acked, ByteCount priorInFlight, Time eventTime) {
  if (!isCwndLimited(priorInFlight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestionWindow_ >= maxCongestionWindow_) return;
  if (InSlowStart()) {
    congestionWindow_ += maxDatagramSize;
    return;
  }
  if (reno_) {
    numAckedPackets_++;
    if (numAckedPackets_ * static_cast<uint64_t>(numConnections_) >= congestionWindow_ / maxDatagramSize) {
      congestionWindow_ += maxDatagramSize;
      numAckedPackets_ = 0;
    }
  } else {
    congestionWindow_ = std::min(maxCongestionWindow_, cubic_.CongestionWindowAfterAck(
                                                           acked, congestionWindow_, rttStats_->MinRTT(), eventTime));
  }
}

float cubicSender::RenoBeta() const {
  float n = static_cast<float>(numConnections_);
  return (n - 1 + defaultCubicBeta) / n;
}

void cubicSender::OnPacketLost(PacketNumber pn, ByteCount lost, ByteCount priorInFlight) {
  if (pn <= largestSentAtLastCutback_) {
    if (lastCutbackExitedSlowstart_ && slowStartLargeReduction_) {
      congestionWindow_ = congestionWindow_ > lost ? congestionWindow_ - lost : 0;
      congestionWindow_ = std::max(congestionWindow_, minSlowStartExitWindow_);
      slowstartThreshold_ = congestionWindow_;
    }
    return;
  }
  lastCutbackExitedSlowstart_ = InSlowStart();
  if (!noPRR_) prr_.OnPacketLost(priorInFlight);
  if (slowStartLargeReduction_ && InSlowStart()) {
    if (congestionWindow_ >= 2 * initialCongestionWindow_) minSlowStartExitWindow_ = congestionWindow_ / 2;
    congestionWindow_ -= maxDatagramSize;
  } else if (reno_) {
    congestionWindow_ = static_cast<ByteCount>(static_cast<float>(congestionWindow_) * RenoBeta());
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  if (congestionWindow_ < minCongestionWindow_) congestionWindow_ = minCongestionWindow_;
  slowstartThreshold_ = congestionWindow_;
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void cubicSender::OnRetransmissionTimeout(bool retransmitted) {
  largestSentAtLastCutback_ = protocol::InvalidPacketNumber;
  if (!retransmitted) return;
  hybridSlowStart_.Restart();
  cubic_.Reset();
  slowstartThreshold_ = congestionWindow_ / 2;
  congestionWindow_ = minCongestionWindow_;
}

uint64_t cubicSender::BandwidthEstimate() const {
  auto srtt = rttStats_->SmoothedRTT();
  if (srtt == 0ns) return 0;
  return congestionWindow_ * 1000000000ULL / static_cast<uint64_t>(srtt.count()) * 8;
}

void cubicSender::SetNumEmulatedConnections(int n) {
  numConnections_ = std::max(1, n);
  cubic_.SetNumConnections(numConnections_);
}

void cubicSender::OnConnectionMigration() {
  hybridSlowStart_.Restart();
  prr_ = PrrSender{};
  largestSentPacketNumber_ = largestAckedPacketNumber_ = largestSentAtLastCutback_ = protocol::InvalidPacketNumber;
  lastCutbackExitedSlowstart_ = false;
  cubic_.Reset();
  numAckedPackets_ = 0;
  congestionWindow_ = initialCongestionWindow_;
  slowstartThreshold_ = initialMaxCongestionWindow_;
  maxCongestionWindow_ = initialMaxCongestionWindow_;
}

}  // namespace quic::congestion
