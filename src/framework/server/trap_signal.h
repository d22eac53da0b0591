// The node's interrupt handling: on the first interrupt or termination signal the clean-up runs
// and the process ends with exit code 130 (interrupt), 143 (termination) or 128 (any other).
#pragma once

#include <functional>
#include <memory>

namespace framework::server {

// The waiting thread and its signal routing. Destroying the trap (without a signal having
// come) stops the routing and joins the thread; the signals get their default action back.
class SignalTrap {
 public:
  virtual ~SignalTrap() = default;
};

// Starts a thread that waits for SIGINT or SIGTERM; on the first one it runs `cleanup` and ends
// the process with the exit code of that signal. Standard output and error are flushed before
// the exit; static destructors do not run (other threads may still be using what they free).
std::unique_ptr<SignalTrap> TrapSignal(std::function<void()> cleanup);

// The exit code for a signal: 130 for SIGINT, 143 for SIGTERM, 128 otherwise.
int ExitCodeForSignal(int signo);

}  // namespace framework::server
