#include "engine/types/time/time.h"

#include <algorithm>

namespace engine::types::time {

Time Now() { return Time::Now(); }

Time Canonical(const Time& t) { return t.UTC(); }

std::string CanonicalTime(const Time& t) {
  return Canonical(t).Format(platform::gotext::kRFC3339Nano);
}

Time WeightedMedian(std::vector<std::optional<WeightedTime>> weightedTimes,
                    int64_t totalVotingPower) {
  std::stable_sort(weightedTimes.begin(), weightedTimes.end(),
                   [](const std::optional<WeightedTime>& a, const std::optional<WeightedTime>& b) {
                     if (!a) return false;
                     if (!b) return true;
                     return a->time.UnixNanos() < b->time.UnixNanos();
                   });
  int64_t median = totalVotingPower / 2;
  for (const auto& wt : weightedTimes) {
    if (!wt) continue;
    if (median <= wt->Weight) return wt->time;
    median -= wt->Weight;
  }
  return Time();
}

}  // namespace engine::types::time
