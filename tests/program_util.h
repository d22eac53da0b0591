// Small helpers of the tests that drive a whole program from the outside: read its files, run
// shell commands, wait for a condition, and wait for a child program to end, reporting what it
// was doing when it did not.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Whether this test and the programs it starts, which are built beside it with the same flags,
// run under a sanitizer. Their speed and memory are then the sanitizer's (several times slower,
// freed memory held in quarantine or shadow state), and so are the duplicates and quiet spells
// that an exchange's timing brings: such tests still check every behaviour and byte, and print
// their figures, but hold them to the release build's bounds only without a sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return cond();
}

inline std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// Single quotes for the shell.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The last `max_bytes` of a file, from the start of a line; a note when it cannot be read.
inline std::string FileTail(const std::filesystem::path& p, size_t max_bytes = 8192) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return "(" + p.string() + " does not exist)\n";
  std::string text = ReadFile(p);
  if (text.size() > max_bytes) {
    size_t from = text.size() - max_bytes;
    const size_t nl = text.find('\n', from);
    if (nl != std::string::npos && nl + 1 < text.size()) from = nl + 1;
    text = "[...]\n" + text.substr(from);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// Every thread of a running process as the kernel shows it: id, name, state, wait channel and
// kernel stack (the stack needs the rights to read it; the rest is there for any process of
// the same user).
inline std::string ThreadsOf(pid_t pid) {
  namespace fs = std::filesystem;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    dirs.push_back(it->path());
  }
  if (dirs.empty()) return "(no threads readable under " + tasks.string() + ")\n";
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::atol(a.filename().c_str()) < std::atol(b.filename().c_str());
  });
  auto line = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
    return s;
  };
  std::string out;
  for (const auto& d : dirs) {
    // The state letter follows the name in parentheses, which may itself hold blanks.
    const std::string stat = ReadFile(d / "stat");
    const size_t close = stat.rfind(')');
    const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    std::string wchan = line(ReadFile(d / "wchan"));
    if (wchan.empty() || wchan == "0") wchan = "-";
    out += d.filename().string() + " " + line(ReadFile(d / "comm")) + " state=" + state + " wchan=" + wchan + "\n";
    const std::string stack = ReadFile(d / "stack");
    std::istringstream in(stack);
    for (std::string l; std::getline(in, l);) out += "    " + l + "\n";
  }
  return out;
}

// What a program that has not ended shows of itself, for the test's output: the tails of its
// standard error and output files, its threads (ThreadsOf) and, when gdb is installed, the
// backtrace of every thread (gdb is given two minutes, so the report itself cannot hang).
inline std::string StuckProgramReport(pid_t pid, const std::filesystem::path& stderr_file,
                                      const std::filesystem::path& stdout_file) {
  std::string out = "=== process " + std::to_string(pid) + " has not ended ===\n";
  out += "--- tail of " + stderr_file.string() + " ---\n" + FileTail(stderr_file);
  out += "--- tail of " + stdout_file.string() + " ---\n" + FileTail(stdout_file);
  out += "--- threads (id, name, state, wait channel, kernel stack) ---\n" + ThreadsOf(pid);
  if (Shell("command -v gdb >/dev/null 2>&1").second == 0) {
    auto [bt, rc] = Shell("timeout -s KILL 120 gdb -p " + std::to_string(pid) +
                          " -batch -nx -q -ex 'set pagination off' -ex 'info threads' -ex 'thread apply all bt' "
                          "</dev/null 2>&1");
    out += "--- gdb (exit " + std::to_string(rc) + ") ---\n" + bt;
  } else {
    out += "--- gdb is not installed: no user-space backtraces ---\n";
  }
  return out + "=== end of the report on process " + std::to_string(pid) + " ===\n";
}

// Waits up to `limit` for the child `pid` to end and answers its exit code (128 + the signal
// for a child a signal ended). One that has not ended by then is reported on standard error
// (StuckProgramReport with its output files), killed and reaped, and the answer is -1. Either
// way `pid` is -1 afterwards; a `pid` that is not above 0 names no child and answers -1 at once.
inline int WaitForChild(pid_t& pid, std::chrono::milliseconds limit, const std::filesystem::path& stderr_file,
                        const std::filesystem::path& stdout_file) {
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string report = StuckProgramReport(pid, stderr_file, stdout_file);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  pid = -1;
  return -1;
}

// The lines of `text` a user would take for a warning or a failure, in any of the formats the
// program's parts write: key=value lines ("level=warning", "level=error"), JSON lines
// ("level":"error"), the engine's plain lines ("E[2026-…", "W[…"), upper-case level words
// ("ERROR", "WARN"), command errors ("Error: …") and a system call's own complaint without
// context ("sendto: Network is unreachable").
inline std::vector<std::string> WarningOrErrorLines(const std::string& text) {
  static const std::regex bad(
      R"((level=|"level":\s*")(warn|warning|error|fatal|panic|dpanic|critical)\b)"
      R"(|^[EWF]\[\d{4}-|\b(ERROR|WARN|WARNING|FATAL|PANIC)\b|^Error: |^[a-z_]+: [A-Z][a-z ]+ (unreachable|refused|denied)$)",
      std::regex::ECMAScript | std::regex::multiline);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, bad)) out.push_back(line);
  }
  return out;
}
