#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipfs/cmd/ipfs/util/signal.h"
#include "platform/testing/scoped_env.h"

extern char** environ;

namespace ipfs::cmd::util {
namespace {

using platform::Result;

// Run in a child process by InterruptsInAChild: waits for the first interrupt's cancellation,
// says so, then waits for the second. The signals are blocked in this thread and in those it
// starts, so they reach the signal thread, which takes them in a poll: a thread sleeping in a
// futex call of its own would not see a handler that ThreadSanitizer defers until the thread
// next calls into the C library.
TEST(IntrHandlerChild, Body) {
  if (std::getenv("ZULN_INTR_CHILD") == nullptr) GTEST_SKIP() << "run by InterruptsInAChild";
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&handled, s);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  auto [ih, ctx] = SetupInterruptHandler(platform::concurrency::Background());
  ::write(STDOUT_FILENO, "ready\n", 6);
  ctx.Done().Recv();
  // The context names the signal that cancelled it, so the stopping command can say which.
  const auto first = ctx.Value(InterruptSignalKey());
  const std::string said = "cancelled\n" + ShutdownText(first && *first ? (*first)->load() : 0);
  ::write(STDOUT_FILENO, said.data(), said.size());
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the second signal ends the process
  std::_Exit(3);
}

// Reads the child's output until `want` appears; false when the pipe ends first or nothing
// comes for a minute (a signal that never reached the child).
bool ReadUntil(int fd, std::string& out, const std::string& want) {
  char buf[4096];
  while (out.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 60'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(IntrHandler, InterruptsInAChild) {
  struct Case {
    int first, second;
    std::string said;  // what the command says for the first
  };
  const std::vector<Case> cases = {
      {SIGINT, SIGINT, "Received interrupt signal, shutting down...\n"},
      {SIGINT, SIGTERM, "Received interrupt signal, shutting down...\n"},
      {SIGTERM, SIGINT, "Received termination signal, shutting down...\n"},
      {SIGHUP, SIGTERM, "Received hang-up signal, shutting down...\n"},
  };
  for (const auto& [first, second, said] : cases) {
    SCOPED_TRACE("first signal " + std::to_string(first) + ", second " + std::to_string(second));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=IntrHandlerChild.Body";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.emplace_back("ZULN_INTR_CHILD=1");
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // A check that fails before the child ended takes it down rather than leave it running.
    struct Reaper {
      pid_t pid;
      bool reaped = false;
      ~Reaper() {
        if (reaped) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reaper{pid};

    std::string out;
    ASSERT_TRUE(ReadUntil(fds[0], out, "ready\n")) << out;
    ::kill(pid, first);
    ASSERT_TRUE(ReadUntil(fds[0], out, "cancelled\n" + said)) << out;
    // The first interrupt wrote one empty line before the context was cancelled.
    EXPECT_NE(out.find("ready\n\ncancelled\n" + said), std::string::npos) << out;
    ::kill(pid, second);
    ReadUntil(fds[0], out, "terminating...\n");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaper.reaped = true;
    ::close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(out.find(said + "Received another interrupt before graceful shutdown, terminating...\n"),
              std::string::npos)
        << out;
  }
}

TEST(IntrHandler, CloseWithoutSignal) {
  auto [ih, ctx] = SetupInterruptHandler(platform::concurrency::Background());
  ASSERT_TRUE(ih->Close().has_value());
  EXPECT_FALSE(ctx.Err().has_value());
  ASSERT_TRUE(ih->Close().has_value());
}

using platform::testing::ScopedEnv;

TEST(FdLimit, Table) {
  struct Case {
    std::string name;
    const char* env;
    uint64_t soft, hard;
    int firstErr;   // errno of raising both limits
    int secondErr;  // errno of raising only the soft one
    bool changed;
    uint64_t limit;
    std::string err;
  };
  const Case cases[] = {
      {"raised to the default", nullptr, 1024, 1 << 20, 0, 0, true, 8192, ""},
      {"already above the user's", "4096", 5000, 1 << 20, 0, 0, false, 0, ""},
      {"to the user's", "10000", 1024, 1 << 20, 0, 0, true, 10000, ""},
      {"bad user value", "abc", 1024, 1 << 20, 0, 0, true, 8192, ""},
      {"soft only, up to the hard limit", nullptr, 1024, 4096, EPERM, 0, true, 4096, ""},
      {"soft only, below the minimum", nullptr, 256, 1024, EPERM, 0, true, 1024,
       "failed to raise ulimit to minimum 2048: set to 1024"},
      {"soft only, below the user's", "10000", 1024, 5000, EPERM, 0, true, 5000,
       "failed to raise ulimit to IPFS_FD_MAX (10000): set to 5000"},
      {"soft only refused", nullptr, 1024, 4096, EPERM, EINVAL, false, 0,
       "error setting ulimit wihout hard limit: Invalid argument"},
      {"other refusal", nullptr, 1024, 4096, EINVAL, 0, false, 0, "error setting: ulimit: Invalid argument"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv env("IPFS_FD_MAX", tc.env);
    int calls = 0;
    FdLimitOps ops;
    ops.getLimit = [&]() -> Result<std::pair<uint64_t, uint64_t>> {
      return std::pair<uint64_t, uint64_t>{tc.soft, tc.hard};
    };
    ops.setLimit = [&](uint64_t, uint64_t) { return ++calls == 1 ? tc.firstErr : tc.secondErr; };
    auto r = ManageFdLimitWith(ops);
    EXPECT_EQ(r.changed, tc.changed);
    EXPECT_EQ(r.newLimit, tc.limit);
    EXPECT_EQ(r.err ? r.err->Text() : "", tc.err);
  }
}

}  // namespace
}  // namespace ipfs::cmd::util
