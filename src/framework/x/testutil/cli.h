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

#include <algorithm>
#include <string>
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

// A listening socket on 127.0.0.1 (a port chosen by the system) that counts the connections made
// to it; the settings' "node" points at it while it lives.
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

}  // namespace framework::x::testutil
