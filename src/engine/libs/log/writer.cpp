#include "engine/libs/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/concurrency/mutex.h"

namespace engine::libs::log {
namespace {

using platform::concurrency::Mutex;
using platform::concurrency::CondVar;
using platform::concurrency::ScopedLock;

class FdWriter;

// Lines of many threads reach the wrapped writer whole, one at a time and in the order they
// came. The lock is held only to hand a line over, never across the wrapped write: a thread
// that finds another's write under way leaves its line to that thread, which writes it next,
// and returns. A busy log (an access line per request from every serving thread) would
// otherwise put its threads to sleep on the lock one behind the other, each waking the next.
// A file descriptor takes the lines gathered meanwhile in one write, the same bytes as one
// write each. Lines left waiting are bounded: past kMaxWaitingBytes a thread waits for the
// write under way, so a destination that stops taking lines holds its writers as before.
class SyncWriter : public Writer {
 public:
  explicit SyncWriter(WriterPtr w);
  platform::Result<void> Write(std::string_view data) override;
  bool IsTerminal() const override { return w_->IsTerminal(); }

 private:
  static constexpr size_t kMaxWaitingBytes = 1 << 20;
  platform::Result<void> WriteWaiting(std::vector<std::string>& lines);

  Mutex mu_;
  CondVar taken_;                                 // signalled when waiting lines are taken
  bool writing_ GUARDED_BY(mu_) = false;          // a thread writes to w_
  std::vector<std::string> waiting_ GUARDED_BY(mu_);  // lines for that thread to write next
  size_t waiting_bytes_ GUARDED_BY(mu_) = 0;
  WriterPtr w_;
  FdWriter* fd_;  // w_ when it is a descriptor, which takes several lines in one write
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

SyncWriter::SyncWriter(WriterPtr w) : w_(std::move(w)), fd_(dynamic_cast<FdWriter*>(w_.get())) {}

platform::Result<void> SyncWriter::Write(std::string_view data) {
  {
    ScopedLock lock(mu_);
    while (writing_ && waiting_bytes_ + data.size() > kMaxWaitingBytes && waiting_bytes_ > 0) taken_.Wait(mu_);
    if (writing_) {
      waiting_.emplace_back(data);
      waiting_bytes_ += data.size();
      return {};
    }
    writing_ = true;
  }
  platform::Result<void> result = w_->Write(data);
  std::vector<std::string> lines;
  while (true) {
    {
      ScopedLock lock(mu_);
      if (waiting_.empty()) {
        writing_ = false;
        break;
      }
      lines.swap(waiting_);
      waiting_bytes_ = 0;
    }
    taken_.NotifyAll();
    // A line that failed is reported to the thread that wrote it, as its own write would have been.
    if (auto r = WriteWaiting(lines); !r && result) result = r;
    lines.clear();
  }
  return result;
}

platform::Result<void> SyncWriter::WriteWaiting(std::vector<std::string>& lines) {
  platform::Result<void> result;
  if (fd_ && lines.size() > 1) {
    size_t total = 0;
    for (const auto& l : lines) total += l.size();
    std::string all;
    all.reserve(total);
    for (const auto& l : lines) all += l;
    return w_->Write(all);
  }
  for (const auto& l : lines) {
    if (auto r = w_->Write(l); !r && result) result = r;
  }
  return result;
}

}  // namespace

WriterPtr NewSyncWriter(WriterPtr w) { return std::make_shared<SyncWriter>(std::move(w)); }
WriterPtr NewFdWriter(int fd, bool own) { return std::make_shared<FdWriter>(fd, own); }

}  // namespace engine::libs::log
