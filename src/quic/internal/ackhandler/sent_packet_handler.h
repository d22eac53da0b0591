// The sending half of loss recovery for one connection: three packet-number spaces, every
// sent packet accounted, ACK frames validated and applied (RTT samples, acknowledged frames'
// callbacks), packets declared lost by packet and time thresholds, one timer serving both the
// loss timer and the probe timeout, and the send mode and pacing decided. Everything runs on
// the session's thread; no lock.
//
// Pacing is a budget of bytes that refills at the congestion controller's pacing rate and that
// each sent packet spends. The budget holds at most a thirty-second of a round trip's worth at
// that rate (a sixteenth of the congestion window), and never less than ten packets: a sender
// woken late, as on a busy machine, sends what the time it slept has earned, in one burst of
// at most that size. Without the budget every wake sent the two or three packets of a tenth of
// a millisecond and the lateness was lost, so on a loaded machine the rate fell to what the
// wake-ups allowed (two packets each, a few thousand wake-ups a second, under a third of a
// 50 ms path), and a sender held there, never filling its window, never grew it again. Larger
// bursts (an eighth of a round trip) cost more losses on a busy path than they won. A packet
// that goes beyond the budget (each wake sends at least one) leaves the budget below zero, and
// the next waits until the debt is paid, so early sends never raise the rate.
#pragma once

#include <functional>
#include <memory>

#include "quic/internal/ackhandler/sent_packet_history.h"
#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/utils/log.h"
#include "quic/quictrace/tracer.h"

namespace quic::ackhandler {

// What the packet packer takes packet numbers from.
class packetNumberManager {
 public:
  virtual ~packetNumberManager() = default;
  virtual std::pair<PacketNumber, PacketNumberLen> PeekPacketNumber(EncryptionLevel level) = 0;
  virtual PacketNumber PopPacketNumber(EncryptionLevel level) = 0;
};

class sentPacketHandler : public packetNumberManager {
 public:
  using TraceCallback = std::function<void(const quictrace::Event&)>;
  sentPacketHandler(PacketNumber initialPN, congestion::RTTStats* rtt, TraceCallback trace,
                    std::shared_ptr<utils::Logger> logger);

  void DropPackets(EncryptionLevel level);
  Time GetLossDetectionTimeout() const { return alarm_; }
  PacketNumber GetLowestPacketNotConfirmedAcked() const { return lowestNotConfirmedAcked_; }
  std::shared_ptr<quictrace::TransportState> GetStats() const;
  Result<void> OnLossDetectionTimeout();
  std::pair<PacketNumber, PacketNumberLen> PeekPacketNumber(EncryptionLevel level) override;
  PacketNumber PopPacketNumber(EncryptionLevel level) override;
  bool QueueProbePacket(EncryptionLevel level);
  Result<void> ReceivedAck(const wire::AckFrame& ack, PacketNumber withPacketNumber,
                           EncryptionLevel level, Time rcvTime);
  Result<void> ResetForRetry();
  SendMode SendMode_();
  void SentPacket(Packet p);
  void SetHandshakeComplete();
  // The session's word on what ended its last send round (see the congestion controller's
  // SetApplicationLimited): true when it ran out of data, false when the window or the pacing
  // budget stopped it.
  void SetApplicationLimited(bool limited) { congestion_->SetApplicationLimited(limited); }
  // The session's word for a round that SendAck stopped: held back when the congestion
  // controller refused more; application-limited when the count of outstanding packets did,
  // with room left in the window (small packets), so the unused window does not grow.
  void SetHeldBack() { congestion_->SetApplicationLimited(congestion_->CanSend(bytesInFlight_)); }
  // How many packets the pacing budget allows now (at least one).
  int ShouldSendNumPackets();
  // When the budget next holds a whole packet: a time already past when it does now, zero
  // when nothing is paced.
  Time TimeUntilSend() const;

  // For tests: the clock used for timer expiry and the congestion controller.
  void setNowFunc(std::function<Time()> f) { now_ = std::move(f); }
  packetNumberSpace* spaceFor(EncryptionLevel level);
  ByteCount bytesInFlight() const { return bytesInFlight_; }
  uint32_t ptoCount() const { return ptoCount_; }
  int numProbesToSend() const { return numProbesToSend_; }
  congestion::cubicSender& congestion() { return *congestion_; }

 private:
  packetNumberSpace* getPacketNumberSpace(EncryptionLevel level);
  Result<std::vector<Packet*>> determineNewlyAckedPackets(const wire::AckFrame& ack, EncryptionLevel level);
  Result<void> onPacketAcked(Packet& p, EncryptionLevel level);
  Result<void> detectLostPackets(Time now, ByteCount priorInFlight, EncryptionLevel level);
  std::pair<Time, EncryptionLevel> getEarliestLossTimeAndSpace() const;
  std::pair<Time, EncryptionLevel> getEarliestSentTimeAndSpace() const;
  bool hasOutstandingPackets() const;
  void setLossDetectionTimer();
  size_t trackedPackets() const;
  // The pacing budget at `now` (below zero: what sends beyond it still owe), and the most it
  // may hold.
  int64_t pacingBudgetAt(Time now) const;
  ByteCount maxPacingBudget() const;

  int64_t pacingBudget_ = 0;
  Time pacingUpdated_{};
  std::unique_ptr<packetNumberSpace> initialPackets_, handshakePackets_, oneRTTPackets_;
  bool handshakeComplete_ = false;
  PacketNumber lowestNotConfirmedAcked_ = 0;
  ByteCount bytesInFlight_ = 0;
  congestion::DefaultClock clock_;
  congestion::RTTStats* rttStats_;
  std::unique_ptr<congestion::cubicSender> congestion_;
  uint32_t ptoCount_ = 0;
  SendMode ptoMode_ = SendNone;
  int numProbesToSend_ = 0;
  Time alarm_{};
  TraceCallback traceCallback_;
  std::shared_ptr<utils::Logger> logger_;
  std::function<Time()> now_;
};

}  // namespace quic::ackhandler
