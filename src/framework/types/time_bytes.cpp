#include "framework/types/time_bytes.h"

namespace framework::types {

namespace {
// Nine fraction digits with trailing zeros kept, so that every text has the same length and
// bytewise order follows time order.
constexpr std::string_view kSortableTimeFormat = "2006-01-02T15:04:05.000000000";
}  // namespace

std::string FormatTimeBytes(const platform::gotext::Time& t) {
  return t.UTC().Format(kSortableTimeFormat);
}

}  // namespace framework::types
