#include "platform/concurrency/serial_queue.h"

#include <boost/asio/post.hpp>

#include "platform/concurrency/mutex.h"

namespace asio = boost::asio;

namespace platform::concurrency {

struct SerialQueue::State {
  explicit State(size_t capacity) : room(capacity ? capacity : 1) {}

  // Counts one task out; the last one out after Close signals the closer.
  void Finish() {
    Chan<Empty> signal;
    {
      ScopedLock lock(mu);
      if (--live == 0 && idle) signal = idle;
    }
    if (signal) signal.Close();
  }
  bool Start() {
    ScopedLock lock(mu);
    if (idle) return false;
    ++live;
    return true;
  }

  AsyncSemaphore room;
  Mutex mu;
  size_t live GUARDED_BY(mu) = 0;
  // Made by Close; closed once nothing is queued or running.
  Chan<Empty> idle GUARDED_BY(mu);
};

SerialQueue::SerialQueue(const platform::concurrency::Context& owner, size_t capacity,
                         ExecutorPool& pool)
    : strand_(asio::make_strand(pool.IoContext())), state_(std::make_shared<State>(capacity)) {
  auto [ctx, cancel] = WithCancel(owner);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

SerialQueue::~SerialQueue() { Close(); }

size_t SerialQueue::Pending() const {
  ScopedLock lock(state_->mu);
  return state_->live;
}

bool SerialQueue::TryPost(std::function<void()> task) {
  if (ctx_.Err()) return false;
  if (!state_->room.TryAcquire()) return false;
  if (!state_->Start()) {
    state_->room.Release();
    return false;
  }
  asio::post(strand_, [st = state_, ctx = ctx_, task = std::move(task)] {
    // Queued before the owner ended, started after: dropped unrun.
    if (!ctx.Err()) task();
    st->room.Release();
    st->Finish();
  });
  return true;
}

Task<bool> SerialQueue::PostImpl(std::function<void()> task) {
  if (ctx_.Err()) co_return false;
  if (!co_await state_->room.Acquire(ctx_)) co_return false;
  if (!state_->Start()) {
    state_->room.Release();
    co_return false;
  }
  asio::post(strand_, [st = state_, ctx = ctx_, task = std::move(task)] {
    if (!ctx.Err()) task();
    st->room.Release();
    st->Finish();
  });
  co_return true;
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
