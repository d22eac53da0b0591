#include "engine/p2p/conn/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>

namespace engine::p2p::conn {

using platform::Err;
using platform::Error;
using platform::Result;

const Error& ErrEOF() {
  static const auto* e = new Error("EOF");
  return *e;
}
const Error& ErrUnexpectedEOF() {
  static const auto* e = new Error("unexpected EOF");
  return *e;
}
const Error& ErrTimeout() {
  static const auto* e = new Error("i/o timeout");
  return *e;
}
const Error& ErrClosed() {
  static const auto* e = new Error("use of closed network connection");
  return *e;
}

namespace {

int64_t ToNanos(Clock::time_point t) {
  if (t == kNoDeadline) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The poll time-out in milliseconds until `deadline` (nanoseconds of Clock); -1 for none, 0
// when it has passed.
int PollTimeout(int64_t deadline) {
  if (deadline == INT64_MAX) return -1;
  int64_t now = ToNanos(Clock::now());
  if (deadline <= now) return 0;
  int64_t ms = (deadline - now + 999'999) / 1'000'000;
  return ms > 3'600'000 ? 3'600'000 : static_cast<int>(ms);
}

std::string Endpoint(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    return std::string(a->sun_path, ::strnlen(a->sun_path, sizeof a->sun_path));
  }
  return "";
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return Endpoint(ss);
}

// Splits "host:port" or "[host]:port" into a socket address; only IP literals.
bool ToSockaddr(const std::string& hostPort, sockaddr_storage* ss, socklen_t* len) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5) return false;
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return false;
  *ss = {};
  if (host.empty()) host = "0.0.0.0";
  auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(p));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(p));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

Result<void> ReadFull(NetConn& c, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(buf + got, n - got);
    if (!r) {
      if (got > 0 && r.error().Is(ErrEOF())) return Err(ErrUnexpectedEOF());
      return Err(r.error());
    }
    got += *r;
  }
  return {};
}

TcpConn::TcpConn(int fd) : fd_(fd), readDeadline_(INT64_MAX), writeDeadline_(INT64_MAX) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  local_ = SockName(fd_, false);
  remote_ = SockName(fd_, true);
}

TcpConn::~TcpConn() { ::close(fd_); }

Result<void> TcpConn::SetUserTimeout(std::chrono::milliseconds t) {
  const auto ms = static_cast<unsigned int>(std::clamp<int64_t>(t.count(), 0, UINT_MAX));
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
    return Err(std::string("setsockopt TCP_USER_TIMEOUT: ") + std::strerror(errno));
  }
  return {};
}

Result<void> TcpConn::Wait(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Err(ErrClosed());
    int timeout = PollTimeout(deadline.load(std::memory_order_acquire));
    if (timeout == 0) return Err(ErrTimeout());
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("poll: ") + std::strerror(errno));
    }
    if (closed_.load(std::memory_order_acquire)) return Err(ErrClosed());
    if (rc > 0) return {};
  }
}

Result<size_t> TcpConn::Read(uint8_t* buf, size_t n) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Err(ErrClosed());
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      if (closed_.load(std::memory_order_acquire)) return Err(ErrClosed());
      return Err(ErrEOF());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load(std::memory_order_acquire)) return Err(ErrClosed());
      return Err("read tcp " + local_ + "->" + remote_ + ": " + std::strerror(errno));
    }
    if (auto w = Wait(POLLIN, readDeadline_); !w) return std::unexpected(w.error());
  }
}

Result<void> TcpConn::Write(platform::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load(std::memory_order_acquire)) return Err(ErrClosed());
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load(std::memory_order_acquire)) return Err(ErrClosed());
      return Err("write tcp " + local_ + "->" + remote_ + ": " + std::strerror(errno));
    }
    if (auto w = Wait(POLLOUT, writeDeadline_); !w) return std::unexpected(w.error());
  }
  return {};
}

Result<void> TcpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Err(ErrClosed());
  // Shutting down wakes every thread polling the socket; the descriptor stays valid until
  // the destructor, so it cannot be reused under them.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

Result<void> TcpConn::SetDeadline(Clock::time_point t) {
  readDeadline_.store(ToNanos(t), std::memory_order_release);
  writeDeadline_.store(ToNanos(t), std::memory_order_release);
  return {};
}
Result<void> TcpConn::SetReadDeadline(Clock::time_point t) {
  readDeadline_.store(ToNanos(t), std::memory_order_release);
  return {};
}
Result<void> TcpConn::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_.store(ToNanos(t), std::memory_order_release);
  return {};
}

Result<NetConnPtr> DialTcp(const std::string& hostPort, std::chrono::milliseconds timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ToSockaddr(hostPort, &ss, &len)) return Err("dial tcp " + hostPort + ": invalid address");
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("dial tcp " + hostPort + ": socket: " + std::strerror(errno));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno != EINPROGRESS) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Err("dial tcp " + hostPort + ": connect: " + e);
  }
  if (rc != 0) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ::close(fd);
        return Err("dial tcp " + hostPort + ": i/o timeout");
      }
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) continue;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        ::close(fd);
        return Err("dial tcp " + hostPort + ": connect: " + std::strerror(soerr));
      }
      break;
    }
  }
  return std::make_shared<TcpConn>(fd);
}

TcpListener::TcpListener(int fd, int wakeFd, std::string addr, uint16_t port, bool unixSocket)
    : fd_(fd), wakeFd_(wakeFd), addr_(std::move(addr)), port_(port), unix_(unixSocket), deadline_(INT64_MAX) {}

TcpListener::~TcpListener() {
  Close();
  ::close(fd_);
  ::close(wakeFd_);
}

Result<std::unique_ptr<TcpListener>> TcpListener::ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  if (path.empty() || path.size() >= sizeof sa.sun_path) return Err("listen unix " + path + ": invalid address");
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("listen unix " + path + ": socket: " + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Err("listen unix " + path + ": bind: " + e);
  }
  if (::listen(fd, 1024) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return Err("listen unix " + path + ": listen: " + e);
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return Err(std::string("eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, path, 0, true));
}

void TcpListener::SetDeadline(Clock::time_point t) {
  deadline_.store(ToNanos(t), std::memory_order_release);
  uint64_t one = 1;  // a waiting Accept picks up the new deadline
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& hostPort) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ToSockaddr(hostPort, &ss, &len)) return Err("listen tcp " + hostPort + ": invalid address");
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("listen tcp " + hostPort + ": socket: " + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Err("listen tcp " + hostPort + ": bind: " + e);
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return Err(std::string("eventfd: ") + std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t bl = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bl);
  std::string addr = Endpoint(bound);
  uint16_t port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                             : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, std::move(addr), port));
}

Result<NetConnPtr> TcpListener::Accept() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Err(ErrClosed());
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return std::make_shared<TcpConn>(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors for a moment: wait a little instead of spinning or giving up.
    const bool starved = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    if (!starved && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Err(std::string(unix_ ? "accept unix " : "accept tcp ") + addr_ + ": " + std::strerror(errno));
    }
    int timeout = PollTimeout(deadline_.load(std::memory_order_acquire));
    if (timeout == 0) return Err(ErrTimeout());
    if (starved && (timeout < 0 || timeout > 100)) timeout = 100;
    pollfd p[2] = {{starved ? -1 : fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(p, 2, timeout);
    if (rc < 0 && errno != EINTR) return Err(std::string("poll: ") + std::strerror(errno));
    if (rc > 0 && (p[1].revents & POLLIN) && !closed_.load(std::memory_order_acquire)) {
      // A deadline change. Once closed the wake stays readable for every other waiter.
      uint64_t v = 0;
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
      if (closed_.load(std::memory_order_acquire)) {
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
      }
    }
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  if (unix_) ::unlink(addr_.c_str());
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace engine::p2p::conn
