#include "client/core/globals.h"

#include <chrono>

#include "platform/concurrency/mutex.h"

namespace client::core {

namespace {

namespace cc = platform::concurrency;

struct GuardedText {
  cc::Mutex mu;
  std::string text GUARDED_BY(mu);
};

GuardedText& RepoPath() {
  static GuardedText v;
  return v;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string NowRepoPath() {
  auto& v = RepoPath();
  cc::ScopedLock l(v.mu);
  return v.text;
}

void SetNowRepoPath(std::string path) {
  auto& v = RepoPath();
  cc::ScopedLock l(v.mu);
  v.text = std::move(path);
}

void InitStartTime() { StartTime.store(NowUnix()); }

void SwitchMint(bool on) {
  StartMint.store(on);
  StartTime.store(on ? NowUnix() : 0);
}

}  // namespace client::core
