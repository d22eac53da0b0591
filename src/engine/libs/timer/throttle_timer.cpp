#include "engine/libs/timer/throttle_timer.h"

#include "platform/concurrency/select.h"

namespace engine::libs::timer {

using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;
using Clock = std::chrono::steady_clock;

ThrottleTimer::ThrottleTimer(std::string name, Duration dur)
    : Name(std::move(name)), Ch(Chan<Empty>::Make()), dur_(dur), quit_(Chan<Empty>::Make()) {
  thread_ = platform::concurrency::Thread("throttle-" + Name, [this] { Run(); });
}

ThrottleTimer::~ThrottleTimer() { Stop(); }

void ThrottleTimer::Set() {
  ScopedLock lock(mtx_);
  if (isSet_ || stopped_) return;
  isSet_ = true;
  deadline_ = Clock::now() + dur_;
  cv_.NotifyAll();
}

void ThrottleTimer::Unset() {
  ScopedLock lock(mtx_);
  isSet_ = false;
  deadline_.reset();
}

bool ThrottleTimer::Stop() {
  bool pending;
  {
    ScopedLock lock(mtx_);
    if (stopped_) return false;
    stopped_ = true;
    quit_.Close();
    pending = deadline_.has_value();
    deadline_.reset();
    cv_.NotifyAll();
  }
  thread_.Join();
  return pending;
}

void ThrottleTimer::Run() {
  ScopedLock lock(mtx_);
  while (!stopped_) {
    if (!deadline_) {
      cv_.Wait(mtx_);
      continue;
    }
    if (Clock::now() < *deadline_) {
      cv_.WaitUntil(mtx_, *deadline_);
      continue;
    }
    deadline_.reset();
    fireRoutine();
  }
}

void ThrottleTimer::fireRoutine() {
  int outcome = -1;
  Select()
      .Send(Ch, Empty{}, [&] { outcome = 0; })
      .Recv(quit_, [&] { outcome = 1; })
      .Default([&] { outcome = 2; })
      .Run();
  if (outcome == 0) {
    isSet_ = false;
  } else if (outcome == 2) {
    // Nobody was receiving: try again one period later, still armed.
    deadline_ = Clock::now() + dur_;
  }
}

bool Stop(ThrottleTimer* t) { return t ? t->Stop() : false; }

}  // namespace engine::libs::timer
