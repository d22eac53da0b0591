// A formatter turns one record into one line of bytes. Each logger of the system has its own
// exact line shape, so formatters are pluggable: the built-in ones below cover text, JSON and
// key=value forms with settable keys and time forms, and `FunctionFormatter` lets a caller write
// any shape. Formatters are immutable after construction and may be used by many threads.
#pragma once

#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/log/clock.h"
#include "platform/log/record.h"

namespace platform::log {

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the line for `record` to `out`, line feed included. On failure nothing of the
  // line counts: the caller drops whatever was appended and reports the error.
  virtual Result<void> Format(const Record& record, std::string& out) const = 0;
};

// Writes the time of a record into a line.
using TimeWriter = std::function<void(std::string& out, TimePoint t)>;

// The default time form of the built-in formatters: AppendIsoMillis in the machine's zone.
TimeWriter IsoMillisTime(Zone zone = Zone::Local());

class FunctionFormatter : public Formatter {
 public:
  using Fn = std::function<Result<void>(const Record&, std::string&)>;
  explicit FunctionFormatter(Fn fn) : fn_(std::move(fn)) {}
  Result<void> Format(const Record& record, std::string& out) const override {
    return fn_(record, out);
  }

 private:
  Fn fn_;
};

}  // namespace platform::log
