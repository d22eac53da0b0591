#include "chain/node/block_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace chain::node::blocklog {

namespace {
std::mutex mu;
int fd = -1;          // guarded by mu
bool ownFd = false;   // guarded by mu
int maxLevel = -1;    // guarded by mu

const char* LevelTag(int level) {
  static const char* tags[] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
  return level >= 0 && level < 8 ? tags[level] : "[D]";
}
}  // namespace

std::string LoggerConfig::ToJSON() const {
  nlohmann::ordered_json j;
  j["filename"] = FileName;
  j["level"] = Level;
  j["maxlines"] = Maxlines;
  j["maxsize"] = Maxsize;
  j["daily"] = Daily;
  j["maxdays"] = Maxdays;
  j["rotate"] = Rotate;
  j["perm"] = Perm;
  j["rotateperm"] = RotatePerm;
  return j.dump();
}

void Init(const LoggerConfig& config, bool console, int level) {
  std::lock_guard l(mu);
  if (ownFd && fd >= 0) ::close(fd);
  fd = -1;
  ownFd = false;
  if (console) {
    fd = 1;
  } else {
    fd = ::open(config.FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ownFd = fd >= 0;
  }
  maxLevel = std::min(level, config.Level);
}

void Close() {
  std::lock_guard l(mu);
  if (ownFd && fd >= 0) ::close(fd);
  fd = -1;
  ownFd = false;
  maxLevel = -1;
}

void Write(int level, std::string_view text) {
  std::lock_guard l(mu);
  if (fd < 0 || level > maxLevel) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, LevelTag(level), text);
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace chain::node::blocklog
