// Waits for a set of tasks to finish. Add(n) before starting n tasks, each calls Done() when it
// ends, and Wait() blocks until the count is back to zero. Any thread may call any method.
// A count that would drop below zero raises "sync: negative WaitGroup counter".
#pragma once

#include <cstdint>

#include "platform/concurrency/mutex.h"

namespace platform::concurrency {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta) EXCLUDES(mu_);
  void Done() { Add(-1); }
  void Wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace platform::concurrency
