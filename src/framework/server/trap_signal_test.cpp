#include "framework/server/trap_signal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace framework::server {
namespace {

TEST(TrapSignal, CleanupRunsAndTheExitCodeNamesTheSignal) {
  struct Case {
    int signo;
    int code;
  };
  for (const auto& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    auto marker = std::filesystem::temp_directory_path() / ("trap_" + std::to_string(::getpid()) + "_" + std::to_string(c.signo));
    std::filesystem::remove(marker);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto trap = TrapSignal([&] { std::ofstream(marker) << "cleaned"; });
      char b = 1;
      if (::write(ready[1], &b, 1) != 1) std::_Exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    ::kill(pid, c.signo);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    std::ifstream in(marker);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "cleaned");
    std::filesystem::remove(marker);
  }
  EXPECT_EQ(ExitCodeForSignal(SIGHUP), 128);
}

TEST(TrapSignal, RemovingTheTrapJoinsItsThread) {
  auto trap = TrapSignal([] { std::_Exit(99); });
  trap.reset();  // must return without a signal and without running the clean-up
  SUCCEED();
}

}  // namespace
}  // namespace framework::server
