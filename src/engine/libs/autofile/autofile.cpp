#include "engine/libs/autofile/autofile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/libs/rand/rand.h"
#include "platform/concurrency/select.h"

namespace engine::libs::autofile {

using namespace std::chrono_literals;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

namespace {
std::string SysErr(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}
}  // namespace

AutoFile::AutoFile(std::string path)
    : ID(rand::Str(12) + ":" + path), Path(std::move(path)), closeTicker_(1s),
      closeTickerStopc_(Chan<Empty>::Make()) {}

platform::Result<std::unique_ptr<AutoFile>> AutoFile::Open(const std::string& path) {
  std::unique_ptr<AutoFile> af(new AutoFile(path));
  platform::Result<void> opened;
  {
    ScopedLock lock(af->mtx_);
    opened = af->openFileLocked();
  }
  if (!opened) {
    (void)af->Close();
    return std::unexpected(opened.error());
  }
  af->hupc_ = os::SignalChan::Make(1);
  os::Notify(af->hupc_, {SIGHUP});
  AutoFile* self = af.get();
  af->hupper_ = platform::concurrency::Thread("autofile-hup", [self, hupc = af->hupc_] {
    while (hupc.Recv().ok) (void)self->closeFile();
  });
  af->closer_ = platform::concurrency::Thread("autofile-close", [self] {
    while (true) {
      bool stop = false;
      Select()
          .Recv(self->closeTicker_.C(), [&] { (void)self->closeFile(); })
          .Recv(self->closeTickerStopc_, [&] { stop = true; })
          .Run();
      if (stop) return;
    }
  });
  return af;
}

AutoFile::~AutoFile() {
  if (!closed_) (void)Close();
}

platform::Result<void> AutoFile::openFileLocked() {
  int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Err(SysErr("open", Path));
  fd_ = fd;
  return {};
}

platform::Result<size_t> AutoFile::Write(std::string_view data, size_t* landed) {
  ScopedLock lock(mtx_);
  if (landed != nullptr) *landed = 0;
  if (fd_ < 0) {
    if (auto r = openFileLocked(); !r) return std::unexpected(r.error());
  }
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (landed != nullptr) *landed = written;
      return platform::Err(SysErr("write", Path));
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

platform::Result<void> AutoFile::Sync() {
  ScopedLock lock(mtx_);
  if (fd_ < 0) {
    if (auto r = openFileLocked(); !r) return r;
  }
  if (::fsync(fd_) != 0) return platform::Err(SysErr("sync", Path));
  return {};
}

platform::Result<int64_t> AutoFile::Size() {
  ScopedLock lock(mtx_);
  if (fd_ < 0) {
    if (auto r = openFileLocked(); !r) return std::unexpected(r.error());
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return platform::Err(SysErr("stat", Path));
  return static_cast<int64_t>(st.st_size);
}

platform::Result<void> AutoFile::closeFile() {
  ScopedLock lock(mtx_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return platform::Err(SysErr("close", Path));
  return {};
}

platform::Result<void> AutoFile::Close() {
  if (closed_) return closeFile();
  closed_ = true;
  closeTicker_.Stop();
  closeTickerStopc_.Close();
  closer_.Join();
  if (hupc_) {
    os::StopNotify(hupc_);
    hupc_.Close();
    hupper_.Join();
  }
  return closeFile();
}

}  // namespace engine::libs::autofile
