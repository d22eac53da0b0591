#include "ipfs/cmds/cli/console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ipfs::cmds::cli {

ConsoleFile::~ConsoleFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

ConsoleFile& ConsoleFile::Stdin() {
  static ConsoleFile f(0, "/dev/stdin");
  return f;
}
ConsoleFile& ConsoleFile::Stdout() {
  static ConsoleFile f(1, "/dev/stdout");
  return f;
}
ConsoleFile& ConsoleFile::Stderr() {
  static ConsoleFile f(2, "/dev/stderr");
  return f;
}

platform::Result<void> ConsoleFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::Error("write " + name_ + ": " + std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

platform::Result<size_t> ConsoleFile::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) {
      return std::unexpected(platform::Error("read " + name_ + ": " + std::strerror(errno)));
    }
  }
}

platform::Result<void> ConsoleFile::Sync() {
  if (::fsync(fd_) == 0) {
    sync_errno_ = 0;
    return {};
  }
  sync_errno_ = errno;
  return std::unexpected(platform::Error("sync " + name_ + ": " + std::strerror(errno)));
}

platform::Result<bool> ConsoleFile::IsCharDevice() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    return std::unexpected(platform::Error("stat " + name_ + ": " + std::strerror(errno)));
  }
  return S_ISCHR(st.st_mode);
}

int ConsoleFile::TerminalWidth() const {
  struct winsize ws;
  if (::isatty(fd_) == 1 && ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int TerminalWidth(Writer& w) {
  if (auto* f = dynamic_cast<ConsoleFile*>(&w)) return f->TerminalWidth();
  return 80;
}

}  // namespace ipfs::cmds::cli
