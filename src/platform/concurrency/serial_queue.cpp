#include "platform/concurrency/serial_queue.h"

#include <boost/asio/post.hpp>
#include <deque>
#include <vector>

#include "platform/concurrency/select.h"

#include "platform/concurrency/mutex.h"

namespace asio = boost::asio;

namespace platform::concurrency {

// The queue's own tasks wait in `waiting`; one drainer at a time runs them on the strand in
// batches, so a burst of posts costs one hand-over to the pool, not one per task.
struct SerialQueue::State {
  explicit State(size_t capacity) : capacity(capacity ? capacity : 1) {}

  // Counts one task (or one batch of n) out; the last one out after Close signals the closer.
  void Finish(size_t n = 1) {
    Chan<Empty> signal;
    {
      ScopedLock lock(mu);
      live -= n;
      if (live == 0 && idle) signal = idle;
    }
    if (signal) signal.Close();
  }
  bool Start() {
    ScopedLock lock(mu);
    if (idle) return false;
    ++live;
    return true;
  }

  const size_t capacity;
  // Set when the owner's context ends or Close begins: queued tasks are dropped from then on.
  std::atomic<bool> ended{false};
  // Signalled when a full queue gets room.
  Chan<Empty> room = Chan<Empty>::Make(1);
  Mutex mu;
  std::deque<std::function<void()>> waiting GUARDED_BY(mu);
  // Function tasks waiting or running: what the capacity bounds.
  size_t tasks GUARDED_BY(mu) = 0;
  bool draining GUARDED_BY(mu) = false;
  size_t live GUARDED_BY(mu) = 0;
  // Made by Close; closed once nothing is queued or running.
  Chan<Empty> idle GUARDED_BY(mu);
};

namespace {

constexpr size_t kBatch = 256;

void Drain(std::shared_ptr<SerialQueue::State> st, SerialQueue::Strand strand);

void ScheduleDrain(const std::shared_ptr<SerialQueue::State>& st, const SerialQueue::Strand& strand) {
  asio::post(strand, [st, strand] { Drain(st, strand); });
}

void Drain(std::shared_ptr<SerialQueue::State> st, SerialQueue::Strand strand) {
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
    // Queued before the owner ended, started after: dropped unrun.
    if (!st->ended.load(std::memory_order_acquire)) task();
    task = nullptr;
  }
  bool more;
  bool wasFull;
  {
    ScopedLock lock(st->mu);
    wasFull = st->tasks >= st->capacity;
    st->tasks -= batch.size();
    more = !st->waiting.empty();
    if (!more) st->draining = false;
  }
  if (wasFull) st->room.TrySend(Empty{});
  st->Finish(batch.size());
  // Other owners' tasks get the pool between two batches.
  if (more) ScheduleDrain(st, strand);
}

}  // namespace

SerialQueue::SerialQueue(const platform::concurrency::Context& owner, size_t capacity,
                         ExecutorPool& pool)
    : strand_(asio::make_strand(pool.IoContext())), state_(std::make_shared<State>(capacity)) {
  auto [ctx, cancel] = WithCancel(owner);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  WatchOwner();
}

SerialQueue::~SerialQueue() { Close(); }

void SerialQueue::WatchOwner() {
  // The owner's end drops queued tasks at once, without a check of the context per task.
  if (ctx_.Done().IsNil()) return;
  platform::concurrency::Spawn(
      strand_, [](std::weak_ptr<State> weak, platform::concurrency::Context ctx) -> Task<void> {
        co_await AsyncDone(ctx);
        if (auto st = weak.lock()) st->ended.store(true, std::memory_order_release);
      }(state_, ctx_));
}

size_t SerialQueue::Pending() const {
  ScopedLock lock(state_->mu);
  return state_->live;
}

bool SerialQueue::TryPost(std::function<void()> task) {
  State& st = *state_;
  if (st.ended.load(std::memory_order_acquire)) return false;
  bool schedule;
  {
    ScopedLock lock(st.mu);
    if (st.idle || st.tasks >= st.capacity) return false;
    st.waiting.push_back(std::move(task));
    ++st.tasks;
    ++st.live;
    schedule = !st.draining;
    st.draining = true;
  }
  if (schedule) ScheduleDrain(state_, strand_);
  return true;
}

Task<bool> SerialQueue::PostImpl(std::function<void()> task) {
  for (;;) {
    if (state_->ended.load(std::memory_order_acquire) || ctx_.Err()) co_return false;
    {
      // Room, or refused for good (closed): TryPost tells which.
      ScopedLock lock(state_->mu);
      if (state_->idle) co_return false;
    }
    if (TryPost(task)) co_return true;
    bool ended = false;
    Select sel;
    sel.Recv(state_->room).Done(ctx_, [&ended] { ended = true; });
    co_await AsyncRun(sel);
    if (ended) co_return false;
  }
}

bool SerialQueue::Spawn(Task<void> task) {
  if (ctx_.Err()) return false;
  if (!state_->Start()) return false;
  platform::concurrency::Spawn(
      strand_, [](std::shared_ptr<State> st, platform::concurrency::Context ctx,
                  Task<void> t) -> Task<void> {
        struct Done {
          State* st;
          ~Done() { st->Finish(); }
        } done{st.get()};
        if (!ctx.Err()) co_await std::move(t);
      }(state_, ctx_, std::move(task)));
  return true;
}

void SerialQueue::Close() {
  state_->ended.store(true, std::memory_order_release);
  cancel_();
  Chan<Empty> idle;
  {
    ScopedLock lock(state_->mu);
    if (!state_->idle) {
      state_->idle = Chan<Empty>::Make(1);
      if (state_->live == 0) state_->idle.Close();
    }
    idle = state_->idle;
  }
  idle.Recv();
}

Task<void> SerialQueue::AsyncClose() {
  state_->ended.store(true, std::memory_order_release);
  cancel_();
  Chan<Empty> idle;
  {
    ScopedLock lock(state_->mu);
    if (!state_->idle) {
      state_->idle = Chan<Empty>::Make(1);
      if (state_->live == 0) state_->idle.Close();
    }
    idle = state_->idle;
  }
  co_await AsyncRecv(idle);
}

}  // namespace platform::concurrency
