#include "platform/net/message_budget.h"

#include <algorithm>

namespace platform::net {

MessageBudget::MessageBudget(size_t bytes)
    : total_(std::max<size_t>(1, bytes / kUnit)), units_(total_) {}

void MessageBudget::Permit::Release() {
  if (!b_) return;
  for (; units_ > 0; --units_) b_->units_.Release();
  b_ = nullptr;
}

concurrency::Task<std::optional<MessageBudget::Permit>> MessageBudget::Enter(size_t bytes,
                                                                             const concurrency::Context& ctx) {
  // Messages under one unit pass at once; a larger one takes every unit it touches, so the
  // bytes let in never exceed the budget.
  if (bytes < kUnit) co_return Permit{};
  const size_t want = std::min(total_, (bytes + kUnit - 1) / kUnit);
  if (!co_await turn_.Acquire(ctx)) co_return std::nullopt;
  Permit p(this, 0);
  for (; p.units_ < want; ++p.units_) {
    if (!co_await units_.Acquire(ctx)) {
      turn_.Release();
      co_return std::nullopt;  // p gives back what it took
    }
  }
  turn_.Release();
  co_return std::optional<Permit>(std::move(p));
}

}  // namespace platform::net
