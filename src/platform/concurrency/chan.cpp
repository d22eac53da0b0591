#include "platform/concurrency/chan.h"

#include <chrono>
#include <thread>

#include "platform/concurrency/cpu_relax.h"
#include "platform/concurrency/futex.h"
#include "platform/error.h"

namespace platform::concurrency::detail {

namespace {
constexpr const char* kSendOnClosed = "send on closed channel";
}

void RaiseNil(const char* text) { throw Panic(text); }

namespace {

// How long a blocked operation spins before it sleeps. When the counterpart is running on
// another core a hand-off completes within a microsecond or so, and spinning that long saves
// two trips through the scheduler. A counterpart that takes longer is usually not running at
// all, and every further moment of spinning is CPU taken from threads that are: a thousand
// waiting threads spinning tens of microseconds each can starve the very thread that would
// wake them. Measured by the clock, since a pause instruction costs anything from a few to
// over a hundred cycles depending on the processor.
constexpr std::chrono::nanoseconds kSpinFor{2000};
// Pause instructions between two reads of the clock.
constexpr int kPausesPerCheck = 4;

// On a single processor the counterpart cannot run while we spin.
bool SpinningHelps() {
  static const bool helps = std::thread::hardware_concurrency() > 1;
  return helps;
}

}  // namespace

void Waiter::Wake(int index, bool success) {
  fired_ = index;
  success_ = success;
  if (asyncFn_) {
    // The last use of this waiter: the call may resume its owner on another thread.
    asyncFn_(asyncArg_, index, success);
    return;
  }
  // The owner may return and destroy this waiter as soon as it sees kWoken, so the word is
  // not read again; waking its address after that is harmless (see FutexWakeOne).
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(&state_);
}

bool Waiter::SpinForWake() {
  if (!SpinningHelps()) return false;
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < kPausesPerCheck; ++i) {
      if (state_.load(std::memory_order_acquire) == kWoken) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool Waiter::MarkSleeping() {
  uint32_t expected = kWaiting;
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return true;
  }
  // Either woken, or still marked by a ParkUntil that timed out.
  return expected == kSleeping;
}

void Waiter::Park() {
  if (SpinForWake() || !MarkSleeping()) return;
  while (state_.load(std::memory_order_acquire) != kWoken) FutexWait(&state_, kSleeping);
}

bool Waiter::ParkUntil(std::chrono::steady_clock::time_point deadline) {
  if (SpinForWake() || !MarkSleeping()) return true;
  while (state_.load(std::memory_order_acquire) != kWoken) {
    if (!FutexWaitUntil(&state_, kSleeping, deadline)) {
      return state_.load(std::memory_order_acquire) == kWoken;
    }
  }
  return true;
}

void WaitQueue::Push(Sudog* s) {
  s->prev = tail_;
  s->next = nullptr;
  if (tail_) {
    tail_->next = s;
  } else {
    head_ = s;
  }
  tail_ = s;
  s->queued = true;
}

void WaitQueue::Remove(Sudog* s) {
  if (!s->queued) return;
  if (s->prev) {
    s->prev->next = s->next;
  } else {
    head_ = s->next;
  }
  if (s->next) {
    s->next->prev = s->prev;
  } else {
    tail_ = s->prev;
  }
  s->prev = s->next = nullptr;
  s->queued = false;
}

Sudog* WaitQueue::DequeueClaimed() {
  while (head_) {
    Sudog* s = head_;
    Remove(s);
    // A Select waits on several queues; another channel may have completed it already.
    if (s->waiter->TryClaim()) return s;
  }
  return nullptr;
}

size_t ChanCore::Len() {
  ScopedLock lock(mu_);
  return count_;
}

OpState ChanCore::TrySendLocked(void* src, PendingWake* wake) {
  if (closed_) return OpState::kClosed;
  if (Sudog* r = recvq_.DequeueClaimed()) {
    // A receiver is waiting, so the buffer is empty: hand the value over directly.
    MoveElem(r->elem, src);
    *wake = PendingWake{r->waiter, r->index, true};
    return OpState::kDone;
  }
  if (count_ < cap_) {
    BufPush(src);
    ++count_;
    return OpState::kDone;
  }
  return OpState::kNotReady;
}

OpState ChanCore::TryRecvLocked(void* dst, bool* ok, PendingWake* wake) {
  if (closed_ && count_ == 0) {
    ZeroElem(dst);
    *ok = false;
    return OpState::kDone;
  }
  if (Sudog* s = sendq_.DequeueClaimed()) {
    if (cap_ == 0) {
      MoveElem(dst, s->elem);
    } else {
      // A sender waits only on a full buffer: take the oldest value and queue the sender's
      // value behind the rest, keeping order.
      BufPop(dst);
      BufPush(s->elem);
    }
    *wake = PendingWake{s->waiter, s->index, true};
    *ok = true;
    return OpState::kDone;
  }
  if (count_ > 0) {
    BufPop(dst);
    --count_;
    *ok = true;
    return OpState::kDone;
  }
  return OpState::kNotReady;
}

void ChanCore::EnqueueLocked(Sudog* s) { (s->isSend ? sendq_ : recvq_).Push(s); }

void ChanCore::DequeueLocked(Sudog* s) { (s->isSend ? sendq_ : recvq_).Remove(s); }

bool ChanCore::Send(void* src, bool block) {
  Waiter waiter;
  Sudog sudog;
  PendingWake wake;
  {
    ScopedLock lock(mu_);
    switch (TrySendLocked(src, &wake)) {
      case OpState::kClosed:
        throw Panic(kSendOnClosed);
      case OpState::kDone:
        break;
      case OpState::kNotReady:
        if (!block) return false;
        sudog.waiter = &waiter;
        sudog.elem = src;
        sudog.isSend = true;
        sendq_.Push(&sudog);
        break;
    }
  }
  if (!sudog.waiter) {
    wake.Fire();
    return true;
  }
  waiter.Park();
  // The claimant removed the entry from the queue before waking us.
  if (!waiter.success()) throw Panic(kSendOnClosed);
  return true;
}

std::pair<bool, bool> ChanCore::Recv(void* dst, bool block) {
  Waiter waiter;
  Sudog sudog;
  PendingWake wake;
  bool ok = false;
  {
    ScopedLock lock(mu_);
    if (TryRecvLocked(dst, &ok, &wake) == OpState::kNotReady) {
      if (!block) return {false, false};
      sudog.waiter = &waiter;
      sudog.elem = dst;
      recvq_.Push(&sudog);
    }
  }
  if (!sudog.waiter) {
    wake.Fire();
    return {true, ok};
  }
  waiter.Park();
  return {true, waiter.success()};
}

void ChanCore::Close() {
  std::vector<PendingWake> wakes;
  {
    ScopedLock lock(mu_);
    if (closed_) throw Panic("close of closed channel");
    closed_ = true;
    while (Sudog* r = recvq_.DequeueClaimed()) {
      ZeroElem(r->elem);
      wakes.push_back(PendingWake{r->waiter, r->index, false});
    }
    while (Sudog* s = sendq_.DequeueClaimed()) {
      wakes.push_back(PendingWake{s->waiter, s->index, false});
    }
  }
  for (const auto& w : wakes) w.Fire();
}

}  // namespace platform::concurrency::detail
