// The engine's canonical clock: time-stamps in UTC with nanoseconds, their RFC 3339 text, and
// the weighted median that sets a block's time. Pure functions except Now; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gotext/time.h"

namespace engine::types::time {

using platform::gotext::Time;

// The current time, canonical.
Time Now();
// The same instant in UTC.
Time Canonical(const Time& t);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" zone.
std::string CanonicalTime(const Time& t);

struct WeightedTime {
  Time time;
  int64_t Weight = 0;
};

inline WeightedTime NewWeightedTime(Time t, int64_t w) { return WeightedTime{t, w}; }

// The time at which half of the total weight (integer division) is reached, walking the
// entries in time order; absent entries are skipped. The zero time when the walk ends.
Time WeightedMedian(std::vector<std::optional<WeightedTime>> weightedTimes, int64_t totalVotingPower);

}  // namespace engine::types::time
