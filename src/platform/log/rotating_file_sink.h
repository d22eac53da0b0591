// A log file that changes every rotation period, with a link to the current file and removal
// of old files.
//
// Periods are counted from the Unix epoch (with 24 hours each starts at 00:00 UTC). Every write
// goes to the file whose name is `pattern` (strftime conversions) applied to the start of the
// current period in `zone`. The first write, and the first write of each new period, opens the
// period's file for appending (creating it and its folder when missing), closes the previous
// file and rotates:
//   1. a companion file "<new file>_lock" is created exclusively (when it exists another
//      writer is rotating and this rotation is skipped) and removed at the end;
//   2. when a link name is set, a symbolic link "<new file>_symlink" to the new file is made
//      and renamed over the link name, so the link always names the current file; a link name
//      that exists as something other than a symbolic link is left alone and reported;
//   3. when a maximum age is set and the link step did not fail, every regular file of the
//      current file's folder whose name matches the pattern (conversions match anything; names
//      ending in "_lock" or "_symlink" never), other than the current file, and whose
//      modification time is not later than now less the maximum age, is removed.
// A failed rotation step is reported through `on_rotate_error` and writing goes on. When the
// period's file cannot be opened, that write fails and the next write tries again.
//
// Thread-safe: writes and rotations are serialised by the sink's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/clock.h"
#include "platform/log/sink.h"

namespace platform::log {

class RotatingFileSink : public Sink {
 public:
  struct Options {
    // strftime pattern of the file names, e.g. "log/block.log.%Y%m%d%H%M".
    std::string pattern;
    // Path of the link to the current file; empty for none.
    std::string link_name;
    std::chrono::seconds rotation_time = std::chrono::hours(24);
    // Zero keeps every file.
    std::chrono::seconds max_age = std::chrono::hours(24 * 7);
    std::shared_ptr<const Clock> clock = SystemClock();
    Zone zone = Zone::Local();
    // Permission bits of created files (before the umask).
    mode_t mode = 0644;
    // Receives failed rotation steps; the default prints "failed to rotate: <reason>\n" on
    // standard error.
    std::function<void(const Error&)> on_rotate_error;
  };

  // Checks the options; opens nothing yet.
  static Result<std::shared_ptr<RotatingFileSink>> Create(Options options);

  ~RotatingFileSink() override;
  Result<void> Write(std::string_view line) override;
  Result<void> Flush() override;

  // Name of the file that writes now go to ("" before the first write).
  std::string CurrentFile() const;

 private:
  explicit RotatingFileSink(Options options);
  Result<void> Rotate(const std::string& file);  // requires mu_
  Result<void> Link(const std::string& file);    // requires mu_
  void Prune(const std::string& file);           // requires mu_
  void Report(const Error& e) const;

  Options options_;
  mutable std::mutex mu_;
  int fd_ = -1;            // guarded by mu_
  std::string current_;    // guarded by mu_
};

}  // namespace platform::log
