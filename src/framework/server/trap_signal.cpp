#include "framework/server/trap_signal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "engine/libs/os/signals.h"
#include "platform/concurrency/thread.h"

namespace framework::server {
namespace {

class Trap final : public SignalTrap {
 public:
  explicit Trap(std::function<void()> cleanup)
      : ch_(engine::libs::os::SignalChan::Make(1)), cleanup_(std::move(cleanup)) {
    engine::libs::os::Notify(ch_, {SIGINT, SIGTERM});
    thread_ = platform::concurrency::Thread("trap-signal", [this] { Wait(); });
  }
  ~Trap() override {
    engine::libs::os::StopNotify(ch_);
    ch_.Close();
    thread_.Join();
  }

 private:
  void Wait() {
    auto r = ch_.Recv();
    if (!r.ok) return;  // the trap was removed
    if (cleanup_) cleanup_();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(ExitCodeForSignal(r.value));
  }

  engine::libs::os::SignalChan ch_;
  std::function<void()> cleanup_;
  platform::concurrency::Thread thread_;
};

}  // namespace

int ExitCodeForSignal(int signo) {
  switch (signo) {
    case SIGINT:
      return 130;
    case SIGTERM:
      return 143;
    default:
      return 128;
  }
}

std::unique_ptr<SignalTrap> TrapSignal(std::function<void()> cleanup) {
  return std::make_unique<Trap>(std::move(cleanup));
}

}  // namespace framework::server
