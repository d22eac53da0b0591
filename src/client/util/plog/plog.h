// The client's leveled logger and the panic log.
//
// A line is key=value text: time, level, msg, then the caller's fields in order, for example
//   time="2021-06-01T10:00:00+08:00" level=error msg="query failed" err=timeout
// A value that holds anything but ASCII letters, digits and -._/@^+ is written as a quoted
// string literal (the platform's Go-compatible quoting). Fields whose key names a secret (pwd,
// password, passphrase, mnemonic, seed, passwd_group, private_key) are written as
// "[redacted]", so secrets never reach a log line.
//
// Lines below the logger's level (info by default) are dropped; the others go to standard error
// and, from info up, to the file output. `Open` sets the file output up as the program runs it:
// `log/block.log` under the working directory is a link to the current file of a set named
// `block.log.YYYYMMDDhhmm`, a new file every 24 hours, files older than seven days removed.
//
// A Logger is immutable after construction; all calls are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/log/clock.h"

namespace platform::log {
class Core;
class Sink;
}  // namespace platform::log

namespace client::util::plog {

enum class Level { kPanic, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

using Fields = std::vector<std::pair<std::string, std::string>>;

// The text of one line, newline included, with the time written in `zone`.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       const Fields& fields,
                       const platform::log::Zone& zone = platform::log::Zone::Local());

class Logger {
 public:
  struct Options {
    Level level = Level::kInfo;
    // Standard error unless replaced (tests capture lines here).
    std::shared_ptr<platform::log::Sink> stderr_sink;
    // Receives lines from info up; none when null.
    std::shared_ptr<platform::log::Sink> file_sink;
    std::shared_ptr<const platform::log::Clock> clock = platform::log::SystemClock();
    platform::log::Zone zone = platform::log::Zone::Local();
  };

  // Writes to standard error only, at level info.
  Logger();
  explicit Logger(Options options);

  // Standard error plus the rotating `log/block.log` under `work_dir` ("" for the working
  // directory). The folder is created on the first line; nothing is opened here.
  static platform::Result<Logger> Open(const std::string& work_dir, Options options);

  bool Enabled(Level level) const { return level <= level_; }
  void Log(Level level, std::string_view msg, const Fields& fields = {}) const;
  void Error(std::string_view msg, const Fields& fields = {}) const {
    Log(Level::kError, msg, fields);
  }
  void Warn(std::string_view msg, const Fields& fields = {}) const {
    Log(Level::kWarn, msg, fields);
  }
  void Info(std::string_view msg, const Fields& fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Debug(std::string_view msg, const Fields& fields = {}) const {
    Log(Level::kDebug, msg, fields);
  }

 private:
  Level level_;
  std::shared_ptr<const platform::log::Core> core_;
};

// Writes `text` to `log/panic.log` under `work_dir`, truncating what was there. The folder is
// created when missing.
platform::Result<void> WritePanicLog(const std::string& work_dir, std::string_view text);

}  // namespace client::util::plog
