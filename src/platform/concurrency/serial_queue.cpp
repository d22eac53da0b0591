#include "platform/concurrency/serial_queue.h"

#include <boost/asio/post.hpp>
#include <deque>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "platform/concurrency/select.h"

namespace asio = boost::asio;

namespace platform::concurrency {

// The queue's own tasks wait in `waiting`; one drainer at a time runs them on the strand in
// batches, so a burst of posts costs one hand-over to the pool, not one per task.
struct SerialQueue::State {
  State(platform::concurrency::Context ctx, Strand strand, size_t capacity)
      : capacity(capacity ? capacity : 1), ctx(std::move(ctx)), strand(std::move(strand)) {}

  enum class Admit { kTaken, kFull, kRefused };

  // Counts `n` tasks out. Wakes every caller waiting for room (each tries again; those that
  // find the queue full once more wait on a fresh signal), and the closer once nothing runs.
  void Finish(size_t n) EXCLUDES(mu) {
    Chan<Empty> wake;
    Chan<Empty> done;
    {
      ScopedLock lock(mu);
      tasks -= n;
      if (room && tasks < capacity) wake = std::exchange(room, Chan<Empty>());
      if (tasks == 0 && idle) done = idle;
    }
    if (wake) wake.Close();
    if (done) done.Close();
  }

  // Counts one task in unless the queue has ended or is full; `onTaken` runs under the lock
  // when it is. When full, `*wait` is the signal to wait on before trying again.
  template <class OnTaken>
  Admit TryAdmit(Chan<Empty>* wait, OnTaken&& onTaken) EXCLUDES(mu) {
    if (ctx.Err()) return Admit::kRefused;
    ScopedLock lock(mu);
    if (idle) return Admit::kRefused;
    if (tasks >= capacity) {
      if (!wait) return Admit::kFull;
      if (!room) room = Chan<Empty>::Make();
      *wait = room;
      return Admit::kFull;
    }
    ++tasks;
    onTaken();
    return Admit::kTaken;
  }

  const size_t capacity;
  // The queue's context: ends with the owner or at Close. Checked before every task.
  const platform::concurrency::Context ctx;
  const Strand strand;
  Mutex mu;
  std::deque<std::function<void()>> waiting GUARDED_BY(mu);
  // Tasks waiting or running, coroutines included: what the capacity bounds.
  size_t tasks GUARDED_BY(mu) = 0;
  bool draining GUARDED_BY(mu) = false;
  // Made by a caller that found the queue full; closed when a task ends.
  Chan<Empty> room GUARDED_BY(mu);
  // Made by Close; closed once nothing is queued or running.
  Chan<Empty> idle GUARDED_BY(mu);
};

namespace {

using State = SerialQueue::State;

constexpr size_t kBatch = 256;

void Drain(std::shared_ptr<State> st);

void ScheduleDrain(const std::shared_ptr<State>& st) {
  asio::post(st->strand, [st] { Drain(st); });
}

void Drain(std::shared_ptr<State> st) {
  std::vector<std::function<void()>> batch;
  batch.reserve(kBatch);
  {
    ScopedLock lock(st->mu);
    while (!st->waiting.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(st->waiting.front()));
      st->waiting.pop_front();
    }
  }
  for (auto& task : batch) {
    // Queued before the owner ended, due after: dropped unrun. Checked per task, since the
    // owner may end while an earlier task of this batch runs.
    if (!st->ctx.Err()) task();
    task = nullptr;
  }
  bool more;
  {
    ScopedLock lock(st->mu);
    more = !st->waiting.empty();
    if (!more) st->draining = false;
  }
  st->Finish(batch.size());
  // Other owners' tasks get the pool between two batches.
  if (more) ScheduleDrain(st);
}

State::Admit AdmitFunction(const std::shared_ptr<State>& st, std::function<void()>& task,
                           Chan<Empty>* wait) {
  bool schedule = false;
  auto r = st->TryAdmit(wait, [&] {  // under st->mu
    st->waiting.push_back(std::move(task));
    schedule = !st->draining;
    st->draining = true;
  });
  if (schedule) ScheduleDrain(st);
  return r;
}

void StartCoroutine(const std::shared_ptr<State>& st, Task<void> task) {
  platform::concurrency::Spawn(
      st->strand, [](std::shared_ptr<State> st, Task<void> t) -> Task<void> {
        struct Done {
          State* st;
          ~Done() { st->Finish(1); }
        } done{st.get()};
        if (!st->ctx.Err()) co_await std::move(t);
      }(st, std::move(task)));
}

// Waits for room until the queue's context ends; `admit` tries once.
template <class Admit>
Task<bool> WaitForRoom(std::shared_ptr<State> st, Admit admit) {
  for (;;) {
    Chan<Empty> room;
    switch (admit(&room)) {
      case State::Admit::kTaken:
        co_return true;
      case State::Admit::kRefused:
        co_return false;
      case State::Admit::kFull:
        break;
    }
    bool ended = false;
    Select sel;
    sel.Recv(room).Done(st->ctx, [&ended] { ended = true; });
    co_await AsyncRun(sel);
    if (ended) co_return false;
  }
}

// Plain coroutines over the shared state only: a waiter that resumes after the queue was
// destroyed finds everything it touches still alive.
Task<bool> PostOn(std::shared_ptr<State> st, std::function<void()> task) {
  auto op = WaitForRoom(st, [&st, &task](Chan<Empty>* room) {
    return AdmitFunction(st, task, room);
  });
  co_return co_await std::move(op);
}

Task<bool> SpawnOn(std::shared_ptr<State> st, Task<void> task) {
  auto op = WaitForRoom(st, [&st](Chan<Empty>* room) {
    return st->TryAdmit(room, [] {});
  });
  if (!co_await std::move(op)) co_return false;
  StartCoroutine(st, std::move(task));
  co_return true;
}

}  // namespace

SerialQueue::SerialQueue(const platform::concurrency::Context& owner, size_t capacity,
                         ExecutorPool& pool)
    : strand_(asio::make_strand(pool.IoContext())) {
  auto [ctx, cancel] = WithCancel(owner);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  state_ = std::make_shared<State>(ctx_, strand_, capacity);
}


size_t SerialQueue::Pending() const {
  ScopedLock lock(state_->mu);
  return state_->tasks;
}

bool SerialQueue::TryPost(std::function<void()> task) {
  return AdmitFunction(state_, task, nullptr) == State::Admit::kTaken;
}

Task<bool> SerialQueue::Post(std::function<void()> task) { return PostOn(state_, std::move(task)); }

bool SerialQueue::TrySpawn(Task<void> task) {
  if (state_->TryAdmit(nullptr, [] {}) != State::Admit::kTaken) return false;
  StartCoroutine(state_, std::move(task));
  return true;
}

Task<bool> SerialQueue::Spawn(Task<void> task) { return SpawnOn(state_, std::move(task)); }

namespace {
// Ends the queue's context and returns the signal closed once nothing runs.
Chan<Empty> BeginClose(State& st, const CancelFunc& cancel) {
  cancel();
  ScopedLock lock(st.mu);
  if (!st.idle) {
    st.idle = Chan<Empty>::Make(1);
    if (st.tasks == 0) st.idle.Close();
  }
  return st.idle;
}
}  // namespace

SerialQueue::~SerialQueue() {
  // Gone from inside one of its own tasks (the task held the owner's last reference), the
  // queue cannot wait for its tasks: it would wait for the very task running it. It ends its
  // context and leaves; the task finishes over the shared state, and any other coroutine of
  // the queue still suspended holds its own references to what it uses.
  // The same holds while a stopping pool drops its work (see Close); its strands may already
  // be gone then, so that is asked first.
  if (strand_.get_inner_executor().context().stopped() || strand_.running_in_this_thread()) {
    (void)BeginClose(*state_, cancel_);
    return;
  }
  Close();
}

void SerialQueue::Close() {
  Chan<Empty> idle = BeginClose(*state_, cancel_);
  // A pool that is stopping (the process exits) runs no task again, and while it drops its
  // pending work that work may end the queue's owner from inside one of the queue's tasks:
  // there is nothing left worth waiting for.
  if (strand_.get_inner_executor().context().stopped()) return;
  idle.Recv();
}

Task<void> SerialQueue::AsyncClose() {
  Chan<Empty> idle = BeginClose(*state_, cancel_);
  co_await AsyncRecv(idle);
}

}  // namespace platform::concurrency
