#include "platform/os/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace platform::os {
namespace {

// The files this process holds, by device and inode. A second descriptor on a held file is
// never opened: the check runs on the path's status first.
std::mutex& heldMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::pair<uint64_t, uint64_t>>& held() {
  static std::set<std::pair<uint64_t, uint64_t>> s;
  return s;
}

Error lockError(LockCode code, std::string text) {
  return Error(kLockfileCodespace, code, std::move(text));
}

Error sysError(const char* step, const std::string& path, int e) {
  return Error(std::string(step) + " " + path + ": " + std::strerror(e));
}

}  // namespace

Result<std::unique_ptr<LockFile>> Lock(const std::string& path) {
  std::lock_guard lock(heldMu());
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 &&
      held().count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) != 0) {
    return Err(lockError(kLockHeldByUs, "lock is already held by us"));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM) return Err(lockError(kLockPermission, std::strerror(e)));
    return Err(sysError("open", path, e));
  }
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(sysError("stat", path, e));
  }
  std::pair<uint64_t, uint64_t> id{static_cast<uint64_t>(st.st_dev),
                                   static_cast<uint64_t>(st.st_ino)};
  if (held().count(id) != 0) {  // the path was replaced between stat and open by a link to ours
    ::close(fd);
    return Err(lockError(kLockHeldByUs, "lock is already held by us"));
  }
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) {
      return Err(lockError(kLockHeldByOther, "someone else has the lock"));
    }
    return Err(sysError("lock", path, e));
  }
  held().insert(id);
  return std::unique_ptr<LockFile>(new LockFile(path, fd, id.first, id.second));
}

Result<void> LockFile::Unlock() {
  std::lock_guard lock(heldMu());
  if (fd_ < 0) return {};
  held().erase({dev_, ino_});
  int r = ::close(fd_);  // closing the description releases its lock
  fd_ = -1;
  if (r != 0) return Err(sysError("close", path_, errno));
  return {};
}

LockFile::~LockFile() { (void)Unlock(); }

}  // namespace platform::os
