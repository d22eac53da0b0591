#include "engine/libs/os/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/concurrency/select.h"

namespace engine::libs::os {

namespace fs = std::filesystem;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::Select;

namespace {
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void Exit(std::string_view text) {
  std::fflush(nullptr);
  std::string line(text);
  line.push_back('\n');
  WriteAll(1, line);
  std::_Exit(1);
}

SignalTrap::SignalTrap(log::LoggerPtr logger, std::function<void()> callback)
    : sigs_(SignalChan::Make(1)), stop_(Chan<Empty>::Make()) {
  Notify(sigs_, {SIGINT, SIGTERM});
  thread_ = platform::concurrency::Thread(
      "trap-signal", [sigs = sigs_, stop = stop_, logger = std::move(logger), cb = std::move(callback)] {
        while (true) {
          bool stopped = false;
          int signo = 0;
          Select().Recv(sigs, [&](int s) { signo = s; }).Recv(stop, [&] { stopped = true; }).Run();
          if (stopped) return;
          logger->Info("captured " + SignalName(signo) + ", exiting...");
          if (cb) cb();
          std::fflush(nullptr);
          std::_Exit(0);
        }
      });
}

SignalTrap::~SignalTrap() {
  StopNotify(sigs_);
  stop_.Close();
  thread_.Join();
}

std::unique_ptr<SignalTrap> TrapSignal(log::LoggerPtr logger, std::function<void()> callback) {
  return std::make_unique<SignalTrap>(logger ? std::move(logger) : log::NewNopLogger(), std::move(callback));
}

platform::Result<void> Kill() {
  if (::kill(::getpid(), SIGTERM) != 0) return platform::Err(std::strerror(errno));
  return {};
}

platform::Result<void> EnsureDir(const std::string& dir, mode_t mode) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec && st.type() != fs::file_type::not_found) return {};
  if (st.type() != fs::file_type::not_found) return {};
  // Create each missing component with the given mode, as the system's umask allows.
  fs::path p(dir);
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return platform::Err("could not create directory " + dir + ". mkdir " + cur.string() + ": " +
                           std::strerror(errno));
    }
  }
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

platform::Result<void> WriteFile(const std::string& path, platform::ByteView contents, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return platform::Err("open " + path + ": " + std::strerror(errno));
  const uint8_t* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return platform::Err(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return platform::Err("close " + path + ": " + std::strerror(errno));
  return {};
}

void MustWriteFile(const std::string& path, platform::ByteView contents, mode_t mode) {
  auto r = WriteFile(path, contents, mode);
  if (!r) Exit("MustWriteFile failed: " + r.error().Text());
}

CommandResult Executor::Execute() const {
  auto r = Command();
  if (r) return r;
  std::string line = "ERROR: " + r.error().error.Text() + "\n";
  WriteAll(2, line);
  int code = r.error().exitCode.value_or(1);
  if (Exit) Exit(code);
  return r;
}

}  // namespace engine::libs::os
