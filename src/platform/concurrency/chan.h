// Channels: typed queues between threads with the semantics of the routines they serve.
//
// `Chan<T>` is a handle; copies refer to the same channel and compare equal. A default-made
// handle is the nil channel: its cases in a Select never fire and TrySend/TryRecv find it not
// ready, while a blocking Send, Recv or Close on it raises (a blocking operation on it could
// never return).
//
// - `Chan<T>::Make(0)` is unbuffered: Send returns only once a receiver has taken the value.
//   `Make(n)` buffers n values; Send waits only while the buffer is full.
// - Recv returns {value, ok}. After Close, receivers drain the buffer, then get
//   {T{}, false} at once.
// - Send on a closed channel (also one closed while the sender waits) raises
//   `platform::Panic` "send on closed channel"; a second Close raises "close of closed
//   channel".
// - Every operation may be called from any thread. Values are moved, never copied, between
//   sender and receiver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/concurrency/mutex.h"

namespace platform::concurrency {

class Select;

// The value of signal-only channels.
struct Empty {
  friend bool operator==(Empty, Empty) { return true; }
};

template <class T>
struct RecvResult {
  T value;
  // False when the channel is closed and drained; `value` is then T{}.
  bool ok;
};

namespace detail {

// One blocked thread (a single blocking operation or a whole Select). Exactly one party
// claims it: a counterpart that completes one of its operations, Close, or the thread itself
// when its time-out passes.
class Waiter {
 public:
  bool TryClaim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  // Called once by the claimant, after it finished the data transfer. The waiter may be gone
  // as soon as this returns.
  void Wake(int index, bool success);
  // Makes this the waiter of a suspended coroutine rather than of a parked thread: Wake then
  // calls `fn(arg, index, success)` on the claimant's thread instead of waking a sleeper. `fn`
  // must not block (it posts the coroutine's resumption); the waiter may be gone once it
  // returned. Set before the waiter is queued anywhere.
  using AsyncWake = void (*)(void* arg, int index, bool success);
  void SetAsync(AsyncWake fn, void* arg) {
    asyncFn_ = fn;
    asyncArg_ = arg;
  }
  // Blocks until woken. Also after a ParkUntil that timed out.
  void Park();
  // Blocks until woken or `deadline`; false when the deadline passed first.
  bool ParkUntil(std::chrono::steady_clock::time_point deadline);

  // Read by the owner after it was woken.
  int fired() const { return fired_; }
  bool success() const { return success_; }

 private:
  // The owner spins in kWaiting, marks kSleeping before it sleeps on the word, and the
  // claimant's Wake sets kWoken, calling the kernel only when it replaced kSleeping: one
  // atomic step and at most one wake-up call, with no lock the woken owner would first have
  // to wait for.
  static constexpr uint32_t kWaiting = 0, kSleeping = 1, kWoken = 2;

  std::atomic<bool> claimed_{false};
  std::atomic<uint32_t> state_{kWaiting};
  // Written by the claimant before it sets kWoken, read by the owner after it saw kWoken.
  int fired_ = -1;
  bool success_ = false;
  AsyncWake asyncFn_ = nullptr;
  void* asyncArg_ = nullptr;

  bool SpinForWake();
  // Marks the owner as sleeping; false when it was woken already.
  bool MarkSleeping();
};

// One pending operation of a Waiter on one channel, linked into that channel's queue.
struct Sudog {
  Waiter* waiter = nullptr;
  int index = 0;
  // Send: the value to move out. Receive: where to move the value to.
  void* elem = nullptr;
  bool isSend = false;
  bool queued = false;
  Sudog* prev = nullptr;
  Sudog* next = nullptr;
};

class WaitQueue {
 public:
  void Push(Sudog* s);
  void Remove(Sudog* s);
  // Removes entries from the front until one whose waiter it can claim; null when none.
  Sudog* DequeueClaimed();
  bool Empty() const { return head_ == nullptr; }

 private:
  Sudog* head_ = nullptr;
  Sudog* tail_ = nullptr;
};

// A waiter to wake once the channel locks are released.
struct PendingWake {
  Waiter* waiter = nullptr;
  int index = 0;
  bool success = false;
  void Fire() const {
    if (waiter) waiter->Wake(index, success);
  }
};

enum class OpState { kNotReady, kDone, kClosed };

// The type-independent part of a channel: the lock, the wait queues and the algorithm. The
// typed subclass only moves elements.
class ChanCore {
 public:
  explicit ChanCore(size_t cap) : cap_(cap) {}
  virtual ~ChanCore() = default;
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  size_t Cap() const { return cap_; }
  size_t Len() EXCLUDES(mu_);
  // Moves *src into the channel. Returns false only when !block and the channel is not ready.
  bool Send(void* src, bool block) EXCLUDES(mu_);
  // Moves a value into *dst. Returns {completed, ok}; completed is false only when !block
  // and nothing is ready.
  std::pair<bool, bool> Recv(void* dst, bool block) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

  // Used by Select, which holds the locks of all its channels.
  Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }
  OpState TrySendLocked(void* src, PendingWake* wake) REQUIRES(mu_);
  OpState TryRecvLocked(void* dst, bool* ok, PendingWake* wake) REQUIRES(mu_);
  void EnqueueLocked(Sudog* s) REQUIRES(mu_);
  void DequeueLocked(Sudog* s) REQUIRES(mu_);

 protected:
  // Element moves, called with mu_ held. A null dst discards.
  virtual void BufPush(void* src) = 0;
  virtual void BufPop(void* dst) = 0;
  virtual void MoveElem(void* dst, void* src) = 0;
  virtual void ZeroElem(void* dst) = 0;

 private:
  Mutex mu_;
  const size_t cap_;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  WaitQueue recvq_ GUARDED_BY(mu_);
  WaitQueue sendq_ GUARDED_BY(mu_);
};

// A fixed ring of `cap` slots.
template <class T>
class ChanImpl final : public ChanCore {
 public:
  explicit ChanImpl(size_t cap) : ChanCore(cap), ring_(cap) {}

 protected:
  void BufPush(void* src) override {
    ring_[(head_ + size_) % ring_.size()].emplace(std::move(*static_cast<T*>(src)));
    ++size_;
  }
  void BufPop(void* dst) override {
    auto& slot = ring_[head_];
    if (dst) *static_cast<T*>(dst) = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }
  void MoveElem(void* dst, void* src) override {
    if (dst) *static_cast<T*>(dst) = std::move(*static_cast<T*>(src));
  }
  void ZeroElem(void* dst) override {
    if (dst) *static_cast<T*>(dst) = T{};
  }

 private:
  // Guarded by the core's mutex.
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace detail

// What a channel can carry: a zero value, and moves that cannot throw. A hand-off moves the
// value after the waiting thread on the other side has been committed to it and taken off its
// queue, with the channel locked: a move that threw there would leave that thread waiting for
// ever, and a buffered channel's count out of step with its ring.
template <class T>
concept ChanElement = std::is_default_constructible_v<T> &&
                      std::is_nothrow_move_constructible_v<T> &&
                      std::is_nothrow_move_assignable_v<T>;

template <class T>
  requires ChanElement<T>
class Chan {
 public:
  using value_type = T;

  // The nil channel.
  Chan() = default;
  static Chan Make(size_t capacity = 0) {
    Chan c;
    c.impl_ = std::make_shared<detail::ChanImpl<T>>(capacity);
    return c;
  }

  // Blocks until the value is taken (unbuffered) or buffered.
  void Send(T value) const { Core("send on nil channel")->Send(&value, true); }
  // Sends only when that needs no wait; false (and the value dropped) otherwise.
  bool TrySend(T value) const { return impl_ && impl_->Send(&value, false); }

  RecvResult<T> Recv() const {
    RecvResult<T> r{T{}, false};
    r.ok = Core("receive from nil channel")->Recv(&r.value, true).second;
    return r;
  }
  // Receives only when that needs no wait (a closed, drained channel is ready).
  std::optional<RecvResult<T>> TryRecv() const {
    if (!impl_) return std::nullopt;
    RecvResult<T> r{T{}, false};
    auto [done, ok] = impl_->Recv(&r.value, false);
    if (!done) return std::nullopt;
    r.ok = ok;
    return r;
  }

  void Close() const { Core("close of nil channel")->Close(); }

  size_t Len() const { return impl_ ? impl_->Len() : 0; }
  size_t Cap() const { return impl_ ? impl_->Cap() : 0; }
  bool IsNil() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }
  friend bool operator==(const Chan& a, const Chan& b) { return a.impl_ == b.impl_; }

 private:
  // A Select case shares ownership of its channel.
  friend class Select;
  detail::ChanCore* Core(const char* nilText) const;

  std::shared_ptr<detail::ChanImpl<T>> impl_;
};

namespace detail {
[[noreturn]] void RaiseNil(const char* text);
}

template <class T>
  requires ChanElement<T>
detail::ChanCore* Chan<T>::Core(const char* nilText) const {
  if (!impl_) detail::RaiseNil(nilText);
  return impl_.get();
}

}  // namespace platform::concurrency
