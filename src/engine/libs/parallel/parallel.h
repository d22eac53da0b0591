// Runs a list of tasks at once and collects one result per task. `Parallel` returns once every
// task has finished, or as soon as one asks to abort; a task that raises yields the error
// "panic in task <failure>". Tasks still running when `Parallel` returns can be collected later
// with `Reap` or `Wait`. The set owns the tasks' threads and joins them when destroyed. One
// thread at a time may use a set.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace engine::libs::parallel {

struct TaskOutcome {
  std::any value;
  bool abort = false;
  std::optional<platform::Error> error;
};
// Given its index in the list.
using Task = std::function<TaskOutcome(int)>;

struct TaskResult {
  std::any Value;
  std::optional<platform::Error> Error;
};
using TaskResultCh = platform::concurrency::Chan<TaskResult>;

class TaskResultSet {
 public:
  TaskResultSet(std::vector<TaskResultCh> chz, std::shared_ptr<platform::concurrency::ThreadGroup> threads);

  const std::vector<TaskResultCh>& Channels() const { return chz_; }
  // The stored result of task `index` and whether one was received.
  std::pair<TaskResult, bool> LatestResult(size_t index) const;
  // Stores every result that is ready now.
  TaskResultSet& Reap();
  // Waits for every task's result.
  TaskResultSet& Wait();
  // The first stored value / error, in task order.
  std::any FirstValue() const;
  std::optional<platform::Error> FirstError() const;

 private:
  struct Stored {
    TaskResult result;
    bool OK = false;
  };
  std::vector<TaskResultCh> chz_;
  std::vector<Stored> results_;
  std::shared_ptr<platform::concurrency::ThreadGroup> threads_;
};

// ok is false when a task asked to abort or raised before the waiting ended.
std::pair<TaskResultSet, bool> Parallel(const std::vector<Task>& tasks);

}  // namespace engine::libs::parallel
