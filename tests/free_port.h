// The port the program tests give a program they start: bindable now on every interface, and
// drawn below the kernel's range of ports for outgoing connections (from 32768), since a port
// the kernel picked could be taken by any client's socket of a busy test run before the program
// listens on it. A port is handed out once per process: a test that starts several programs asks
// for dozens, and two of them must never be given the same one. Test processes running side by
// side draw from the same range, and a program binds its ports seconds after they were drawn, so
// each drawn port is also claimed for the whole test process with a lock on a file named after
// it (in /tmp/zuln-test-ports): another test process skips a claimed port. The kernel drops the
// lock when the process ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>

inline uint16_t FreePort() {
  static std::mt19937 rng(std::random_device{}());
  static std::set<uint16_t> given;
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    const uint16_t port = static_cast<uint16_t>(pick(rng));
    if (given.contains(port)) continue;
    ::mkdir("/tmp/zuln-test-ports", 01777);  // exists after the first
    const std::string claim = "/tmp/zuln-test-ports/" + std::to_string(port);
    const int lock = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      given.insert(port);  // claimed by another test process: not ours to hand out
      continue;
    }
    // An unclaimable file (another user's, say) leaves only the bind check below.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    given.insert(port);
    if (ok) return port;  // the claim's descriptor stays open until the process ends
    if (lock >= 0) ::close(lock);
  }
}
