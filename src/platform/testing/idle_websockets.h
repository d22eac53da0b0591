// Test helpers for servers that must hold many idle clients on few threads: the process's thread
// count, a raised descriptor limit, and websocket clients that complete the opening handshake
// over plain blocking sockets and then stay silent (the clients themselves cost no thread).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::testing {

// The threads of this process (the entries of /proc/self/task).
inline int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Raises the soft descriptor limit to `want`; false when the hard limit is lower.
inline bool RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Websocket clients of 127.0.0.1:port at `target`, opened one after another; each is kept once
// its handshake was answered "101". They close with the object.
class IdleWebsockets {
 public:
  IdleWebsockets() = default;
  IdleWebsockets(const IdleWebsockets&) = delete;
  IdleWebsockets& operator=(const IdleWebsockets&) = delete;
  ~IdleWebsockets() { CloseAll(); }

  // Opens `n` more; false (with `error` telling why) at the first that fails.
  bool Open(uint16_t port, const std::string& target, int n, std::string* error) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Fail(error, "socket failed at client " + std::to_string(i));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return Fail(error, "connect failed at client " + std::to_string(i));
      }
      const std::string hello = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        return Fail(error, "send failed at client " + std::to_string(i));
      }
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0 || ::recv(fd, &c, 1, 0) != 1) {
          return Fail(error, "no handshake answer at client " + std::to_string(i) + ": " + head);
        }
        head.push_back(c);
      }
      if (head.rfind("HTTP/1.1 101", 0) != 0) return Fail(error, "client " + std::to_string(i) + " refused: " + head);
    }
    return true;
  }

  size_t Size() const { return fds_.size(); }

  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  static bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
  }
  std::vector<int> fds_;
};

}  // namespace platform::testing
