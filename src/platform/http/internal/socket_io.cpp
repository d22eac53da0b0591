#include "platform/http/internal/socket_io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace platform::http::internal {
namespace {

int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
}

std::string FormatAddress(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_UNIX) {
    const auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    const size_t offset = offsetof(sockaddr_un, sun_path);
    if (len <= offset) return "";
    const size_t n = std::min<size_t>(len - offset, sizeof a->sun_path);
    return std::string(a->sun_path, strnlen(a->sun_path, n));
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

WaitResult WaitReady(int fd, short events, Clock::time_point deadline, int wake_fd) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int count = wake_fd >= 0 ? 2 : 1;
    int r = ::poll(fds, count, PollTimeout(deadline));
    if (r > 0) {
      if (fds[0].revents != 0) return WaitResult::kReady;
      if (count == 2 && fds[1].revents != 0) return WaitResult::kWoken;
      continue;
    }
    if (r == 0) {
      if (Clock::now() >= deadline) return WaitResult::kTimeout;
      continue;
    }
    if (errno != EINTR) return WaitResult::kError;
  }
}

Result<int> DialTcp(const std::string& host, uint16_t port, Clock::time_point deadline,
                    int wake_fd, const DialCheck* check) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port_text;
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return Err("dial tcp: lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (check && *check) {
      // Checked on the very address connected to, so a name that resolves elsewhere on a later
      // look-up cannot slip past the check.
      if (auto ok = (*check)(ai->ai_addr); !ok) {
        last = ok.error().Text();
        continue;
      }
    }
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      auto w = WaitReady(fd, POLLOUT, deadline, wake_fd);
      if (w != WaitResult::kReady) {
        ::close(fd);
        ::freeaddrinfo(res);
        if (w == WaitResult::kWoken) return Err(std::string(kWokenText));
        return Err("dial tcp " + where + ": i/o timeout");
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Go words system errors in lower case ("connect: connection refused").
    std::string text = std::strerror(errno);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    last = "connect: " + text;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Err("dial tcp " + where + ": " + last);
}

Result<int> DialUnix(const std::string& path, Clock::time_point deadline, int wake_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return Err("dial unix " + path + ": invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("dial unix " + path + ": socket: " + std::strerror(errno));
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // A full listen queue makes a non-blocking unix connect fail with EAGAIN rather than wait;
  // wait for room until the deadline, as a TCP dial would.
  while (r != 0) {
    const int e = errno;
    if (e != EAGAIN && e != EINPROGRESS && e != EINTR) break;
    // An unconnected socket polls writable at once, so a full queue is retried at short
    // intervals instead (still woken at once by `wake_fd`).
    auto w = e == EAGAIN ? WaitReady(wake_fd, POLLIN, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)))
                         : WaitReady(fd, POLLOUT, deadline, wake_fd);
    if (e == EAGAIN) {
      if (w == WaitResult::kReady) w = WaitResult::kWoken;
      else if (Clock::now() >= deadline) w = WaitResult::kTimeout;
      else w = WaitResult::kReady;
    }
    if (w == WaitResult::kWoken || w == WaitResult::kTimeout) {
      ::close(fd);
      if (w == WaitResult::kWoken) return Err(std::string(kWokenText));
      return Err("dial unix " + path + ": i/o timeout");
    }
    if (e == EAGAIN) {
      r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      continue;
    }
    // The connection was under way: its outcome is the socket's pending error.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    r = err == 0 ? 0 : -1;
    errno = err;
    break;
  }
  if (r != 0) {
    std::string text = std::strerror(errno);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    ::close(fd);
    return Err("dial unix " + path + ": connect: " + text);
  }
  return fd;
}

ReadStatus ReadSome(int fd, char* buf, size_t n, Clock::time_point deadline, int wake_fd,
                    size_t* got) {
  while (true) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return ReadStatus::kData;
    }
    if (r == 0) return ReadStatus::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::kError;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int count = wake_fd >= 0 ? 2 : 1;
    int timeout = PollTimeout(deadline);
    int p = ::poll(fds, count, timeout);
    if (p < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kError;
    }
    if (p == 0) {
      if (Clock::now() >= deadline) return ReadStatus::kTimeout;
      continue;
    }
    if (count == 2 && (fds[1].revents & POLLIN) && !(fds[0].revents & (POLLIN | POLLHUP))) {
      return ReadStatus::kWoken;
    }
  }
}

Result<void> WriteAll(int fd, iovec* iov, int count, std::chrono::milliseconds progress_timeout,
                      int wake_fd) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Err(std::string("write: ") + std::strerror(errno));
      }
      auto deadline = progress_timeout.count() > 0 ? Clock::now() + progress_timeout : Clock::time_point::max();
      switch (WaitReady(fd, POLLOUT, deadline, wake_fd)) {
        case WaitResult::kReady: continue;
        case WaitResult::kTimeout: return Err("write: i/o timeout");
        case WaitResult::kWoken: return Err(std::string(kWokenText));
        case WaitResult::kError: return Err(std::string("write: ") + std::strerror(errno));
      }
      continue;
    }
    auto left = static_cast<size_t>(w);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

Result<void> WriteAll(int fd, std::string_view data, std::chrono::milliseconds progress_timeout,
                      int wake_fd) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return WriteAll(fd, &v, 1, progress_timeout, wake_fd);
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(ss, len);
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(ss, len);
}

}  // namespace platform::http::internal
