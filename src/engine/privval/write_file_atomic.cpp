#include "engine/privval/write_file_atomic.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/concurrency/mutex.h"

namespace engine::privval {
namespace {

using platform::concurrency::Mutex;
using platform::concurrency::ScopedLock;

constexpr int kAttempts = 1000;

// The process-wide suffix generator of temporary names.
class Suffixes {
 public:
  std::string Next() {
    ScopedLock lock(mu_);
    if (state_ == 0) seedLocked();
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string s = std::to_string(static_cast<int64_t>(state_));
    if (s[0] == '-') s[0] = '0';
    return s;
  }
  void Reseed() {
    ScopedLock lock(mu_);
    seedLocked();
  }

 private:
  void seedLocked() REQUIRES(mu_) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    state_ = static_cast<uint64_t>(ns) + (static_cast<uint64_t>(::getpid()) << 20);
  }
  Mutex mu_;
  uint64_t state_ GUARDED_BY(mu_) = 0;
};

Suffixes& GlobalSuffixes() {
  static Suffixes s;
  return s;
}

std::string SysErr(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

}  // namespace

platform::Result<void> WriteFileAtomic(const std::string& filename, platform::ByteView data, mode_t perm) {
  std::filesystem::path target(filename);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";

  int fd = -1;
  std::string tmpName;
  int conflicts = 0;
  for (int i = 0; i < kAttempts; ++i) {
    std::string candidate = dir + "/write-file-atomic-" + GlobalSuffixes().Next();
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_SYNC | O_CLOEXEC, perm);
    if (fd >= 0) {
      tmpName = candidate;
      break;
    }
    if (errno != EEXIST) return platform::Err(SysErr("open", candidate));
    if (++conflicts > 5) GlobalSuffixes().Reseed();
  }
  if (fd < 0) {
    return platform::Err("could not create atomic write file after " + std::to_string(kAttempts) + " attempts");
  }

  platform::Result<void> result;
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = platform::Err(SysErr("write", tmpName));
      break;
    }
    if (n == 0) {
      result = platform::Err("short write");
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && result) result = platform::Err(SysErr("close", tmpName));
  if (result) {
    if (::rename(tmpName.c_str(), filename.c_str()) != 0) {
      result = platform::Err("rename " + tmpName + " " + filename + ": " + std::strerror(errno));
    } else {
      // Make the new directory entry durable too.
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
  }
  ::unlink(tmpName.c_str());  // gone already after a successful rename
  return result;
}

}  // namespace engine::privval
