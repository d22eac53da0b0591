#include "platform/os/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace platform::os {
namespace {

using platform::concurrency::Mutex;
using platform::concurrency::ScopedLock;

std::atomic<int> gWriteFd{-1};

extern "C" void OnSignal(int signo) {
  int saved = errno;
  int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(signo);
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

class Registry {
 public:
  static Registry& Get() {
    static Registry r;
    return r;
  }

  void Add(const SignalChan& ch, std::initializer_list<int> sigs) {
    ScopedLock lock(mu_);
    EnsureThreadLocked();
    for (int s : sigs) {
      auto& set = routes_[s];
      if (set.empty()) Install(s);
      bool present = false;
      for (const auto& c : set) present |= (c == ch);
      if (!present) set.push_back(ch);
    }
  }

  void Remove(const SignalChan& ch) {
    ScopedLock lock(mu_);
    for (auto it = routes_.begin(); it != routes_.end();) {
      auto& v = it->second;
      std::erase_if(v, [&](const SignalChan& c) { return c == ch; });
      if (v.empty()) {
        Restore(it->first);
        it = routes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  ~Registry() {
    {
      ScopedLock lock(mu_);
      if (!thread_.Joinable()) return;
      unsigned char stop = 0;
      ssize_t n = ::write(stopFd_, &stop, 1);
      (void)n;
    }
    thread_.Join();
  }

 private:
  void EnsureThreadLocked() REQUIRES(mu_) {
    if (thread_.Joinable()) return;
    int sigPipe[2], stopPipe[2];
    if (::pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
      throw platform::Panic(std::string("signal pipe: ") + std::strerror(errno));
    }
    gWriteFd.store(sigPipe[1]);
    int readFd = sigPipe[0];
    int stopRead = stopPipe[0];
    stopFd_ = stopPipe[1];
    thread_ = platform::concurrency::Thread("signals", [this, readFd, stopRead] { Loop(readFd, stopRead); });
  }

  void Loop(int readFd, int stopRead) {
    // This thread takes the signals also when the program blocks them in its other threads
    // (the ones it starts later inherit the mask of the thread that starts them): a handled
    // signal then always lands here, in the poll below.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    while (true) {
      pollfd fds[2] = {{readFd, POLLIN, 0}, {stopRead, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      unsigned char buf[64];
      ssize_t n = ::read(readFd, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) Deliver(buf[i]);
    }
  }

  // Offers under the registry lock (TrySend never waits), so a channel that StopNotify removed
  // is never offered again and its owner may close it right after.
  void Deliver(int signo) {
    ScopedLock lock(mu_);
    auto it = routes_.find(signo);
    if (it == routes_.end()) return;
    for (const auto& c : it->second) c.TrySend(signo);
  }

  static void Install(int signo) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
  }
  static void Restore(int signo) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signo, &sa, nullptr);
  }

  Mutex mu_;
  std::map<int, std::vector<SignalChan>> routes_ GUARDED_BY(mu_);
  int stopFd_ GUARDED_BY(mu_) = -1;
  platform::concurrency::Thread thread_;  // started under mu_, joined by the destructor
};

}  // namespace

void Notify(const SignalChan& ch, std::initializer_list<int> signals) { Registry::Get().Add(ch, signals); }
void StopNotify(const SignalChan& ch) { Registry::Get().Remove(ch); }

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGKILL: return "killed";
    default: return "signal " + std::to_string(signo);
  }
}

}  // namespace platform::os
