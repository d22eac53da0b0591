#include "platform/concurrency/process_tree.h"

#include <algorithm>

#include "platform/concurrency/executor.h"

namespace platform::concurrency {

std::shared_ptr<Process> Process::New(Teardown teardown, const platform::concurrency::Context& parent) {
  return std::shared_ptr<Process>(new Process(std::move(teardown), parent));
}

Process::Process(Teardown teardown, const platform::concurrency::Context& parent)
    : teardown_(std::move(teardown)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Process::~Process() {
  // An owner that forgot Close still gets its tasks ended and joined.
  (void)Close();
}

std::shared_ptr<Process> Process::NewChild(Teardown teardown) {
  ScopedLock lock(mu_);
  if (closing_) return nullptr;
  auto child = std::shared_ptr<Process>(new Process(std::move(teardown), ctx_));
  child->parent_ = weak_from_this();
  children_.push_back(child);
  return child;
}

void Process::RemoveChild(const Process* child) {
  std::shared_ptr<Process> gone;  // let go of outside the lock
  ScopedLock lock(mu_);
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const std::shared_ptr<Process>& c) { return c.get() == child; });
  if (it == children_.end()) return;
  gone = std::move(*it);
  children_.erase(it);
}

bool Process::StartTask() {
  ScopedLock lock(mu_);
  if (closing_) return false;
  tasks_.Add(1);
  return true;
}

bool Process::Go(std::function<Task<void>(platform::concurrency::Context)> task) {
  if (!StartTask()) return false;
  Spawn(ExecutorPool::Network().Executor(),
        [](WaitGroup* wg, platform::concurrency::Context ctx,
           std::function<Task<void>(platform::concurrency::Context)> task) -> Task<void> {
          struct Done {
            WaitGroup* wg;
            ~Done() { wg->Done(); }
          } done{wg};
          co_await task(ctx);
        }(&tasks_, ctx_, std::move(task)));
  return true;
}

bool Process::Every(std::chrono::steady_clock::duration period,
                    std::function<Task<void>(platform::concurrency::Context)> task) {
  return Go([period, task = std::move(task)](platform::concurrency::Context ctx) -> Task<void> {
    while (!ctx.Err()) {
      co_await task(ctx);
      if (!co_await AsyncSleep(ctx, period)) break;
    }
  });
}

bool Process::GoThread(std::string name, std::function<void(platform::concurrency::Context)> fn) {
  if (!StartTask()) return false;
  threads_.Go(std::move(name), [this, fn = std::move(fn)] {
    fn(ctx_);
    tasks_.Done();
  });
  return true;
}

Result<void> Process::Close() {
  std::vector<std::shared_ptr<Process>> children;
  Chan<Empty> closed;
  {
    ScopedLock lock(mu_);
    if (closing_) {
      closed = closed_;
    } else {
      closing_ = true;
      closed_ = Chan<Empty>::Make();
      children.swap(children_);
    }
  }
  if (closed) {
    // Someone else is closing: wait for the result.
    closed.Recv();
    ScopedLock lock(mu_);
    return *result_;
  }
  cancel_();
  for (auto it = children.rbegin(); it != children.rend(); ++it) (void)(*it)->Close();
  tasks_.Wait();
  threads_.JoinAll();
  Result<void> r = teardown_ ? teardown_() : Result<void>{};
  {
    ScopedLock lock(mu_);
    result_ = r;
    closed = closed_;
  }
  closed.Close();
  // A parent closing at the same time has taken its list already; then this finds nothing.
  if (auto parent = parent_.lock()) parent->RemoveChild(this);
  return r;
}

Task<Result<void>> Process::AsyncClose() {
  auto self = shared_from_this();
  auto op = RunBlocking([self] { return self->Close(); });
  co_return co_await std::move(op);
}

void Process::CloseAfter(const platform::concurrency::Context& ctx) {
  std::weak_ptr<Process> weak = weak_from_this();
  auto own = ctx_;
  Spawn(ExecutorPool::Network().Executor(),
        [](platform::concurrency::Context ctx, platform::concurrency::Context own,
           std::weak_ptr<Process> weak) -> Task<void> {
          bool ended = false;
          Select sel;
          sel.Done(ctx, [&ended] { ended = true; }).Done(own);
          co_await AsyncRun(sel);
          if (!ended) co_return;
          if (auto p = weak.lock()) co_await p->AsyncClose();
        }(ctx, own, weak));
}

}  // namespace platform::concurrency
