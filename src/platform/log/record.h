// One log call as the formatters see it. A record only borrows its texts and fields: it lives
// for the duration of the call and formatters must not keep pointers into it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/log/clock.h"
#include "platform/log/field.h"
#include "platform/log/level.h"

namespace platform::log {

struct Record {
  Level level = Level::kInfo;
  TimePoint time;
  // The logger's name ("" when unnamed).
  std::string_view logger;
  std::string_view message;
  // Fields bound to the logger with With, oldest first, then the fields of the call.
  std::span<const Field> bound;
  std::span<const Field> fields;
  // The calling statement, when known (file is null otherwise).
  const char* file = nullptr;
  uint32_t line = 0;

  // Calls fn(const Field&) for the bound fields, then the call's fields.
  template <class Fn>
  void ForEachField(Fn&& fn) const {
    for (const Field& f : bound) fn(f);
    for (const Field& f : fields) fn(f);
  }
};

}  // namespace platform::log
