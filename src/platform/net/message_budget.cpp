#include "platform/net/message_budget.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace platform::net {

// What the budget's permits share: the budget may go while permits are still held.
struct MessageBudget::Core {
  explicit Core(size_t units) : total(units), units(units) {}

  // Each sender's gate (one permit at a time) and how many of its messages hold or wait for it.
  struct Gate {
    std::shared_ptr<concurrency::AsyncSemaphore> one = std::make_shared<concurrency::AsyncSemaphore>(1);
    size_t users = 0;
  };
  std::shared_ptr<concurrency::AsyncSemaphore> join(const std::string& sender) {
    std::lock_guard l(mu);
    Gate& g = gates[sender];
    ++g.users;
    return g.one;
  }
  void leave(const std::string& sender) {
    std::lock_guard l(mu);
    auto it = gates.find(sender);
    if (it != gates.end() && --it->second.users == 0) gates.erase(it);
  }

  const size_t total;
  concurrency::AsyncSemaphore units;
  // One waiter takes its units at a time, so two waiters never each hold part of what both need.
  concurrency::AsyncSemaphore turn{1};
  mutable std::mutex mu;
  std::unordered_map<std::string, Gate> gates;
};

MessageBudget::MessageBudget(size_t bytes)
    : core_(std::make_shared<Core>(std::max<size_t>(1, bytes / kUnit))) {}

size_t MessageBudget::InUse() const { return core_->units.InUse() * kUnit; }
size_t MessageBudget::Size() const { return core_->total * kUnit; }
size_t MessageBudget::Senders() const {
  std::lock_guard l(core_->mu);
  return core_->gates.size();
}

void MessageBudget::Permit::Release() {
  if (!core_) return;
  for (; units_ > 0; --units_) core_->units.Release();
  // The units first: the sender's next message, let through the gate now, finds them free.
  std::exchange(gate_, nullptr)->Release();
  core_->leave(owner_);
  core_.reset();
}

concurrency::Task<std::optional<MessageBudget::Permit>> MessageBudget::Enter(size_t bytes, std::string_view sender,
                                                                             const concurrency::Context& ctx) {
  // Messages under one unit pass at once; a larger one takes every unit it touches, so the
  // bytes let in never exceed the budget.
  if (bytes < kUnit) co_return Permit{};
  std::shared_ptr<Core> core = core_;
  const size_t want = std::min(core->total, (bytes + kUnit - 1) / kUnit);
  std::string owner(sender);
  // The sender's previous message first, outside the line: waiting for it in the line would
  // keep every other sender's message behind this one.
  auto gate = core->join(owner);
  if (!co_await gate->Acquire(ctx)) {
    core->leave(owner);
    co_return std::nullopt;
  }
  Permit p(core, gate, std::move(owner));  // from here on, p gives back the gate and what it took
  if (!co_await core->turn.Acquire(ctx)) co_return std::nullopt;
  for (; p.units_ < want; ++p.units_) {
    if (!co_await core->units.Acquire(ctx)) {
      core->turn.Release();
      co_return std::nullopt;
    }
  }
  core->turn.Release();
  co_return std::optional<Permit>(std::move(p));
}

}  // namespace platform::net
