// Named threads with an owner. A `Thread` starts its function at once on a new thread that
// carries `name` (the first 15 bytes, as the system shows it in ps and debuggers) and joins it
// when destroyed, so no thread outlives its owner. A `ThreadGroup` owns many such threads and
// joins them all. A failure that escapes a thread's function ends the process after printing
// "panic: " and the failure's text to standard error, as an unhandled failure on any thread
// does.
//
// Stopping is the function's business: it watches a Context, a channel or a flag of its
// owner, and the owner signals it before the join.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "platform/concurrency/mutex.h"

namespace platform::concurrency {

class Thread {
 public:
  // An empty handle that owns no thread.
  Thread() = default;
  Thread(std::string name, std::function<void()> fn);
  // Joins the thread if it is still joinable.
  ~Thread();
  Thread(Thread&& other) noexcept = default;
  // Joins the thread this handle owns before taking `other`'s.
  Thread& operator=(Thread&& other) noexcept;

  // Waits for the function to return. Does nothing when nothing is owned or already joined.
  // Must not be called from the thread itself.
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

// Owns a set of threads. `Go` may be called from any thread, including the group's own
// threads; `JoinAll` and the destructor wait for every thread started so far. Threads that
// have finished are joined and forgotten as new ones start, so a long-lived group that starts
// many short threads does not grow.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  void Go(std::string name, std::function<void()> fn) EXCLUDES(mu_);
  // Joins every thread started before and during the call. Must not be called from one of
  // the group's threads.
  void JoinAll() EXCLUDES(mu_);
  // The number of threads started and not yet joined.
  size_t Size() EXCLUDES(mu_);

 private:
  struct Entry {
    std::atomic<bool> finished{false};
    Thread thread;
  };
  Mutex mu_;
  std::list<std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

// Sets the calling thread's name as the system shows it (truncated to 15 bytes).
void SetCurrentThreadName(const std::string& name);

}  // namespace platform::concurrency
