// The whole-program tests' wait for a child: exit codes, and the report and kill of a child that
// does not end, with real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `sh -c script` in `dir`, its output in stdout.txt and stderr.txt there.
pid_t StartShell(const fs::path& dir, const std::string& script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(120);
    int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
    int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  return pid;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The check of a quiet start finds warning and error lines in each format the program writes,
// and takes informational and debug lines, and words that only look alike, for what they are.
TEST(WarningOrErrorLines, FindsEachFormatsWarningsAndErrorsOnly) {
  struct Case {
    std::string line;
    bool bad;
  };
  const std::vector<Case> cases = {
      {R"(time="2026-12-31T10:00:00+08:00" level=error msg="load coins" err=x)", true},
      {R"(time="2026-12-31T10:00:00+08:00" level=warning msg="slow")", true},
      {"time=2026-12-31T10:00:00.000+0800 level=warn logger=core.bs msg=m", true},
      {R"({"level":"error","ts":1,"msg":"x"})", true},
      {"E[2026-12-31|10:00:00.000] Stopped accept routine module=p2p", true},
      {"W[2026-12-31|10:00:00.000] dial failed", true},
      {"2026-12-31T10:00:00.000+0800\tERROR\tcore\tsomething", true},
      {"Error: ipfs configuration file already exists!", true},
      {"sendto: Network is unreachable", true},
      {R"(time="2026-12-31T10:00:00+08:00" level=info msg="ipfs repository reused")", false},
      {R"(time="2026-12-31T10:00:00+08:00" level=debug msg="ipfs config refused as expected")", false},
      {"I[2026-12-31|10:00:00.000] Executed block module=state height=3", false},
      {"D[2026-12-31|10:00:00.000] Receive module=p2p", false},
      {"  chain metrics    127.0.0.1:26658", false},
      {"Received termination signal, shutting down...", false},
      {"errors=0 warnings_seen=none", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WarningOrErrorLines(c.line).size(), c.bad ? 1u : 0u) << c.line;
  }
  std::string all;
  for (const auto& c : cases) all += c.line + "\n";
  EXPECT_EQ(WarningOrErrorLines(all).size(), 9u);
}

TEST(WaitForChild, AnswersTheExitCodeOfAChildThatEnds) {
  struct Case {
    std::string name, script;
    int code;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit 0", 0},
      {"exit 3", "exit 3", 3},
      {"killed by SIGKILL", "kill -KILL $$", 128 + SIGKILL},
      {"ends on SIGTERM", "kill -TERM $$", 128 + SIGTERM},
      {"ends a little later", "sleep 0.3; exit 7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("waitchild");
    pid_t pid = StartShell(dir.path, c.script);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForChild(pid, 60s, dir.path / "stderr.txt", dir.path / "stdout.txt"), c.code);
    EXPECT_EQ(pid, -1);
  }
}

// A child that ignores the termination signal: the wait ends at its limit with -1, the report
// on standard error names the child's thread and holds the tails of both its output files, and
// the child is gone afterwards (killed and reaped, so no zombie is left either).
TEST(WaitForChild, ReportsAndKillsAChildThatDoesNotEnd) {
  platform::testing::TempDir dir("waitchild");
  pid_t pid = StartShell(dir.path,
                         "trap '' TERM; echo out-marker; echo err-marker >&2; exec sleep 600");
  ASSERT_GT(pid, 0);
  const pid_t child = pid;
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir.path / "stderr.txt").find("err-marker") != std::string::npos; },
                         60s));
  ASSERT_TRUE(Eventually([&] { return ReadFile(fs::path("/proc") / std::to_string(child) / "comm") == "sleep\n"; },
                         60s));
  ::kill(child, SIGTERM);
  testing::internal::CaptureStderr();
  const int code = WaitForChild(pid, 1s, dir.path / "stderr.txt", dir.path / "stdout.txt");
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, -1);
  EXPECT_EQ(pid, -1);
  EXPECT_FALSE(Alive(child)) << "the child was not killed and reaped";
  EXPECT_NE(report.find("process " + std::to_string(child) + " has not ended"), std::string::npos) << report;
  EXPECT_NE(report.find("err-marker"), std::string::npos) << report;
  EXPECT_NE(report.find("out-marker"), std::string::npos) << report;
  EXPECT_NE(report.find(std::to_string(child) + " sleep state="), std::string::npos) << report;
  if (Shell("command -v gdb >/dev/null 2>&1").second == 0) {
    EXPECT_NE(report.find("--- gdb (exit 0) ---"), std::string::npos) << report;
  }
}

// No child named: nothing is waited for, and no other child of the test is reaped by mistake
// (waitpid with -1 would take any child).
TEST(WaitForChild, NoChildNamedWaitsForNone) {
  platform::testing::TempDir dir("waitchild");
  pid_t other = StartShell(dir.path, "sleep 0.5; exit 5");
  ASSERT_GT(other, 0);
  for (pid_t none : {pid_t{-1}, pid_t{0}}) {
    pid_t pid = none;
    EXPECT_EQ(WaitForChild(pid, 2s, dir.path / "stderr.txt", dir.path / "stdout.txt"), -1);
  }
  EXPECT_EQ(WaitForChild(other, 60s, dir.path / "stderr.txt", dir.path / "stdout.txt"), 5);
}

TEST(FileTail, KeepsWholeLastLinesOfALongFile) {
  platform::testing::TempDir dir("filetail");
  struct Case {
    std::string name, text;
    size_t max;
    std::string tail;
  };
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "line " + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"short file whole", "a\nb\n", 100, "a\nb\n"},
      {"no final line break gets one", "a\nb", 100, "a\nb\n"},
      {"long file from a line start", many, 20, "[...]\nline 998\nline 999\n"},
      {"empty", "", 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir.path / "f.txt";
    std::ofstream(f, std::ios::trunc | std::ios::binary) << c.text;
    EXPECT_EQ(FileTail(f, c.max), c.tail);
  }
  EXPECT_NE(FileTail(dir.path / "missing.txt").find("does not exist"), std::string::npos);
}

}  // namespace
