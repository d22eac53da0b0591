// Test support for the modules' command groups: running a command as a command line would (CLI11
// takes the words last first), and a loopback listener that stands where the engine's RPC would
// be, so a test can tell whether a command sent anything before it failed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/client/flags/flags.h"

namespace framework::x::testutil {

// Runs the command with `args`; the text of the failure, or "" when it succeeded. A CLI11 parse
// failure (a wrong argument count, an unknown flag) reads "parse: <what>".
inline std::string RunCommand(const framework::client::flags::Command& cmd, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  try {
    cmd->parse(args);
  } catch (const CLI::RuntimeError& e) {
    return e.what();
  } catch (const CLI::ParseError& e) {
    return std::string("parse: ") + e.what();
  }
  return "";
}

// Empties the settings registry but for the home folder and the chain id, as at the start of a
// process. The registry keeps the bindings of the last command that ran (a process runs one
// command line), so a test that runs a transaction command with --generate-only and then a query
// starts the query afresh.
inline void FreshSettings(const std::string& home) {
  auto& s = framework::client::flags::Settings();
  s.Reset();
  s.Set("home", home);
  s.Set("chain-id", "copyright");
}

// A listening socket on 127.0.0.1 (a port chosen by the system) that counts the connections made
// to it and never answers; the settings' "node" points at it while it lives, and "trust-node" is
// set, because a context that does not trust its node asks it for a root of trust while it is
// being built, and would wait for this one forever.
class ListeningNode {
 public:
  ListeningNode() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    framework::client::flags::Settings().Set("node", "tcp://127.0.0.1:" + std::to_string(port_));
    framework::client::flags::Settings().Set("trust-node", "true");
  }
  ~ListeningNode() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListeningNode(const ListeningNode&) = delete;
  ListeningNode& operator=(const ListeningNode&) = delete;

  int Port() const { return port_; }
  // Accepts (and closes) every connection waiting now; how many there were.
  int Connections() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A stand-in for the engine's RPC on 127.0.0.1 (a port chosen by the system) that keeps the body
// of every request it gets and answers each with a JSON-RPC error, so the command fails right
// after sending. Unlike ListeningNode it leaves "node" alone: a test types "--node" with URI()
// and sees from Requests() that the command used it. It sets "trust-node" as ListeningNode does,
// so that the requests are the command's own and not a verifier's asking for a root of trust.
// Its one thread is joined on destruction.
class RecordingNode {
 public:
  RecordingNode() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    framework::client::flags::Settings().Set("trust-node", "true");
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingNode() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RecordingNode(const RecordingNode&) = delete;
  RecordingNode& operator=(const RecordingNode&) = delete;

  int Port() const { return port_; }
  std::string URI() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The bodies of the requests answered so far, oldest first.
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  static bool Wait(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 100) == 1;
  }
  void Serve() {
    while (!stop_) {
      if (!Wait(fd_, POLLIN)) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Answer(c);
      ::close(c);
    }
  }
  // Reads one request (head and a Content-Length body) within a generous limit and answers it.
  void Answer(int c) {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t want = std::string::npos;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      const size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        std::string lower = in.substr(0, head);
        for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const size_t cl = lower.find("content-length:");
        want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
      }
      if (want != std::string::npos && in.size() >= want) break;
      if (!Wait(c, POLLIN)) continue;
      char buf[4096];
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    if (want == std::string::npos || in.size() < want) return;
    {
      std::lock_guard l(mu_);
      requests_.push_back(in.substr(in.find("\r\n\r\n") + 4));
    }
    const std::string body = R"({"jsonrpc":"2.0","id":-1,"error":{"code":-32603,"message":"recorded","data":""}})";
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(c, out.data(), out.size());
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace framework::x::testutil
