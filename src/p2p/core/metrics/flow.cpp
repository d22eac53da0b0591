#include "p2p/core/metrics/flow.h"

#include <algorithm>
#include <cmath>

namespace p2p::core::metrics::flow {

namespace {
// Weight of a new instant rate: a time constant of one second at one sample a second.
const double kAlpha = 1 - std::exp(-1.0);
// Below this a meter counts as idle.
constexpr double kIdleRate = 1e-13;
}  // namespace

Meter::Meter(Sweeper* sweeper) : sweeper_(sweeper) {
  snapshot_.LastUpdate = sweeper_->Now();
}

void Meter::Mark(uint64_t n) {
  if (n == 0) return;
  if (accumulator_.fetch_add(n, std::memory_order_acq_rel) == 0) sweeper_->Announce(shared_from_this());
}

Snapshot Meter::GetSnapshot() const {
  std::shared_lock l(sweeper_->snapshot_mu_);
  return snapshot_;
}

void Meter::Reset() {
  std::unique_lock l(sweeper_->snapshot_mu_);
  accumulator_.store(0, std::memory_order_release);
  snapshot_.Rate = 0;
  snapshot_.Total = 0;
}

Sweeper::Sweeper(std::function<Clock::time_point()> now, bool run_thread) : now_(std::move(now)) {
  {
    platform::concurrency::ScopedLock l(mu_);
    last_sample_ = now_();
  }
  if (run_thread) thread_ = platform::concurrency::Thread("flow-sweeper", [this] { Run(); });
}

Sweeper::~Sweeper() {
  {
    platform::concurrency::ScopedLock l(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.Join();
}

void Sweeper::Announce(std::shared_ptr<Meter> m) {
  {
    platform::concurrency::ScopedLock l(mu_);
    pending_.push_back(std::move(m));
  }
  cv_.NotifyAll();
}

void Sweeper::Run() {
  platform::concurrency::ScopedLock l(mu_);
  while (!stop_) {
    // Idle: no ticks until a meter is announced.
    cv_.Wait(mu_, [&] { return stop_ || !pending_.empty() || !active_.empty(); });
    if (stop_) return;
    if (active_.empty()) last_sample_ = now_();
    auto next = Clock::now() + std::chrono::seconds(1);
    while (!stop_ && (!active_.empty() || !pending_.empty())) {
      cv_.WaitUntil(mu_, next, [&] { return stop_; });
      if (stop_) return;
      mu_.unlock();
      Sample();
      mu_.lock();
      next += std::chrono::seconds(1);
    }
  }
}

void Sweeper::Sample() {
  const Clock::time_point now = now_();
  platform::concurrency::ScopedLock l(mu_);
  double elapsed = std::chrono::duration<double>(now - last_sample_).count();
  if (elapsed <= 0) elapsed = 1;
  last_sample_ = now;
  std::unique_lock snap(snapshot_mu_);

  for (auto& m : pending_) {
    if (m->active_) continue;
    // Continue from the kept total: the pending bytes come on top of it.
    m->accumulator_.fetch_add(m->snapshot_.Total, std::memory_order_acq_rel);
    m->active_ = true;
    active_.push_back(std::move(m));
  }
  pending_.clear();

  std::vector<std::shared_ptr<Meter>> still;
  still.reserve(active_.size());
  for (auto& m : active_) {
    Snapshot& s = m->snapshot_;
    uint64_t total = m->accumulator_.load(std::memory_order_acquire);
    double instant = (static_cast<double>(total) - static_cast<double>(s.Total)) / elapsed;
    if (total != s.Total) s.LastUpdate = now;
    s.Rate = s.Rate == 0 ? instant : s.Rate + kAlpha * (instant - s.Rate);
    s.Total = total;
    if (s.Rate <= kIdleRate) {
      uint64_t expected = total;
      // Bytes marked meanwhile keep the meter active.
      if (m->accumulator_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        s.Rate = 0;
        m->active_ = false;
        continue;
      }
    }
    still.push_back(std::move(m));
  }
  active_ = std::move(still);
}

std::shared_ptr<Sweeper> GlobalSweeper() {
  static auto s = std::make_shared<Sweeper>([] { return Clock::now(); }, true);
  return s;
}

std::shared_ptr<Meter> MeterRegistry::Get(const std::string& name) {
  std::lock_guard l(mu_);
  auto& m = meters_[name];
  if (!m) m = std::make_shared<Meter>(sweeper_.get());
  return m;
}

void MeterRegistry::ForEach(const std::function<void(const std::string&, const Meter&)>& f) const {
  std::vector<std::pair<std::string, std::shared_ptr<Meter>>> copy;
  {
    std::lock_guard l(mu_);
    copy.assign(meters_.begin(), meters_.end());
  }
  for (const auto& [name, m] : copy) f(name, *m);
}

void MeterRegistry::TrimIdle(Clock::time_point t) {
  std::lock_guard l(mu_);
  std::erase_if(meters_, [&](const auto& kv) { return kv.second->GetSnapshot().LastUpdate < t; });
}

void MeterRegistry::Clear() {
  std::lock_guard l(mu_);
  meters_.clear();
}

}  // namespace p2p::core::metrics::flow
