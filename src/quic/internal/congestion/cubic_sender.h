// The congestion controller: a NewReno (or CUBIC) sender with proportional rate reduction while
// recovering from a loss and hybrid slow start. All window arithmetic counts 1460-byte packets;
// fractional factors are single-precision and truncated. One per connection, driven by the
// sent-packet handler on the session's thread; no lock.
#pragma once

#include <memory>

#include "quic/internal/congestion/rtt_stats.h"

namespace quic::congestion {

using protocol::ByteCount;
using protocol::PacketNumber;

inline constexpr ByteCount maxDatagramSize = protocol::DefaultTCPMSS;
inline constexpr ByteCount defaultMinimumCongestionWindow = 2 * protocol::DefaultTCPMSS;
inline constexpr ByteCount maxBurstBytes = 3 * protocol::DefaultTCPMSS;

struct HybridSlowStart {
  PacketNumber endPacketNumber = 0;
  PacketNumber lastSentPacketNumber = 0;
  bool started = false;
  Duration currentMinRTT{0};
  uint32_t rttSampleCount = 0;
  bool hystartFound = false;

  void StartReceiveRound(PacketNumber last);
  bool IsEndOfRound(PacketNumber ack) const { return endPacketNumber < ack; }
  bool ShouldExitSlowStart(Duration latestRTT, Duration minRTT, ByteCount congestionWindowPackets);
  void OnPacketSent(PacketNumber pn) { lastSentPacketNumber = pn; }
  void OnPacketAcked(PacketNumber acked) {
    if (IsEndOfRound(acked)) started = false;
  }
  bool Started() const { return started; }
  void Restart() {
    started = false;
    hystartFound = false;
  }
};

struct PrrSender {
  ByteCount bytesSentSinceLoss = 0;
  ByteCount bytesDeliveredSinceLoss = 0;
  ByteCount ackCountSinceLoss = 0;
  ByteCount bytesInFlightBeforeLoss = 0;

  void OnPacketSent(ByteCount sent) { bytesSentSinceLoss += sent; }
  void OnPacketLost(ByteCount priorInFlight) {
    bytesSentSinceLoss = 0;
    bytesInFlightBeforeLoss = priorInFlight;
    bytesDeliveredSinceLoss = 0;
    ackCountSinceLoss = 0;
  }
  void OnPacketAcked(ByteCount acked) {
    bytesDeliveredSinceLoss += acked;
    ackCountSinceLoss++;
  }
  bool CanSend(ByteCount cwnd, ByteCount inFlight, ByteCount ssthresh) const;
};

class Cubic {
 public:
  explicit Cubic(const Clock* clock) : clock_(clock) {}
  void Reset();
  void OnApplicationLimited() { epoch_ = Time{}; }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount cwnd);
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount cwnd, Duration delayMin, Time eventTime);
  void SetNumConnections(int n) { numConnections_ = n; }

 private:
  float beta() const;
  float betaLastMax() const;
  float alpha() const;
  const Clock* clock_;
  int numConnections_ = 1;
  Time epoch_{};
  ByteCount lastMaxCongestionWindow_ = 0, ackedBytesCount_ = 0, estimatedTCPcongestionWindow_ = 0,
            originPointCongestionWindow_ = 0;
  uint32_t timeToOriginPoint_ = 0;
};

// What the sent-packet handler uses of the controller.
class SendAlgorithmWithDebugInfos {
 public:
  virtual ~SendAlgorithmWithDebugInfos() = default;
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  virtual bool InRecovery() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount priorInFlight, Time eventTime) = 0;
  virtual void OnPacketLost(PacketNumber pn, ByteCount lost, ByteCount priorInFlight) = 0;
  virtual void OnPacketSent(Time sent, ByteCount inFlight, PacketNumber pn, ByteCount bytes,
                            bool retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  virtual Duration TimeUntilSend(ByteCount bytesInFlight) const = 0;
};

class cubicSender : public SendAlgorithmWithDebugInfos {
 public:
  cubicSender(const Clock* clock, const RTTStats* rtt, bool reno,
              ByteCount initialCongestionWindow = protocol::InitialCongestionWindow,
              ByteCount initialMaxCongestionWindow = protocol::DefaultMaxCongestionWindow);

  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() const override { return congestionWindow_; }
  bool InRecovery() const override;
  bool InSlowStart() const override { return congestionWindow_ < slowstartThreshold_; }
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount priorInFlight, Time eventTime) override;
  void OnPacketLost(PacketNumber pn, ByteCount lost, ByteCount priorInFlight) override;
  void OnPacketSent(Time sent, ByteCount inFlight, PacketNumber pn, ByteCount bytes, bool retransmittable) override;
  void OnRetransmissionTimeout(bool packetsRetransmitted) override;
  Duration TimeUntilSend(ByteCount bytesInFlight) const override;

  ByteCount GetSlowStartThreshold() const { return slowstartThreshold_; }
  ByteCount SlowstartThreshold() const { return slowstartThreshold_; }
  void ExitSlowstart() { slowstartThreshold_ = congestionWindow_; }
  float RenoBeta() const;
  uint64_t BandwidthEstimate() const;
  HybridSlowStart& HybridSlowStart_() { return hybridSlowStart_; }
  void SetNumEmulatedConnections(int n);
  void SetSlowStartLargeReduction(bool on) { slowStartLargeReduction_ = on; }
  void OnConnectionMigration();
  // What ended the sender's last send round: true when it ran out of data (or was held by flow
  // control) while window and pacing allowed more; false when the window or the pacer stopped
  // it. A sender that still had data is not application-limited, so an ACK grows its window
  // even when it finds room in it, as an ACK does that comes while the pacer holds packets back,
  // or the second of two ACKs handled before the sender could fill the room the first one made.
  // Until the first report the window test alone decides.
  void SetApplicationLimited(bool limited) { appLimited_ = limited; }

 private:
  bool isCwndLimited(ByteCount bytesInFlight) const;
  void maybeIncreaseCwnd(PacketNumber pn, ByteCount acked, ByteCount priorInFlight, Time eventTime);
  bool prrCanSend(ByteCount bytesInFlight) const;

  HybridSlowStart hybridSlowStart_;
  PrrSender prr_;
  const RTTStats* rttStats_;
  Cubic cubic_;
  bool noPRR_ = false;
  bool appLimited_ = true;
  bool reno_;
  int numConnections_ = 1;
  PacketNumber largestSentPacketNumber_ = protocol::InvalidPacketNumber;
  PacketNumber largestAckedPacketNumber_ = protocol::InvalidPacketNumber;
  PacketNumber largestSentAtLastCutback_ = protocol::InvalidPacketNumber;
  bool lastCutbackExitedSlowstart_ = false;
  bool slowStartLargeReduction_ = false;
  ByteCount congestionWindow_;
  ByteCount minCongestionWindow_ = defaultMinimumCongestionWindow;
  ByteCount maxCongestionWindow_;
  ByteCount slowstartThreshold_;
  uint64_t numAckedPackets_ = 0;
  ByteCount initialCongestionWindow_;
  ByteCount initialMaxCongestionWindow_;
  ByteCount minSlowStartExitWindow_ = 0;
};

}  // namespace quic::congestion
