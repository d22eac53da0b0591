// Process trees: an owner of long-lived work that ends together.
//
// A `Process` has a teardown function, child processes and child tasks. Close:
//   1. ends the process's Context (tasks watching it stop),
//   2. closes the children, the newest first,
//   3. waits for every child task to return,
//   4. runs the teardown and returns its error.
// A second Close (from any thread, at once or later) waits for the first and returns the
// same result. A child that closes on its own leaves its parent's list, so a long-lived
// parent that makes a child per connection holds only the open ones. Children and tasks added after Close began are refused (nullptr / false).
//
// Tasks are coroutines on the network pool (Go) or periodic ones (Every), so a tree of many
// nodes costs no threads; GoThread gives a long-lived service loop a thread of its own, owned
// and joined by the process. Close blocks: call it from a thread outside the network pool,
// or co_await AsyncClose (which runs it on the blocking pool). Every other call may come from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/error.h"

namespace platform::concurrency {

class Process : public std::enable_shared_from_this<Process> {
 public:
  using Teardown = std::function<Result<void>()>;

  // A root process below `parent` (it does not close with it; see CloseAfter).
  static std::shared_ptr<Process> New(Teardown teardown = nullptr,
                                      const platform::concurrency::Context& parent = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // A child that this process closes before itself; nullptr once closing.
  std::shared_ptr<Process> NewChild(Teardown teardown = nullptr);
  // Runs `task(Context())` as a child task on the network pool; false once closing.
  bool Go(std::function<Task<void>(platform::concurrency::Context)> task);
  // Runs `task` at once and then every `period` after each run ended, until the process
  // closes; false once closing.
  bool Every(std::chrono::steady_clock::duration period,
             std::function<Task<void>(platform::concurrency::Context)> task);
  // A long-lived loop on a thread of its own; `fn` must return once the context ends.
  bool GoThread(std::string name, std::function<void(platform::concurrency::Context)> fn);

  // Ends when Close begins.
  const platform::concurrency::Context& Context() const { return ctx_; }
  Result<void> Close();
  Task<Result<void>> AsyncClose();
  // Closes this process (on the blocking pool) when `ctx` ends.
  void CloseAfter(const platform::concurrency::Context& ctx);
  bool Closing() const { return ctx_.Err().has_value(); }

 private:
  Process(Teardown teardown, const platform::concurrency::Context& parent);
  bool StartTask() EXCLUDES(mu_);
  void RemoveChild(const Process* child) EXCLUDES(mu_);

  Teardown teardown_;
  // Set for a child: it leaves the parent's list when it closes.
  std::weak_ptr<Process> parent_;
  platform::concurrency::Context ctx_;
  CancelFunc cancel_;
  WaitGroup tasks_;
  ThreadGroup threads_;
  Mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Process>> children_ GUARDED_BY(mu_);
  // Made by the first Close; closed once its result is in `result_`.
  Chan<Empty> closed_ GUARDED_BY(mu_);
  std::optional<Result<void>> result_ GUARDED_BY(mu_);
};

}  // namespace platform::concurrency
