#include "platform/net/message_budget.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace platform::net {

// What the budget's permits share: the budget may go while permits are still held.
struct MessageBudget::Core {
  Core(size_t units, size_t share) : total(units), share(std::clamp<size_t>(share, 1, units)), units(units) {}

  // Each sender's share (at most `share` units at a time), the turn of its waiters at it, and
  // how many of its messages hold or wait for it.
  struct Gate {
    std::shared_ptr<concurrency::AsyncSemaphore> mine;
    std::shared_ptr<concurrency::AsyncSemaphore> turn = std::make_shared<concurrency::AsyncSemaphore>(1);
    size_t users = 0;
  };
  std::pair<std::shared_ptr<concurrency::AsyncSemaphore>, std::shared_ptr<concurrency::AsyncSemaphore>> join(
      const std::string& sender) {
    std::lock_guard l(mu);
    Gate& g = gates[sender];
    if (!g.mine) g.mine = std::make_shared<concurrency::AsyncSemaphore>(share);
    ++g.users;
    return {g.mine, g.turn};
  }
  void leave(const std::string& sender) {
    std::lock_guard l(mu);
    auto it = gates.find(sender);
    if (it != gates.end() && --it->second.users == 0) gates.erase(it);
  }

  const size_t total;
  const size_t share;
  concurrency::AsyncSemaphore units;
  // One waiter takes its units at a time, so two waiters never each hold part of what both need.
  concurrency::AsyncSemaphore turn{1};
  mutable std::mutex mu;
  std::unordered_map<std::string, Gate> gates;
};

MessageBudget::MessageBudget(size_t bytes, size_t senderShare)
    : core_(std::make_shared<Core>(std::max<size_t>(1, bytes / kUnit), senderShare / kUnit)) {}

size_t MessageBudget::InUse() const { return core_->units.InUse() * kUnit; }
size_t MessageBudget::Size() const { return core_->total * kUnit; }
size_t MessageBudget::Senders() const {
  std::lock_guard l(core_->mu);
  return core_->gates.size();
}

size_t MessageBudget::ShareInUse(std::string_view sender) const {
  std::lock_guard l(core_->mu);
  auto it = core_->gates.find(std::string(sender));
  return it == core_->gates.end() ? 0 : it->second.mine->InUse() * kUnit;
}

void MessageBudget::Permit::Release() {
  if (!core_) return;
  // The budget's units first: the sender's next message, let through its share now, finds them
  // free.
  for (size_t n = std::exchange(budgetUnits_, 0); n > 0; --n) core_->units.Release();
  for (size_t n = std::exchange(shareUnits_, 0); n > 0; --n) gate_->Release();
  gate_.reset();
  core_->leave(owner_);
  core_.reset();
}

concurrency::Task<bool> MessageBudget::Permit::EnterBudget(const concurrency::Context& ctx) {
  if (!core_ || budgetUnits_ == shareUnits_) co_return true;
  std::shared_ptr<Core> core = core_;
  // One waiter takes its units at a time, so two never each hold part of what both need; what
  // was taken is given back at once if the wait ends first.
  if (!co_await core->turn.Acquire(ctx)) co_return false;
  while (budgetUnits_ < shareUnits_) {
    if (!co_await core->units.Acquire(ctx)) {
      for (size_t n = std::exchange(budgetUnits_, 0); n > 0; --n) core->units.Release();
      core->turn.Release();
      co_return false;
    }
    ++budgetUnits_;
  }
  core->turn.Release();
  co_return true;
}

concurrency::Task<std::optional<MessageBudget::Permit>> MessageBudget::EnterShare(size_t bytes,
                                                                                  std::string_view sender,
                                                                                  const concurrency::Context& ctx) {
  // Messages under one unit pass at once; a larger one takes every unit it touches (a message
  // larger than a sender's share takes the whole share), so the bytes let in never exceed the
  // budget.
  if (bytes < kUnit) co_return Permit{};
  std::shared_ptr<Core> core = core_;
  const size_t want = std::min(core->share, (bytes + kUnit - 1) / kUnit);
  std::string owner(sender);
  // The sender's own share, outside the budget's line: waiting for it in the line would keep
  // every other sender's message behind this one. The sender's turn keeps two of its messages
  // from each holding part of what both need.
  auto [mine, turn] = core->join(owner);
  if (!co_await turn->Acquire(ctx)) {
    core->leave(owner);
    co_return std::nullopt;
  }
  Permit p(core, mine, std::move(owner));  // from here on, p gives back what it took
  for (; p.shareUnits_ < want; ++p.shareUnits_) {
    if (!co_await mine->Acquire(ctx)) {
      turn->Release();
      co_return std::nullopt;
    }
  }
  turn->Release();
  co_return std::optional<Permit>(std::move(p));
}

concurrency::Task<bool> MessageBudget::Permit::EnterBudgetWithin(concurrency::Context ctx,
                                                                 concurrency::Context::Clock::duration wait) {
  auto [wctx, cancel] = concurrency::WithTimeout(ctx, wait);
  const bool in = co_await EnterBudget(wctx);
  cancel();
  co_return in;
}

concurrency::Task<std::optional<MessageBudget::Permit>> MessageBudget::EnterShareWithin(
    size_t bytes, std::string sender, concurrency::Context ctx, concurrency::Context::Clock::duration wait) {
  auto [wctx, cancel] = concurrency::WithTimeout(ctx, wait);
  std::optional<Permit> p = co_await EnterShare(bytes, sender, wctx);
  cancel();
  co_return p;
}

concurrency::Task<std::optional<MessageBudget::Permit>> MessageBudget::Enter(size_t bytes, std::string_view sender,
                                                                             const concurrency::Context& ctx) {
  std::optional<Permit> p = co_await EnterShare(bytes, sender, ctx);
  if (!p) co_return std::nullopt;
  if (!co_await p->EnterBudget(ctx)) co_return std::nullopt;
  co_return p;
}

}  // namespace platform::net
