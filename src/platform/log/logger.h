// The leveled, structured logger. A Logger is an immutable value: copying it is cheap (one
// shared pointer), and With/Named/WithThreshold return new loggers and leave the receiver as it
// was. Any thread may use any logger.
//
// A line passes when its level is at or above the logger's threshold and some output of the
// core accepts it. The threshold may change along With: level rules name a field (key and
// value) and the threshold that a logger bound to that field gets. With walks the new fields
// from the last to the first; the first field that matches a rule's key and value sets the
// threshold to the rule's; when some field has a rule's key but no rule's value, the threshold
// returns to the logger's initial one; otherwise it stays. This is how per-module filters work
// ("module" = "consensus" -> debug, every other module -> the default).
#pragma once

#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/core.h"
#include "platform/log/field.h"
#include "platform/log/level.h"

namespace platform::log {

struct LevelRule {
  std::string key;
  Value value;
  Level threshold;
};

struct LoggerOptions {
  Level threshold = Level::kInfo;
  std::string name;
  // Later rules for the same key and value replace earlier ones.
  std::vector<LevelRule> rules;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  explicit Logger(std::shared_ptr<const Core> core);
  Logger(std::shared_ptr<const Core> core, LoggerOptions options);

  Logger With(std::span<const Field> fields) const;
  Logger With(std::initializer_list<Field> fields) const {
    return With(std::span<const Field>(fields.begin(), fields.size()));
  }
  Logger With(std::string key, Value value) const;
  // The name joined to this logger's name with "." (or the name alone when this one has none).
  Logger Named(std::string_view name) const;
  Logger WithThreshold(Level threshold) const;

  Level threshold() const;
  std::string_view name() const;
  std::span<const Field> bound() const;
  const std::shared_ptr<const Core>& core() const;
  // Whether a line of this level would be written by some output.
  bool Enabled(Level level) const;

  // Writes one line. Returns the first format or write failure (already reported through the
  // core's error function); a filtered line is a success.
  Result<void> Log(Level level, std::string_view message, std::span<const Field> fields,
                   const std::source_location& where = std::source_location::current()) const;

  void Trace(std::string_view message, std::initializer_list<Field> fields = {},
             const std::source_location& where = std::source_location::current()) const {
    (void)Log(Level::kTrace, message, Span(fields), where);
  }
  void Debug(std::string_view message, std::initializer_list<Field> fields = {},
             const std::source_location& where = std::source_location::current()) const {
    (void)Log(Level::kDebug, message, Span(fields), where);
  }
  void Info(std::string_view message, std::initializer_list<Field> fields = {},
            const std::source_location& where = std::source_location::current()) const {
    (void)Log(Level::kInfo, message, Span(fields), where);
  }
  void Warn(std::string_view message, std::initializer_list<Field> fields = {},
            const std::source_location& where = std::source_location::current()) const {
    (void)Log(Level::kWarn, message, Span(fields), where);
  }
  void Error(std::string_view message, std::initializer_list<Field> fields = {},
             const std::source_location& where = std::source_location::current()) const {
    (void)Log(Level::kError, message, Span(fields), where);
  }

  Result<void> Flush() const;

 private:
  struct State;
  explicit Logger(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static std::span<const Field> Span(std::initializer_list<Field> f) {
    return std::span<const Field>(f.begin(), f.size());
  }
  std::shared_ptr<const State> state_;
};

}  // namespace platform::log
