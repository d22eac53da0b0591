// Severity levels shared by every logger of the process. The set is the union of the level
// names the system's loggers use (debug/info/error of the engine, the syslog-like scale of the
// chain module, the leveled logger of the client, and debug..fatal of the IPFS node). Each
// logger uses its own subset; the order below is only meaningful inside one subset, which is
// all a threshold needs.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace platform::log {

enum class Level : uint8_t {
  kTrace,
  kDebug,
  kInfo,
  kNotice,
  kWarn,
  kError,
  kCritical,
  kDPanic,
  kPanic,
  kAlert,
  kFatal,
  kEmergency,
  // Only as a threshold: nothing passes.
  kOff,
};

// Lower-case name: "trace", "debug", "info", "notice", "warn", "error", "critical", "dpanic",
// "panic", "alert", "fatal", "emergency", "off".
std::string_view LevelName(Level level);

// Parses a level name in any mix of cases; also accepts "warning" for kWarn. Other texts give
// the error `unknown log level "text"`.
Result<Level> ParseLevel(std::string_view text);

}  // namespace platform::log
