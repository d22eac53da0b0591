#include "client/util/plog/plog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace client::util::plog {

namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};
constexpr std::array<std::string_view, 7> kSecretKeys = {
    "pwd", "password", "passphrase", "mnemonic", "seed", "passwd_group", "private_key"};

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

bool IsSecret(std::string_view key) {
  for (auto s : kSecretKeys) {
    if (key == s) return true;
  }
  return false;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string out = buf;
  if (off == 0) return out + "Z";
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       const Fields& fields) {
  std::string out = "time=";
  AppendValue(out, Rfc3339(t));
  out += " level=";
  out += kLevelNames[static_cast<size_t>(level)];
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, IsSecret(k) ? std::string_view("[redacted]") : std::string_view(v));
  }
  out += '\n';
  return out;
}

Logger::Logger(Level level, Clock clock)
    : level_(level),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      stderr_([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
      }) {}

void Logger::SetStderr(Writer w) {
  std::lock_guard lock(mu_);
  stderr_ = std::move(w);
}

void Logger::SetFileWriter(Writer w) {
  std::lock_guard lock(mu_);
  file_ = std::move(w);
}

void Logger::Log(Level level, std::string_view msg, const Fields& fields) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(clock_(), level, msg, fields);
  std::lock_guard lock(mu_);
  if (stderr_) stderr_(line);
  if (file_) file_(line);
}

platform::Result<void> WritePanicLog(const std::string& work_dir, std::string_view text) {
  std::string dir = work_dir + "/log";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return platform::Err("create " + dir + ": " + std::strerror(errno));
  }
  std::string path = dir + "/panic.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::Err("open " + path + ": " + std::strerror(errno));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return platform::Err("write " + path + ": " + std::strerror(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return platform::Err("close " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace client::util::plog
