// The online daemon's stop: tests/ipfs_run_program runs `daemon` as a child with IPFS_PATH in a
// temporary folder, its swarm on QUIC and TCP loopback ports chosen by the system; each
// interrupt must end it with its normal status, however its sockets and their collector stand
// at that moment, and the process must not hang or crash while it exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The console program as a child process, killed and reaped when it goes out of scope.
class Child {
 public:
  Child(const fs::path& work, const fs::path& repo, std::vector<std::string> args)
      : out_(work / ("out" + std::to_string(++count_))), err_(out_.string() + ".err") {
    const std::string exe = (fs::current_path() / "tests" / "ipfs_run_program").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("IPFS_PATH", repo.c_str(), 1);
      ::setenv("GOLOG_FILE", (work / "ipfs.log").c_str(), 1);
      if (::chdir(work.c_str()) != 0) _exit(120);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      _exit(121);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // The exit status (128 + signal for a signal), or -1 when it has not ended within `limit`.
  int Wait(std::chrono::seconds limit) {
    int status = -1;
    WaitFor(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          pid_ = -1;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
};

class DaemonStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::current_path() / "tests" / "ipfs_run_program")) << "run from the build folder";
    repo = dir.path / "data";
    Child init(dir.path, repo, {"init", "--empty-repo"});
    ASSERT_EQ(init.Wait(120s), 0) << init.Out() << init.Err();
    json c = json::parse(ReadFile(repo / "config"));
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Swarm"] = json::array({"/ip4/127.0.0.1/udp/0/quic", "/ip4/127.0.0.1/tcp/0"});
    c["Bootstrap"] = json::array();
    c["Discovery"]["MDNS"]["Enabled"] = false;
    std::ofstream(repo / "config", std::ios::trunc) << c.dump(2);
  }

  platform::testing::TempDir dir{"daemonstop"};
  fs::path repo;
};

// Interrupted at once after it is ready, each run ends with status 0 and the shutdown lines.
// The limit is generous for a loaded machine; a daemon whose exit waits for sockets' read loops
// on executors that have already stopped never ends at all, and one that frees its network
// state after them dies of a signal.
TEST_F(DaemonStop, EachInterruptEndsTheOnlineDaemonWithItsNormalStatus) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child d(dir.path, repo, {"daemon"});
    ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; }, 180s))
        << d.Out() << d.Err();
    ASSERT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();
    // At different moments of the start-up that follows readiness (listeners, collector).
    std::this_thread::sleep_for(run * 150ms);
    d.Signal(SIGINT);
    const int status = d.Wait(60s);
    ASSERT_EQ(status, 0) << "(-1: still running 60 s after the interrupt)\n" << d.Out() << d.Err();
    EXPECT_NE(d.Out().find("Received interrupt signal, shutting down..."), std::string::npos) << d.Out();
  }
}

}  // namespace
