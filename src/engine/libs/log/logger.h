// The engine's logger interface: three levels, a message and key/value pairs, with pairs that
// can be bound once (`With`) and are repeated on every line. Loggers never change after
// creation and may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/libs/log/value.h"

namespace engine::libs::log {

// Level bits: debug 1, info 2, error 4.
inline constexpr uint8_t kLevelDebug = 1;
inline constexpr uint8_t kLevelInfo = 2;
inline constexpr uint8_t kLevelError = 4;

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, const KeyVals& keyvals = {}) const = 0;
  virtual void Error(std::string_view msg, const KeyVals& keyvals = {}) const = 0;
  virtual void Info(std::string_view msg, const KeyVals& keyvals = {}) const = 0;
  // A logger that writes `keyvals` on every line after the ones already bound; the receiver
  // is left as it was.
  virtual LoggerPtr With(const KeyVals& keyvals) const = 0;
  // Whether a line at `level` (one of the level bits) can be written at all. A caller whose
  // line is costly to build (a hash, a whole answer in text) asks first and skips a line that
  // would be dropped; the lines it does write are the same either way. A logger that cannot
  // tell answers true.
  virtual bool Enabled(uint8_t /*level*/) const { return true; }
};

// A logger whose operations do nothing; its `With` returns the same logger.
LoggerPtr NewNopLogger();

}  // namespace engine::libs::log
