// Select waits on several channel operations at once and performs exactly one of them.
//
//   Select()
//       .Recv(jobs, [&](Job j, bool ok) { ... })
//       .Send(out, value, [&] { ... })
//       .Done(ctx, [&] { ... })
//       .Timeout(std::chrono::seconds(1), [&] { ... })
//       .Run();
//
// Run performs one ready operation, chosen at random among those ready, then calls that
// case's handler (after every channel lock is released, so handlers may use channels) and
// returns the case's position in the order the cases were added. When none is ready it runs
// the Default case if there is one (never blocking), otherwise it waits until an operation
// can complete or the timeout passes. Cases on the nil channel never fire; so Done() of a
// context that cannot be cancelled never fires. A send case on a closed channel raises
// "send on closed channel" when it is chosen. Waiting with nothing that could ever fire raises
// instead of hanging.
//
// A Recv handler may take (T value, bool ok), (T value) or nothing. A Send case's value is
// moved into the Select and dropped when another case is chosen. A Select is built and run
// once, on one thread. Each case holds its channel until the Select is destroyed, so a case
// may name a channel (or a context's Done channel) that nothing else keeps alive. A Select of
// a few cases with small values and handlers makes no heap allocation.
#pragma once

#include <chrono>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/inline_vector.h"
#include "platform/concurrency/timer_queue.h"

namespace platform::concurrency {

namespace detail {

// A case's value (the value to send, or the place a received value lands) and its handler.
struct CaseHolder {
  virtual ~CaseHolder() = default;
  virtual void* Elem() = 0;
  virtual void Invoke(bool ok) = 0;
};

// Owns a CaseHolder that lives either in the Select's own storage or on the heap.
class HolderPtr {
 public:
  HolderPtr() = default;
  HolderPtr(CaseHolder* p, bool onHeap) : p_(p), onHeap_(onHeap) {}
  HolderPtr(HolderPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)), onHeap_(o.onHeap_) {}
  HolderPtr& operator=(HolderPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
      onHeap_ = o.onHeap_;
    }
    return *this;
  }
  ~HolderPtr() { Reset(); }

  CaseHolder* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void Reset() {
    if (!p_) return;
    if (onHeap_) {
      delete p_;
    } else {
      p_->~CaseHolder();
    }
    p_ = nullptr;
  }

  CaseHolder* p_ = nullptr;
  bool onHeap_ = false;
};

struct SelectCase {
  // Null for the nil channel. Held for the case's life: the Select may be the channel's only
  // owner.
  std::shared_ptr<ChanCore> chan;
  void* elem = nullptr;
  bool isSend = false;
  // The case's position among every case added, Timeout and Default included.
  size_t position = 0;
  HolderPtr holder;
};

inline constexpr int kSelectDefault = -1;
inline constexpr int kSelectTimeout = -2;

// Chooses and performs one case; returns {index of the case, ok}, or kSelectDefault or
// kSelectTimeout as the index.
std::pair<int, bool> RunSelect(std::span<SelectCase> cases, bool hasDefault,
                               std::optional<std::chrono::steady_clock::time_point> deadline);

// The wait of a Select run by a coroutine (awaitable.h): instead of a parked thread, a waiter
// whose wake-up resumes the coroutine. Shared between the coroutine and the timer that ends
// its wait; the channels hold plain pointers to its queue entries, so it takes them out of
// every queue before it goes.
// Resumes the coroutine of an AsyncSelectWait; made by the awaitable layer around its
// completion handler. Called at most once, from the thread that completed the wait.
class AsyncResume {
 public:
  virtual ~AsyncResume() = default;
  virtual void Resume(int index, bool ok) = 0;
};

class AsyncSelectWait {
 public:
  AsyncSelectWait() = default;
  AsyncSelectWait(const AsyncSelectWait&) = delete;
  AsyncSelectWait& operator=(const AsyncSelectWait&) = delete;
  ~AsyncSelectWait() { Unqueue(); }

  // Takes the entries out of every channel queue and drops the timer; idempotent.
  void Unqueue();

  Waiter waiter;
  InlineVector<Sudog, 8> sudogs;
  // The channels of the live cases, kept alive while entries are queued on them.
  InlineVector<std::shared_ptr<ChanCore>, 8> chans;
  TimerQueue::Handle timer;
  bool queued = false;
  // The hand-over between the wake-up and the suspending coroutine: whichever comes second
  // resumes the coroutine.
  Mutex mu;
  std::optional<std::pair<int, bool>> result GUARDED_BY(mu);
  std::unique_ptr<AsyncResume> resume GUARDED_BY(mu);
};

inline constexpr int kSelectError = -3;

// Tries the cases (in random order) and performs a ready one: returns {index, ok} or
// kSelectDefault / kSelectTimeout as RunSelect does. When none is ready and `wait` is given,
// queues it on every channel and on the shared timer queue for `deadline`, and returns
// nullopt: the waiter's AsyncWake (set by the caller) is then called exactly once, possibly
// before this returns. Without `wait`, returns nullopt when nothing is ready.
std::optional<std::pair<int, bool>> StartAsyncSelect(
    std::span<SelectCase> cases, bool hasDefault,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::shared_ptr<AsyncSelectWait>& wait);

// Bump storage for the holders of one Select, inside the Select object. A holder that does not
// fit (or needs a stricter alignment) goes to the heap instead.
class CaseArena {
 public:
  CaseArena() = default;
  CaseArena(const CaseArena&) = delete;
  CaseArena& operator=(const CaseArena&) = delete;

  template <class H, class... Args>
  HolderPtr New(Args&&... args) {
    if constexpr (sizeof(H) <= kBytes && alignof(H) <= alignof(std::max_align_t)) {
      const size_t at = (used_ + alignof(H) - 1) & ~(alignof(H) - 1);
      if (at + sizeof(H) <= kBytes) {
        H* h = ::new (static_cast<void*>(bytes_ + at)) H(std::forward<Args>(args)...);
        used_ = at + sizeof(H);
        return HolderPtr(h, false);
      }
    }
    return HolderPtr(new H(std::forward<Args>(args)...), true);
  }

 private:
  static constexpr size_t kBytes = 320;
  alignas(std::max_align_t) unsigned char bytes_[kBytes];
  size_t used_ = 0;
};

// A handler without a value: Timeout, Default.
template <class F>
struct FnHolder final : CaseHolder {
  explicit FnHolder(F f) : fn(std::move(f)) {}
  void* Elem() override { return nullptr; }
  void Invoke(bool) override { fn(); }
  F fn;
};

struct NoHandler {
  void operator()() const {}
};

}  // namespace detail

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T, class F = detail::NoHandler>
  Select& Recv(const Chan<T>& ch, F handler = F{}) {
    struct Holder final : detail::CaseHolder {
      explicit Holder(F f) : fn(std::move(f)) {}
      void* Elem() override { return &value; }
      void Invoke(bool ok) override {
        if constexpr (std::invocable<F&, T, bool>) {
          fn(std::move(value), ok);
        } else if constexpr (std::invocable<F&, T>) {
          fn(std::move(value));
        } else {
          fn();
        }
      }
      T value{};
      F fn;
    };
    return Add(ch.impl_, false, arena_.New<Holder>(std::move(handler)));
  }

  template <class T, class F = detail::NoHandler>
  Select& Send(const Chan<T>& ch, std::type_identity_t<T> value, F handler = F{}) {
    struct Holder final : detail::CaseHolder {
      Holder(T v, F f) : value(std::move(v)), fn(std::move(f)) {}
      void* Elem() override { return &value; }
      void Invoke(bool) override { fn(); }
      T value;
      F fn;
    };
    return Add(ch.impl_, true, arena_.New<Holder>(std::move(value), std::move(handler)));
  }

  // Fires when `ctx` is cancelled.
  template <class F = detail::NoHandler>
  Select& Done(const Context& ctx, F handler = F{}) {
    return Recv(ctx.Done(), [h = std::move(handler)]() mutable { h(); });
  }

  // Fires when nothing else completed within `d` of Run's start. At most one per Select.
  template <class F = detail::NoHandler>
  Select& Timeout(std::chrono::steady_clock::duration d, F handler = F{}) {
    // The handler first: when moving it throws, the Select stays as it was.
    auto holder = arena_.New<detail::FnHolder<F>>(std::move(handler));
    ClaimSpecial(&timeoutIndex_, "Timeout");
    onTimeout_ = std::move(holder);
    timeout_ = d;
    return *this;
  }

  // Runs when no case is ready at once; Run then never blocks. At most one per Select.
  template <class F = detail::NoHandler>
  Select& Default(F handler = F{}) {
    auto holder = arena_.New<detail::FnHolder<F>>(std::move(handler));
    ClaimSpecial(&defaultIndex_, "Default");
    onDefault_ = std::move(holder);
    return *this;
  }

  // Performs one case and runs its handler; returns the case's position (0 for the first
  // case added, the Timeout and Default calls counting as cases).
  size_t Run();

  // Run's halves for the awaitable form (AsyncRun in awaitable.h), which waits without a
  // thread. Try performs a ready case (or Default, or an expired Timeout) and returns its
  // index (as Finish takes it); otherwise, with `wait` given, queues it and returns nullopt.
  // Finish runs the handler of the case that `index` names and returns its position. The
  // first Try fixes the Timeout's deadline.
  std::optional<std::pair<int, bool>> TryAsync(const std::shared_ptr<detail::AsyncSelectWait>& wait);
  size_t FinishAsync(int index, bool ok);

 private:
  Select& Add(std::shared_ptr<detail::ChanCore> chan, bool isSend, detail::HolderPtr holder);
  void ClaimSpecial(std::optional<size_t>* index, const char* what);

  // Declared first so that it outlives every holder placed in it.
  detail::CaseArena arena_;
  // The channel cases in the order added.
  detail::InlineVector<detail::SelectCase, 6> cases_;
  size_t next_ = 0;
  std::optional<size_t> timeoutIndex_;
  std::optional<size_t> defaultIndex_;
  std::optional<std::chrono::steady_clock::duration> timeout_;
  std::optional<std::chrono::steady_clock::time_point> asyncDeadline_;
  detail::HolderPtr onTimeout_;
  detail::HolderPtr onDefault_;
  bool ran_ = false;
};

}  // namespace platform::concurrency
