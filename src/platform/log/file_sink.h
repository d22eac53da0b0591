// A plain file, opened for appending (created when missing). Each line is one write(2) under
// the sink's lock, so lines stay whole even when other processes append to the same file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/log/sink.h"

namespace platform::log {

class FileSink : public Sink {
 public:
  struct Options {
    // Permission bits of a created file (before the umask).
    mode_t mode = 0644;
    // Empty the file when opening it.
    bool truncate = false;
  };
  // Opens `path`; its folder must exist.
  static Result<std::shared_ptr<FileSink>> Open(const std::string& path, Options options);
  static Result<std::shared_ptr<FileSink>> Open(const std::string& path) {
    return Open(path, Options{});
  }
  ~FileSink() override;

  Result<void> Write(std::string_view line) override;
  Result<void> Flush() override;
  const std::string& path() const { return path_; }

 private:
  FileSink(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  std::mutex mu_;
  int fd_;  // writes guarded by mu_
};

// Writes all of `data` to `fd`, retrying short writes and interrupted calls.
Result<void> WriteAll(int fd, std::string_view data, const std::string& what);

}  // namespace platform::log
