// The port the program tests give a program they start: bindable now on every interface, and
// drawn below the kernel's range of ports for outgoing connections (from 32768), since a port
// the kernel picked could be taken by any client's socket of a busy test run before the program
// listens on it. A port is handed out once per process: a test that starts several programs asks
// for dozens, and two of them must never be given the same one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <set>

inline uint16_t FreePort() {
  static std::mt19937 rng(std::random_device{}());
  static std::set<uint16_t> given;
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    const uint16_t port = static_cast<uint16_t>(pick(rng));
    if (given.contains(port)) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) {
      given.insert(port);
      return port;
    }
  }
}
