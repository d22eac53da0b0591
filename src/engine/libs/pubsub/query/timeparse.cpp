#include "engine/libs/pubsub/query/timeparse.h"

#include "platform/gotext/time.h"

namespace engine::libs::pubsub::query {
namespace {

platform::Result<Instant> ParseWith(std::string_view layout, std::string_view value) {
  auto t = platform::gotext::Time::Parse(layout, value);
  if (!t) return std::unexpected(t.error());
  return Instant{t->UnixSeconds(), t->Nanosecond()};
}

}  // namespace

platform::Result<Instant> ParseRFC3339(std::string_view value) { return ParseWith(kRFC3339, value); }
platform::Result<Instant> ParseDate(std::string_view value) { return ParseWith(kDateLayout, value); }

}  // namespace engine::libs::pubsub::query
