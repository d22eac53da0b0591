// An exclusive lock on a file, held from Lock until Unlock (or destruction): between processes
// through an open-file-description lock (fcntl F_OFD_SETLK), and inside this process through a
// table of the files this process holds, so that a second attempt on the same file under
// another spelling of its path is told apart from a lock held by someone else.
//
// Lock never waits. Errors carry the codespace "lockfile" and one of the codes below, with the
// texts "someone else has the lock", "lock is already held by us", the system's text for a
// refused creation, or "<step> <path>: <system text>" for anything else.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"

namespace platform::os {

inline constexpr const char* kLockfileCodespace = "lockfile";
enum LockCode : uint32_t {
  kLockHeldByOther = 1,
  kLockHeldByUs = 2,
  kLockPermission = 3,
};

class LockFile {
 public:
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string& Path() const { return path_; }
  // Releases the lock; later calls do nothing.
  Result<void> Unlock();

 private:
  friend Result<std::unique_ptr<LockFile>> Lock(const std::string& path);
  LockFile(std::string path, int fd, uint64_t dev, uint64_t ino)
      : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}

  std::string path_;
  int fd_;
  uint64_t dev_;
  uint64_t ino_;
};

// Creates the file (0644) when it is missing and takes its lock.
Result<std::unique_ptr<LockFile>> Lock(const std::string& path);

}  // namespace platform::os
