// Process and file operations shared by the engine: ending the process with a message, trapping
// the interrupt and termination signals, folders and files, and running a root command with
// uniform error printing. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/libs/log/logger.h"
#include "engine/libs/os/signals.h"
#include "platform/bytes.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace engine::libs::os {

// Writes `text` and a line feed to standard output as is, then ends the process with code 1.
[[noreturn]] void Exit(std::string_view text);

// The task started by TrapSignal. On the interrupt or termination signal it logs
// "captured <name>, exiting...", runs the callback (when given) and ends the process with code
// 0. Destroying the trap stops listening and joins its thread.
class SignalTrap {
 public:
  SignalTrap(log::LoggerPtr logger, std::function<void()> callback);
  ~SignalTrap();
  SignalTrap(const SignalTrap&) = delete;
  SignalTrap& operator=(const SignalTrap&) = delete;

 private:
  SignalChan sigs_;
  platform::concurrency::Chan<platform::concurrency::Empty> stop_;
  platform::concurrency::Thread thread_;
};
std::unique_ptr<SignalTrap> TrapSignal(log::LoggerPtr logger, std::function<void()> callback = {});

// Sends the termination signal to the own process.
platform::Result<void> Kill();

// Creates the folder and its missing parents with `mode` when it does not exist; fails only when
// the creation fails ("could not create directory %v. %v").
platform::Result<void> EnsureDir(const std::string& dir, mode_t mode);
// False only when the path is reported not to exist.
bool FileExists(const std::string& path);
platform::Result<void> WriteFile(const std::string& path, platform::ByteView contents, mode_t mode);
// WriteFile, or Exit with "MustWriteFile failed: %v".
void MustWriteFile(const std::string& path, platform::ByteView contents, mode_t mode);

// A failure of a root command, optionally carrying the process exit code it asks for.
struct CommandFailure {
  platform::Error error;
  std::optional<int> exitCode;
};
using CommandResult = std::expected<void, CommandFailure>;

// Runs a root command that prints neither its errors nor its usage itself. On failure writes
// "ERROR: <error>" and a line feed to standard error, calls `Exit` with the failure's exit code
// (1 when it has none) and returns the failure.
struct Executor {
  std::function<CommandResult()> Command;
  std::function<void(int)> Exit;
  // The "trace" setting: print the failure in its detailed form.
  bool trace = false;
  CommandResult Execute() const;
};

}  // namespace engine::libs::os
