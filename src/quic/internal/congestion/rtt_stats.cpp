#include "quic/internal/congestion/rtt_stats.h"

#include <algorithm>
#include <cstdlib>

namespace quic::congestion {

using namespace std::chrono_literals;

void RTTStats::UpdateRTT(Duration sendDelta, Duration ackDelay) {
  if (sendDelta == InfDuration || sendDelta <= 0ns) return;
  if (minRTT_ == 0ns || minRTT_ > sendDelta) minRTT_ = sendDelta;
  Duration sample = sendDelta;
  if (sendDelta - minRTT_ >= ackDelay) sample = sendDelta - ackDelay;
  latestRTT_ = sample;
  if (smoothedRTT_ == 0ns) {
    smoothedRTT_ = sample;
    meanDeviation_ = sample / 2;
    return;
  }
  // Whole microseconds in single precision, as the estimator has always been computed.
  int64_t devUs = meanDeviation_.count() / 1000;
  int64_t diffUs = std::llabs((smoothedRTT_ - sample).count()) / 1000;
  int64_t srttUs = smoothedRTT_.count() / 1000;
  int64_t sampleUs = sample.count() / 1000;
  float dev = 0.75f * static_cast<float>(devUs) + 0.25f * static_cast<float>(diffUs);
  float srtt = 0.875f * static_cast<float>(srttUs) + 0.125f * static_cast<float>(sampleUs);
  meanDeviation_ = Duration(static_cast<int64_t>(dev) * 1000);
  smoothedRTT_ = Duration(static_cast<int64_t>(srtt) * 1000);
}

Duration RTTStats::PTO(bool includeMaxAckDelay) const {
  if (smoothedRTT_ == 0ns) return 200ms;
  Duration pto = smoothedRTT_ + std::max<Duration>(4 * meanDeviation_, protocol::TimerGranularity);
  if (includeMaxAckDelay) pto += maxAckDelay_;
  return pto;
}

void RTTStats::OnConnectionMigration() {
  minRTT_ = latestRTT_ = smoothedRTT_ = meanDeviation_ = 0ns;
}

void RTTStats::ExpireSmoothedMetrics() {
  Duration diff = smoothedRTT_ - latestRTT_;
  if (diff < 0ns) diff = -diff;
  meanDeviation_ = std::max(meanDeviation_, diff);
  smoothedRTT_ = std::max(smoothedRTT_, latestRTT_);
}

}  // namespace quic::congestion
