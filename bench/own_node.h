// The program's IPFS daemon in a child process over a new repository, for the benchmarks that
// set the client against the program's own node: its API and gateway on ports the system picks,
// offline unless asked to be online; stopped with an interrupt when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace bench_node {

class OwnNode {
 public:
  // Offline unless `online`: then its swarm listens on a loopback port of its own, without
  // bootstrap peers or local discovery, so it meets only the peers it is told about.
  explicit OwnNode(bool online = false) {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "ipfs_run_program";
    repo_ = (dir_.path / "data").string();
    if (Start(exe, {"init", "--empty-repo"}) && Reap(std::chrono::seconds(120)) == 0) {
      auto cfg = nlohmann::ordered_json::parse(std::ifstream(repo_ + "/config"));
      cfg["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
      cfg["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
      cfg["Datastore"]["StorageMax"] = "100GB";
      if (online) {
        cfg["Addresses"]["Swarm"] = nlohmann::ordered_json::array({"/ip4/127.0.0.1/tcp/0"});
        cfg["Bootstrap"] = nlohmann::ordered_json::array();
        cfg["Discovery"]["MDNS"]["Enabled"] = false;
      }
      std::ofstream(repo_ + "/config", std::ios::trunc) << cfg.dump(2);
      if (Start(exe, online ? std::vector<std::string>{"daemon"} : std::vector<std::string>{"daemon", "--offline"})) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(repo_ + "/api") && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }
  }
  ~OwnNode() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      if (Reap(std::chrono::seconds(60)) < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  const std::string& Repo() const { return repo_; }
  std::string ApiHostPort() const {
    std::ifstream f(repo_ + "/api");
    std::string addr((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return "127.0.0.1:" + addr.substr(addr.rfind('/') + 1);
  }

 private:
  bool Start(const std::filesystem::path& exe, std::vector<std::string> args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("IPFS_PATH", repo_.c_str(), 1);
      ::setenv("GOLOG_FILE", (dir_.path / "ipfs.log").c_str(), 1);
      if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(120);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      _exit(121);
    }
    return pid_ > 0;
  }
  int Reap(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  platform::testing::TempDir dir_;
  std::string repo_;
  pid_t pid_ = -1;
};

}  // namespace bench_node
