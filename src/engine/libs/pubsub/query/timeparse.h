// Reading the two time forms of event queries (through the shared Go-compatible time reader):
// RFC 3339 date-times ("2006-01-02T15:04:05Z07:00", fractional seconds accepted) and calendar
// dates ("2006-01-02", midnight UTC). Pure functions, safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace engine::libs::pubsub::query {

// An instant: seconds since 1970-01-01 UTC and nanoseconds within the second.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kDateLayout = "2006-01-02";

platform::Result<Instant> ParseRFC3339(std::string_view value);
platform::Result<Instant> ParseDate(std::string_view value);

}  // namespace engine::libs::pubsub::query
