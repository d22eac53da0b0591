// A serial queue: the tasks of one owner (a connection, a stream, a session) run in the order
// they were queued and never two at once, on a shared ExecutorPool, without a thread of
// their own.
//
// - Post and TryPost queue a plain function; Spawn and TrySpawn start a coroutine on the
//   queue's strand. Functions start in queue order. Coroutines run on the same strand, so no
//   two tasks of the queue ever run at the same moment; a coroutine lets the queue's next task
//   run only where it co_awaits, as one thread running both would.
// - The queue is bounded: at most `capacity` tasks (functions and coroutines together) wait
//   or run at once. TryPost and TrySpawn refuse a task when the queue is full; Post and
//   Spawn wait for room without holding a thread, every waiter being woken as soon as a task
//   ends. Tasks of different queues interleave freely on the pool.
// - The queue carries its owner's Context: from the moment it ends (the owner's end or
//   Close), no queued task starts: each is dropped unrun, and posting is refused. Coroutines
//   receive Context() and must end when it does.
// - Close ends the queue's context and waits until every task that started has finished;
//   call it from a thread outside the pools, or co_await AsyncClose from a coroutine of
//   another queue (from one of the queue's own tasks it only ends the context). Any thread may call the other methods. A caller still waiting in Post or
//   Spawn when the queue goes away is answered false; it never touches the destroyed queue.
//   The pool must outlive the queue.
// - The destructor does what Close does, except where waiting could wait for ever: on one of
//   the pools' threads (the task it would wait for may need that very thread) and from inside
//   one of the queue's own tasks, it ends the context and waits only for a task of the queue
//   running right now on another thread; what is queued is then dropped on the queue's strand
//   and a suspended coroutine resumes there with the context ended. Such coroutines must hold
//   their own references to what they use; two owners may not destroy each other's queues
//   from inside each other's running tasks (each would wait for the other).
// - Once the pool has stopped (the process exits), Close and the destructor wait only for a
//   task of the queue running right now on another thread, and from then on nothing of the
//   queue runs: the pool will never run what is queued or suspended, and drops it itself.
// - Callers waiting in Post or Spawn get in first come first served, and TryPost or TrySpawn
//   does not take room a waiter is waiting for.
// - A task that raises ends the process, as any failure on a pool thread does; the queue is
//   left able to go on all the same (its next task starts from a drain of its own).
//
// Posting takes no lock that the queue's drainer takes: posters take turns among themselves
// to write the next slot of a chain of contiguous blocks and mark it ready; the drainer runs
// ready slots in order, and a drain is handed to the strand only when the queue goes from
// idle to busy. A function small enough (48 bytes, a std::function included) is kept inside
// its slot, small ones two to a cache line, and blocks are reused, so a task costs no
// allocation of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/executor.h"

namespace platform::concurrency {

namespace detail {
// The head of one queued function in a serial queue's blocks (serial_queue.cpp), which are
// cut in units of kUnit bytes: the head and, after it, the function itself when it fits in
// the units the task takes (1 unit for 16 bytes, 2 for 48: a std::function takes 2), else a
// pointer to it on the heap. `op` runs the function when `run` is true, then destroys it.
// `state` tells the drainer whether the task is written yet.
struct alignas(16) SerialTask {
  static constexpr size_t kUnit = 32;
  static constexpr size_t kMaxUnits = 2;

  std::atomic<uint32_t> state{0};
  uint32_t units = 1;
  void (*op)(SerialTask*, bool run) = nullptr;

  // Where the function is stored: the rest of the task's units, right after the head.
  unsigned char* Payload() { return reinterpret_cast<unsigned char*>(this) + sizeof(SerialTask); }

  template <class D>
  static constexpr bool kInline = alignof(D) <= 16 && sizeof(D) <= kMaxUnits * kUnit - 16;

  // Units a task of function type D takes.
  template <class D>
  static constexpr uint32_t UnitsFor() {
    if constexpr (kInline<D>) {
      return static_cast<uint32_t>((sizeof(SerialTask) + sizeof(D) + kUnit - 1) / kUnit);
    } else {
      return 1;
    }
  }

  template <class F>
  void Set(F&& f) {
    using D = std::decay_t<F>;
    if constexpr (kInline<D>) {
      ::new (static_cast<void*>(Payload())) D(std::forward<F>(f));
      op = [](SerialTask* t, bool run) {
        D* d = std::launder(reinterpret_cast<D*>(t->Payload()));
        // Destroyed also when the function raises (the failure still ends the process).
        struct Destroy {
          D* d;
          ~Destroy() { d->~D(); }
        } destroy{d};
        if (run) (*d)();
      };
    } else {
      ::new (static_cast<void*>(Payload())) D*(new D(std::forward<F>(f)));
      op = [](SerialTask* t, bool run) {
        std::unique_ptr<D> d(*std::launder(reinterpret_cast<D**>(t->Payload())));
        if (run) (*d)();
      };
    }
  }
};
static_assert(sizeof(SerialTask) == 16);

// A function waiting in Post for room, kept on the heap meanwhile.
struct ErasedTask {
  virtual ~ErasedTask() = default;
  virtual void Run() = 0;
};
template <class D>
struct ErasedTaskOf final : ErasedTask {
  template <class F>
  explicit ErasedTaskOf(F&& f) : fn(std::forward<F>(f)) {}
  void Run() override { fn(); }
  D fn;
};

// Counts a serial queue's handlers running right now (on any thread), so that the queue's end
// can wait for the one running on another thread. Once `sealed`, a handler of the queue that
// starts runs nothing (the pool has stopped; what it holds is dropped with it).
struct QueueGate {
  std::atomic<uint32_t> running{0};
  std::atomic<bool> waited{false};
  std::atomic<bool> sealed{false};

  void Leave() {
    if (running.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        waited.load(std::memory_order_seq_cst)) {
      running.notify_all();
    }
  }
};

// A handler of the queue, counted while it runs.
template <class F>
struct GatedHandler {
  std::shared_ptr<QueueGate> gate;
  F f;
  void operator()() {
    QueueGate& g = *gate;
    g.running.fetch_add(1, std::memory_order_seq_cst);
    struct Leave {
      QueueGate& g;
      ~Leave() { g.Leave(); }
    } leave{g};
    if (g.sealed.load(std::memory_order_seq_cst)) return;
    f();
  }
};

// The queue's strand, with every handler it runs counted by the queue's gate. Properties are
// those of the strand.
template <class Inner>
class GatedExecutor {
 public:
  GatedExecutor(Inner inner, std::shared_ptr<QueueGate> gate) noexcept
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  template <class P>
    requires boost::asio::can_query<const Inner&, P>::value
  decltype(auto) query(const P& p) const {
    return boost::asio::query(inner_, p);
  }
  template <class P>
    requires boost::asio::can_require<const Inner&, P>::value
  auto require(const P& p) const {
    using R = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return GatedExecutor<R>(boost::asio::require(inner_, p), gate_);
  }
  template <class P>
    requires boost::asio::can_prefer<const Inner&, P>::value
  auto prefer(const P& p) const {
    using R = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return GatedExecutor<R>(boost::asio::prefer(inner_, p), gate_);
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(GatedHandler<std::decay_t<F>>{gate_, std::forward<F>(f)});
  }

  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }
  const Inner& inner() const noexcept { return inner_; }
  QueueGate& Gate() const noexcept { return *gate_; }

  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<QueueGate> gate_;
};
}  // namespace detail

class SerialQueue {
 public:
  using Strand =
      detail::GatedExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>;

  // A queue below `owner` (it ends when `owner` does) on `pool`.
  explicit SerialQueue(const Context& owner, size_t capacity = 1024,
                       ExecutorPool& pool = ExecutorPool::Network());
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // The executor to co_spawn the owner's coroutines on (what Spawn uses).
  AnyExecutor Executor() const { return strand_; }
  // Ends with the owner's context or at Close.
  const platform::concurrency::Context& Context() const { return ctx_; }

  // Queues `task` (any callable taking no arguments, move-only ones included) unless the
  // queue is full or its context has ended; false then.
  template <class F>
  bool TryPost(F&& task) {
    using Slot = detail::SerialTask;
    Slot* slot = BeginPush(Slot::UnitsFor<std::decay_t<F>>());
    if (!slot) return false;
    try {
      slot->Set(std::forward<F>(task));
    } catch (...) {
      AbortPush();
      throw;
    }
    EndPush();
    return true;
  }
  // Waits for room; false when the context ended first (the task is then dropped).
  template <class F>
  Task<bool> Post(F&& task) {
    using D = std::decay_t<F>;
    return PostErased(std::make_unique<detail::ErasedTaskOf<D>>(std::forward<F>(task)));
  }
  // Starts `task` on the strand unless the queue is full or its context has ended; false
  // then (the task is dropped unrun).
  bool TrySpawn(Task<void> task);
  // Waits for room, then starts `task`; false when the context ended first.
  Task<bool> Spawn(Task<void> task);

  // Tasks queued or running (coroutines included).
  size_t Pending() const;

  // Ends the context, drops what has not started and waits for what has.
  void Close();
  Task<void> AsyncClose();

  // The queue's shared state (serial_queue.cpp); waiters in Post and Spawn share it, so
  // they outlive the queue safely.
  struct State;

 private:
  // A slot for one function, with the posters' turn held; null (and no turn held) when the
  // queue is full or has ended. EndPush publishes what was written there and gives the turn
  // back; AbortPush gives it back with nothing published.
  detail::SerialTask* BeginPush(uint32_t units);
  void EndPush();
  void AbortPush();
  Task<bool> PostErased(std::unique_ptr<detail::ErasedTask> task);

  platform::concurrency::Context ctx_;
  CancelFunc cancel_;
  Strand strand_;
  std::shared_ptr<State> state_;
  // Set once Close (or AsyncClose) has returned: the destructor then has nothing to do.
  bool ended_ = false;
};

}  // namespace platform::concurrency
