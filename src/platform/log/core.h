// A core is where lines go: a set of outputs, each a sink with its formatter and the lowest
// level it accepts (so one logger can write everything to the console and only info and above
// to a file). Cores are immutable after construction and shared by every logger built on them;
// any thread may write through one.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/log/clock.h"
#include "platform/log/formatter.h"
#include "platform/log/level.h"
#include "platform/log/record.h"
#include "platform/log/sink.h"

namespace platform::log {

struct Output {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const Formatter> formatter;
  Level min_level = Level::kTrace;
};

class Core {
 public:
  struct Options {
    std::vector<Output> outputs;
    std::shared_ptr<const Clock> clock = SystemClock();
    // Receives each failed format or write. The default prints "<time> write error: <reason>"
    // on standard error; a caller that reports failures itself passes a function that does
    // nothing.
    std::function<void(const Error&)> on_error;
  };

  explicit Core(Options options);

  // Formats `record` for every output that accepts its level and writes it. Every output is
  // tried; the first failure is returned (and each one reported through on_error). A formatter
  // that is shared by several outputs formats the record once.
  Result<void> Write(const Record& record) const;
  Result<void> Flush() const;

  TimePoint Now() const { return clock_->Now(); }
  // The lowest level that some output accepts (kOff when there are no outputs).
  Level MinLevel() const { return min_level_; }

 private:
  std::vector<Output> outputs_;
  std::shared_ptr<const Clock> clock_;
  std::function<void(const Error&)> on_error_;
  Level min_level_ = Level::kOff;
};

}  // namespace platform::log
