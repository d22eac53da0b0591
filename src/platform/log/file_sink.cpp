#include "platform/log/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::log {

Result<void> WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("write " + what + ": " + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::shared_ptr<FileSink>> FileSink::Open(const std::string& path, Options options) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (options.truncate) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, options.mode);
  if (fd < 0) return Err("open " + path + ": " + std::strerror(errno));
  return std::shared_ptr<FileSink>(new FileSink(path, fd));
}

FileSink::~FileSink() { ::close(fd_); }

Result<void> FileSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  return WriteAll(fd_, line, path_);
}

Result<void> FileSink::Flush() {
  std::lock_guard lock(mu_);
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    return Err("sync " + path_ + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace platform::log
