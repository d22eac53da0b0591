// The round-trip-time estimator of one connection, and the clock abstraction of the CUBIC
// state. Owned by the session and used from its thread only; no lock.
#pragma once

#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};
class DefaultClock : public Clock {
 public:
  Time Now() const override { return std::chrono::steady_clock::now(); }
};

class RTTStats {
 public:
  Duration MinRTT() const { return minRTT_; }
  Duration LatestRTT() const { return latestRTT_; }
  Duration SmoothedRTT() const { return smoothedRTT_; }
  Duration MeanDeviation() const { return meanDeviation_; }
  Duration MaxAckDelay() const { return maxAckDelay_; }
  void SetMaxAckDelay(Duration d) { maxAckDelay_ = d; }
  // A sample: the time from sending the largest acknowledged packet to its ACK, and the ACK
  // delay the caller admits. Zero, negative and infinite samples change nothing.
  void UpdateRTT(Duration sendDelta, Duration ackDelay);
  // The probe timeout; 200 ms before any sample.
  Duration PTO(bool includeMaxAckDelay) const;
  void OnConnectionMigration();
  void ExpireSmoothedMetrics();

 private:
  Duration minRTT_{0}, latestRTT_{0}, smoothedRTT_{0}, meanDeviation_{0}, maxAckDelay_{0};
};

}  // namespace quic::congestion
