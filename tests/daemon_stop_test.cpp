// The online daemon's stop: tests/ipfs_run_program runs `daemon` as a child with IPFS_PATH in a
// temporary folder, its swarm on QUIC and TCP loopback ports chosen by the system; each
// interrupt must end it with its normal status, however its sockets and their collector stand
// at that moment, and the process must not hang or crash while it exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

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
  // The exit status (128 + signal for a signal), or -1 when it has not ended within `limit`:
  // then what it was doing is printed and it is killed.
  int Wait(std::chrono::seconds limit) { return WaitForChild(pid_, limit, err_, out_); }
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

// Interrupted while clients keep asking the API for figures that need the node: the requests in
// progress finish during the stop and every run still ends with status 0. A stop that holds the
// node while it waits for those requests, when they wait for the node, never ends.
TEST_F(DaemonStop, AnInterruptWhileApiRequestsAreInFlightEndsTheDaemon) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child d(dir.path, repo, {"daemon"});
    ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; }, 180s))
        << d.Out() << d.Err();
    ASSERT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();
    const std::string api = ReadFile(repo / "api");
    const size_t tcp = api.rfind("/tcp/");
    ASSERT_NE(tcp, std::string::npos) << api;
    const std::string base = "http://127.0.0.1:" + std::to_string(std::atoi(api.c_str() + tcp + 5)) + "/api/v0/";
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, i] {
        const std::string cmd = i % 2 == 0 ? "stats/bw" : "repo/stat";
        while (!stop.load()) {
          auto [out, rc] = Shell("curl -s -m 10 -X POST " + Quote(base + cmd));
          if (rc == 0 && !out.empty()) ++answered;
        }
      });
    }
    const bool asking = WaitFor([&] { return answered.load() >= 8; }, 120s);
    if (asking) {
      std::this_thread::sleep_for(run * 100ms);
      d.Signal(SIGINT);
    }
    const int status = asking ? d.Wait(60s) : -2;
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(asking) << "the API answered " << answered.load() << " requests\n" << d.Err();
    ASSERT_EQ(status, 0) << "(-1: still running 60 s after the interrupt)\n" << d.Out() << d.Err();
  }
}

}  // namespace
