#include "platform/concurrency/timer.h"

#include "platform/concurrency/timer_queue.h"
#include "platform/error.h"

namespace platform::concurrency {

using Clock = TimerQueue::Clock;

// The armed state lives under `mu`; a generation number tells a callback that a Stop or Reset
// came after it was queued, so stale callbacks do nothing.
struct Timer::State {
  Mutex mu;
  bool active GUARDED_BY(mu) = false;
  uint64_t gen GUARDED_BY(mu) = 0;
  TimerQueue::Handle handle GUARDED_BY(mu);
  const Chan<WallTime> c = Chan<WallTime>::Make(1);

  static void Arm(const std::shared_ptr<State>& s, Duration d) REQUIRES(s->mu) {
    uint64_t g = ++s->gen;
    s->active = true;
    std::weak_ptr<State> weak = s;
    s->handle = TimerQueue::Shared().Schedule(Clock::now() + d, [weak, g] {
      if (auto st = weak.lock()) st->Fire(g);
    });
  }

  void Fire(uint64_t g) EXCLUDES(mu) {
    ScopedLock lock(mu);
    if (!active || gen != g) return;
    active = false;
    handle = {};
    c.TrySend(std::chrono::system_clock::now());
  }

  // Disarms; true when it was armed.
  bool Disarm() REQUIRES(mu) {
    bool was = active;
    active = false;
    ++gen;
    TimerQueue::Shared().Cancel(handle);
    handle = {};
    return was;
  }
};

Timer::Timer(Duration d) : state_(std::make_shared<State>()) {
  ScopedLock lock(state_->mu);
  State::Arm(state_, d);
}

Timer::~Timer() {
  if (state_) Stop();
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    if (state_) Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

const Chan<WallTime>& Timer::C() const { return state_->c; }

bool Timer::Stop() {
  ScopedLock lock(state_->mu);
  return state_->Disarm();
}

bool Timer::Reset(Duration d) {
  ScopedLock lock(state_->mu);
  bool was = state_->Disarm();
  State::Arm(state_, d);
  return was;
}

struct Ticker::State {
  Mutex mu;
  bool active GUARDED_BY(mu) = false;
  uint64_t gen GUARDED_BY(mu) = 0;
  Duration period GUARDED_BY(mu){};
  Clock::time_point next GUARDED_BY(mu);
  TimerQueue::Handle handle GUARDED_BY(mu);
  const Chan<WallTime> c = Chan<WallTime>::Make(1);
  std::weak_ptr<State> self;

  void Schedule() REQUIRES(mu) {
    uint64_t g = gen;
    handle = TimerQueue::Shared().Schedule(next, [weak = self, g] {
      if (auto st = weak.lock()) st->Fire(g);
    });
  }

  void Start(Duration p) REQUIRES(mu) {
    Stop();
    ++gen;
    active = true;
    period = p;
    next = Clock::now() + p;
    Schedule();
  }

  void Stop() REQUIRES(mu) {
    active = false;
    ++gen;
    TimerQueue::Shared().Cancel(handle);
    handle = {};
  }

  void Fire(uint64_t g) EXCLUDES(mu) {
    ScopedLock lock(mu);
    if (!active || gen != g) return;
    // A full channel means the reader has not taken the last tick: this one is dropped.
    c.TrySend(std::chrono::system_clock::now());
    // Keep to the schedule; skip the ticks that are already late.
    auto now = Clock::now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
    Schedule();
  }
};

namespace {
void CheckPeriod(Ticker::Duration p, const char* text) {
  if (p <= Ticker::Duration::zero()) throw Panic(text);
}
}  // namespace

Ticker::Ticker(Duration period) {
  CheckPeriod(period, "non-positive interval for NewTicker");
  state_ = std::make_shared<State>();
  state_->self = state_;
  ScopedLock lock(state_->mu);
  state_->Start(period);
}

Ticker::~Ticker() {
  if (state_) Stop();
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    if (state_) Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

const Chan<WallTime>& Ticker::C() const { return state_->c; }

void Ticker::Stop() {
  ScopedLock lock(state_->mu);
  state_->Stop();
}

void Ticker::Reset(Duration period) {
  CheckPeriod(period, "non-positive interval for Ticker.Reset");
  ScopedLock lock(state_->mu);
  state_->Start(period);
}

}  // namespace platform::concurrency
