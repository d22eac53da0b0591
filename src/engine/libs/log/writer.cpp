#include "engine/libs/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/concurrency/mutex.h"

namespace engine::libs::log {
namespace {

using platform::concurrency::Mutex;
using platform::concurrency::ScopedLock;

class SyncWriter : public Writer {
 public:
  explicit SyncWriter(WriterPtr w) : w_(std::move(w)) {}
  platform::Result<void> Write(std::string_view data) override {
    ScopedLock lock(mu_);
    return w_->Write(data);
  }
  bool IsTerminal() const override { return w_->IsTerminal(); }

 private:
  Mutex mu_;  // serialises calls into w_
  WriterPtr w_;
};

class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool own) : fd_(fd), own_(own), terminal_(::isatty(fd) == 1) {}
  ~FdWriter() override {
    if (own_) ::close(fd_);
  }
  platform::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::Err(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  bool IsTerminal() const override { return terminal_; }

 private:
  int fd_;
  bool own_;
  bool terminal_;
};

}  // namespace

WriterPtr NewSyncWriter(WriterPtr w) { return std::make_shared<SyncWriter>(std::move(w)); }
WriterPtr NewFdWriter(int fd, bool own) { return std::make_shared<FdWriter>(fd, own); }

}  // namespace engine::libs::log
