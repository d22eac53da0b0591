// The command line's interrupt handler: the first hang-up, interrupt or termination signal
// writes an empty line to standard output and cancels the running command's context, so the
// daemon shuts down in order; a second one, before the process has ended, writes "Received
// another interrupt before graceful shutdown, terminating..." and ends the process at once
// with exit status -1 (255), without clean-up.
//
// The handler owns its signal thread; Close stops the delivery and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <initializer_list>
#include <memory>
#include <utility>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace ipfs::cmd::util {

class IntrHandler {
 public:
  // `count` is the running count of signals, `signal` the number of the one that came.
  using Handler = std::function<void(int count, int signal, IntrHandler& ih)>;

  IntrHandler() = default;
  ~IntrHandler();
  IntrHandler(const IntrHandler&) = delete;
  IntrHandler& operator=(const IntrHandler&) = delete;

  // Starts a thread that calls `handler` with the running count for each arriving signal. A
  // signal that arrives while one is still waiting is dropped.
  void Handle(Handler handler, std::initializer_list<int> signals);
  // Stops the delivery, ends the threads and waits for them. Idempotent.
  platform::Result<void> Close();

 private:
  std::vector<platform::concurrency::Chan<int>> chans_;
  std::vector<platform::concurrency::Thread> threads_;
  bool closed_ = false;
};

// Handles SIGHUP, SIGINT and SIGTERM; the context is cancelled on the first, whose number the
// context then holds under InterruptSignalKey (0 until a signal has come).
std::pair<std::unique_ptr<IntrHandler>, platform::concurrency::Context> SetupInterruptHandler(
    const platform::concurrency::Context& ctx);

// The first signal that cancelled a context of SetupInterruptHandler, so the command that ends
// can say which one it was (an interrupt is not a termination).
const platform::concurrency::ContextKey<std::shared_ptr<const std::atomic<int>>>& InterruptSignalKey();

// The line a stopping command writes for the signal that stopped it: "Received interrupt
// signal, shutting down..." for SIGINT, the termination or hang-up for SIGTERM or SIGHUP.
std::string ShutdownText(int signal);

// The descriptor limit: raised to IPFS_FD_MAX (or 8192) when the soft limit is below it.
struct FdLimitResult {
  bool changed = false;
  uint64_t newLimit = 0;
  std::optional<platform::Error> err;  // may come with changed (a limit raised only partly)
};
// The operating system's limit operations, replaceable for tests: get gives (soft, hard) or
// an error; set returns 0 or the system's error number.
struct FdLimitOps {
  std::function<platform::Result<std::pair<uint64_t, uint64_t>>()> getLimit;
  std::function<int(uint64_t soft, uint64_t hard)> setLimit;
};
FdLimitOps SystemFdLimitOps();
FdLimitResult ManageFdLimit();
FdLimitResult ManageFdLimitWith(const FdLimitOps& ops);
// IPFS_FD_MAX as an unsigned number; 0 when unset, empty or not a number (logged
// "bad value for IPFS_FD_MAX: %s").
uint64_t userMaxFDs();

}  // namespace ipfs::cmd::util
