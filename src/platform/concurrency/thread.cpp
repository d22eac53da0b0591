#include "platform/concurrency/thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace platform::concurrency {
namespace {

// Runs `fn`; a failure that escapes it ends the process with the failure's text, the same way
// for every thread.
void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "panic: %s\n\n[thread %s]\n", e.what(), name.c_str());
    std::fflush(stderr);
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "panic: unknown failure\n\n[thread %s]\n", name.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace

void SetCurrentThreadName(const std::string& name) {
  // The kernel keeps 15 bytes and a terminating zero.
  std::string shortName = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
}

Thread::Thread(std::string name, std::function<void()> fn) : name_(std::move(name)) {
  thread_ = std::thread([name = name_, fn = std::move(fn)] {
    SetCurrentThreadName(name);
    RunGuarded(name, fn);
  });
}

Thread::~Thread() { Join(); }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::Join() {
  if (thread_.joinable()) thread_.join();
}

ThreadGroup::~ThreadGroup() { JoinAll(); }

void ThreadGroup::Go(std::string name, std::function<void()> fn) {
  std::list<std::unique_ptr<Entry>> done;
  {
    ScopedLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if ((*it)->finished.load(std::memory_order_acquire)) {
        auto next = std::next(it);
        done.splice(done.end(), entries_, it);
        it = next;
      } else {
        ++it;
      }
    }
    auto entry = std::make_unique<Entry>();
    Entry* raw = entry.get();
    raw->thread = Thread(std::move(name), [raw, fn = std::move(fn)] {
      fn();
      raw->finished.store(true, std::memory_order_release);
    });
    entries_.push_back(std::move(entry));
  }
  // Finished threads are joined outside the lock; their join returns at once.
  done.clear();
}

void ThreadGroup::JoinAll() {
  for (;;) {
    std::list<std::unique_ptr<Entry>> batch;
    {
      ScopedLock lock(mu_);
      if (entries_.empty()) return;
      batch.swap(entries_);
    }
    // Threads of the batch may start more threads; the loop collects those too.
    batch.clear();
  }
}

size_t ThreadGroup::Size() {
  ScopedLock lock(mu_);
  return entries_.size();
}

}  // namespace platform::concurrency
