#include "platform/concurrency/select.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/concurrency/timer_queue.h"
#include "platform/error.h"

namespace platform::concurrency {
namespace detail {
namespace {

// A per-thread generator for the order in which ready cases are tried.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t s = (uint64_t{rd()} << 32) ^ rd();
    return s ? s : 0x9e3779b97f4a7c15ULL;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545f4914f6cdd1dULL;
}

// Room for the usual number of cases on the stack; more spill to the heap.
constexpr size_t kInlineCases = 8;

// Holds the locks of a set of channels, taken in address order so that two Selects over the
// same channels cannot deadlock.
class LockSet {
 public:
  void Add(ChanCore* c) { chans_.emplace_back(c); }
  // Sorts and drops repeats (one channel may serve several cases).
  void Seal() {
    std::sort(chans_.begin(), chans_.end());
    size_ = static_cast<size_t>(std::unique(chans_.begin(), chans_.end()) - chans_.begin());
  }
  ~LockSet() { Unlock(); }
  void Lock() NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = 0; i < size_; ++i) chans_[i]->mutex().lock();
    locked_ = true;
  }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (!locked_) return;
    for (size_t i = size_; i > 0; --i) chans_[i - 1]->mutex().unlock();
    locked_ = false;
  }

 private:
  InlineVector<ChanCore*, kInlineCases> chans_;
  size_t size_ = 0;
  bool locked_ = false;
};

// Locks every channel of the select and completes the first ready case, trying them in a
// random order so that ready ones are picked uniformly. Answers the case's index and receive
// flag with the locks released, or nothing with the locks still held (the caller then waits
// under them or gives up). Both the blocking and the awaitable select start here.
std::optional<std::pair<int, bool>> TryReadyCase(std::span<SelectCase> cases,
                                                 InlineVector<int, kInlineCases>& order,
                                                 LockSet& locks) NO_THREAD_SAFETY_ANALYSIS {
  for (size_t i = order.size(); i > 1; --i) {
    std::swap(order[i - 1], order[NextRandom() % i]);
  }
  locks.Seal();
  locks.Lock();
  for (int i : order) {
    SelectCase& c = cases[i];
    PendingWake wake;
    bool ok = true;
    OpState st = c.isSend ? c.chan->TrySendLocked(c.elem, &wake)
                          : c.chan->TryRecvLocked(c.elem, &ok, &wake);
    if (st == OpState::kClosed) {
      locks.Unlock();
      throw Panic("send on closed channel");
    }
    if (st == OpState::kDone) {
      locks.Unlock();
      wake.Fire();
      return std::make_pair(i, ok);
    }
  }
  return std::nullopt;
}

}  // namespace

void AsyncSelectWait::Unqueue() NO_THREAD_SAFETY_ANALYSIS {
  if (timer) {
    TimerQueue::Shared().Cancel(timer);
    timer = {};
  }
  if (!queued) return;
  queued = false;
  LockSet locks;
  for (auto& c : chans) locks.Add(c.get());
  locks.Seal();
  locks.Lock();
  for (size_t k = 0; k < sudogs.size(); ++k) chans[k]->DequeueLocked(&sudogs[k]);
  locks.Unlock();
}

std::optional<std::pair<int, bool>> StartAsyncSelect(
    std::span<SelectCase> cases, bool hasDefault,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::shared_ptr<AsyncSelectWait>& wait) NO_THREAD_SAFETY_ANALYSIS {
  InlineVector<int, kInlineCases> order;
  LockSet locks;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].chan) {
      order.emplace_back(static_cast<int>(i));
      locks.Add(cases[i].chan.get());
    }
  }
  if (order.empty() && !hasDefault && !deadline) {
    throw Panic("select with no channel, timeout or default can never proceed");
  }
  if (auto done = TryReadyCase(cases, order, locks)) return done;
  if (hasDefault) return std::make_pair(kSelectDefault, false);
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return std::make_pair(kSelectTimeout, false);
  }
  if (!wait) return std::nullopt;

  // A timer or a counterpart may complete the wait before it is fully queued; its owner
  // resumes only after this returns, and then takes every entry out again.
  if (deadline) {
    // The timer keeps only a weak hold: a wait completed by a channel goes away without it.
    std::weak_ptr<AsyncSelectWait> weak = wait;
    wait->timer = TimerQueue::Shared().Schedule(*deadline, [weak] {
      auto w = weak.lock();
      if (w && w->waiter.TryClaim()) w->waiter.Wake(kSelectTimeout, false);
    });
  }
  for (int i : order) {
    Sudog& s = wait->sudogs.emplace_back();
    s.waiter = &wait->waiter;
    s.index = i;
    s.elem = cases[i].elem;
    s.isSend = cases[i].isSend;
    wait->chans.emplace_back(cases[i].chan);
  }
  for (size_t k = 0; k < order.size(); ++k) wait->chans[k]->EnqueueLocked(&wait->sudogs[k]);
  wait->queued = true;
  locks.Unlock();
  return std::nullopt;
}

std::pair<int, bool> RunSelect(std::span<SelectCase> cases, bool hasDefault,
                               std::optional<std::chrono::steady_clock::time_point> deadline)
    NO_THREAD_SAFETY_ANALYSIS {
  InlineVector<int, kInlineCases> order;
  LockSet locks;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].chan) {
      order.emplace_back(static_cast<int>(i));
      locks.Add(cases[i].chan.get());
    }
  }
  if (order.empty()) {
    if (hasDefault) return {kSelectDefault, false};
    if (!deadline) throw Panic("select with no channel, timeout or default can never proceed");
    std::this_thread::sleep_until(*deadline);
    return {kSelectTimeout, false};
  }
  if (auto done = TryReadyCase(cases, order, locks)) return *done;
  if (hasDefault) return {kSelectDefault, false};
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return {kSelectTimeout, false};

  Waiter waiter;
  // One queue entry per live case, in the same order as `order`. All are made before any is
  // linked into a queue: growing the array moves them.
  InlineVector<Sudog, kInlineCases> sudogs;
  for (int i : order) {
    Sudog& s = sudogs.emplace_back();
    s.waiter = &waiter;
    s.index = i;
    s.elem = cases[i].elem;
    s.isSend = cases[i].isSend;
  }
  for (size_t k = 0; k < order.size(); ++k) cases[order[k]].chan->EnqueueLocked(&sudogs[k]);
  locks.Unlock();

  bool timedOut = false;
  if (deadline) {
    if (!waiter.ParkUntil(*deadline)) {
      // Claiming ourselves keeps every counterpart away; when that fails one of them has
      // claimed us and is about to wake us.
      if (waiter.TryClaim()) {
        timedOut = true;
      } else {
        waiter.Park();
      }
    }
  } else {
    waiter.Park();
  }

  locks.Lock();
  for (size_t k = 0; k < order.size(); ++k) cases[order[k]].chan->DequeueLocked(&sudogs[k]);
  locks.Unlock();

  if (timedOut) return {kSelectTimeout, false};
  int fired = waiter.fired();
  if (cases[fired].isSend && !waiter.success()) throw Panic("send on closed channel");
  return {fired, waiter.success()};
}

}  // namespace detail

Select& Select::Add(std::shared_ptr<detail::ChanCore> chan, bool isSend,
                    detail::HolderPtr holder) {
  void* elem = holder->Elem();
  cases_.emplace_back(detail::SelectCase{std::move(chan), elem, isSend, next_++, std::move(holder)});
  return *this;
}

void Select::ClaimSpecial(std::optional<size_t>* index, const char* what) {
  if (*index) throw std::logic_error(std::string("Select: a second ") + what + " case");
  *index = next_++;
}

std::optional<std::pair<int, bool>> Select::TryAsync(
    const std::shared_ptr<detail::AsyncSelectWait>& wait) {
  if (!asyncDeadline_ && timeout_) asyncDeadline_ = std::chrono::steady_clock::now() + *timeout_;
  return detail::StartAsyncSelect(std::span<detail::SelectCase>(cases_.begin(), cases_.size()),
                                  defaultIndex_.has_value(), asyncDeadline_, wait);
}

size_t Select::FinishAsync(int index, bool ok) {
  if (ran_) throw std::logic_error("Select: Run called twice");
  ran_ = true;
  if (index == detail::kSelectDefault) {
    onDefault_->Invoke(false);
    return *defaultIndex_;
  }
  if (index == detail::kSelectTimeout) {
    onTimeout_->Invoke(false);
    return *timeoutIndex_;
  }
  detail::SelectCase& c = cases_[static_cast<size_t>(index)];
  if (c.isSend && !ok) throw Panic("send on closed channel");
  c.holder->Invoke(ok);
  return c.position;
}

size_t Select::Run() {
  if (ran_) throw std::logic_error("Select: Run called twice");
  ran_ = true;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_) deadline = std::chrono::steady_clock::now() + *timeout_;

  auto [index, ok] = detail::RunSelect(std::span<detail::SelectCase>(cases_.begin(), cases_.size()),
                                       defaultIndex_.has_value(), deadline);
  if (index == detail::kSelectDefault) {
    onDefault_->Invoke(false);
    return *defaultIndex_;
  }
  if (index == detail::kSelectTimeout) {
    onTimeout_->Invoke(false);
    return *timeoutIndex_;
  }
  detail::SelectCase& c = cases_[static_cast<size_t>(index)];
  c.holder->Invoke(ok);
  return c.position;
}

}  // namespace platform::concurrency
