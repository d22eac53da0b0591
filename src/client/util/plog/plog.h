// The client's leveled logger and the panic log.
//
// A line is key=value text: time, level, msg, then the caller's fields in order, for example
//   time="2021-06-01T10:00:00+08:00" level=error msg="query failed" err="timeout"
// Values that hold anything but letters, digits and -._/@^+ are double-quoted with escapes.
// Lines below the logger's level (info by default) are dropped; the others go to standard
// error and to the file writer (the rotating `log/block.log`), when one is attached.
// Fields whose key names a secret (pwd, password, passphrase, mnemonic, seed, passwd_group,
// private_key) are written as "[redacted]". All calls are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace client::util::plog {

enum class Level { kPanic, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

using Fields = std::vector<std::pair<std::string, std::string>>;
using Writer = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The text of one line, newline included.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       const Fields& fields);

class Logger {
 public:
  explicit Logger(Level level = Level::kInfo, Clock clock = nullptr);

  // Replaces where lines go: standard error (default: the process's stderr) and the file
  // writer (default: none).
  void SetStderr(Writer w);
  void SetFileWriter(Writer w);

  bool Enabled(Level level) const { return level <= level_; }
  void Log(Level level, std::string_view msg, const Fields& fields = {});
  void Error(std::string_view msg, const Fields& fields = {}) { Log(Level::kError, msg, fields); }
  void Warn(std::string_view msg, const Fields& fields = {}) { Log(Level::kWarn, msg, fields); }
  void Info(std::string_view msg, const Fields& fields = {}) { Log(Level::kInfo, msg, fields); }
  void Debug(std::string_view msg, const Fields& fields = {}) { Log(Level::kDebug, msg, fields); }

 private:
  const Level level_;
  const Clock clock_;
  std::mutex mu_;
  Writer stderr_;  // guarded by mu_
  Writer file_;    // guarded by mu_
};

// Writes `text` to `log/panic.log` under `work_dir`, truncating what was there. The folder is
// created when missing.
platform::Result<void> WritePanicLog(const std::string& work_dir, std::string_view text);

}  // namespace client::util::plog
