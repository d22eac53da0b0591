#include "quic/internal/utils/timer.h"

namespace quic::utils {

namespace {
constexpr auto kNever = std::chrono::hours(24 * 365 * 100);
}

Timer::Timer() : t_(kNever) {}

void Timer::Reset(Time deadline) {
  if (deadline == deadline_ && !read_) return;
  if (!read_ && !IsZero(deadline) && !IsZero(armed_) && armed_ <= deadline) {
    // The earlier firing stands: the owner looks at the new deadline when it comes.
    deadline_ = deadline;
    return;
  }
  if (!t_.Stop() && !read_) (void)t_.C().TryRecv();
  if (!IsZero(deadline)) t_.Reset(deadline - std::chrono::steady_clock::now());
  read_ = false;
  deadline_ = deadline;
  armed_ = deadline;
}

}  // namespace quic::utils
