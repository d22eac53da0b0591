// Byte-stream connections for the peer layer: the `NetConn` interface that the secret and the
// multiplexed connections run on, and its TCP implementation over non-blocking POSIX sockets
// with read and write deadlines, plus a TCP listener.
//
// A TcpConn may be read by one thread and written by another at the same time. `Close` may be
// called from any thread, any number of times: it shuts the socket down, which wakes a blocked
// reader or writer at once; the descriptor itself is released when the object is destroyed, so
// no other thread can ever act on a reused descriptor. Deadlines are absolute and apply to the
// operations that start after they were set; a passed deadline fails them with ErrTimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::p2p::conn {

using Clock = std::chrono::steady_clock;
// No deadline.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The end of a stream: "EOF"; a stream that ended inside a record: "unexpected EOF"; a passed
// deadline: "i/o timeout"; a use after Close: "use of closed network connection". Compare with
// Error::Is.
const platform::Error& ErrEOF();
const platform::Error& ErrUnexpectedEOF();
const platform::Error& ErrTimeout();
const platform::Error& ErrClosed();

class NetConn {
 public:
  virtual ~NetConn() = default;
  // Reads 1 to n bytes; fails with ErrEOF at the end of the stream. n is at least 1.
  virtual platform::Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  // Writes every byte or fails; the count written before a failure is lost with it.
  virtual platform::Result<void> Write(platform::ByteView data) = 0;
  virtual platform::Result<void> Close() = 0;
  // "ip:port" texts ("[v6]:port" for IPv6).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual platform::Result<void> SetDeadline(Clock::time_point t) = 0;
  virtual platform::Result<void> SetReadDeadline(Clock::time_point t) = 0;
  virtual platform::Result<void> SetWriteDeadline(Clock::time_point t) = 0;
};
using NetConnPtr = std::shared_ptr<NetConn>;

// Reads exactly n bytes: ErrEOF when the stream ends before the first byte, ErrUnexpectedEOF
// when it ends after some.
platform::Result<void> ReadFull(NetConn& c, uint8_t* buf, size_t n);

class TcpConn final : public NetConn {
 public:
  // Takes ownership of a connected socket; it is switched to non-blocking mode.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  platform::Result<size_t> Read(uint8_t* buf, size_t n) override;
  platform::Result<void> Write(platform::ByteView data) override;
  platform::Result<void> Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  platform::Result<void> SetDeadline(Clock::time_point t) override;
  platform::Result<void> SetReadDeadline(Clock::time_point t) override;
  platform::Result<void> SetWriteDeadline(Clock::time_point t) override;

  int Fd() const { return fd_; }
  // Fails the connection once bytes sent on it stay unacknowledged for `t` (TCP_USER_TIMEOUT),
  // instead of the kernel's own limit of many minutes of backed-off retransmissions.
  platform::Result<void> SetUserTimeout(std::chrono::milliseconds t);

 private:
  // Waits until the socket is ready for `events` or the deadline passes or it is closed.
  platform::Result<void> Wait(short events, const std::atomic<int64_t>& deadline);

  const int fd_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_;
  std::atomic<int64_t> writeDeadline_;
};

// Opens a TCP connection to "host:port" (an IP literal; "[v6]:port" for IPv6) with a connect
// time-out. Errors read "dial tcp ADDR: connect: connection refused" and the like.
platform::Result<NetConnPtr> DialTcp(const std::string& hostPort, std::chrono::milliseconds timeout);

// A listening stream socket: TCP, or a Unix-domain socket made by ListenUnix (its connections
// are TcpConn objects too; only the address family differs). `Accept` blocks until a
// connection arrives, the accept deadline passes (ErrTimeout) or `Close` is called (from any
// thread), after which it fails with ErrClosed.
class TcpListener {
 public:
  // Listens on "host:port"; port 0 picks a free port (see Addr).
  static platform::Result<std::unique_ptr<TcpListener>> Listen(const std::string& hostPort);
  // Listens on a Unix-domain stream socket at `path`, which must not exist yet. Close removes
  // the socket file again.
  static platform::Result<std::unique_ptr<TcpListener>> ListenUnix(const std::string& path);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  platform::Result<NetConnPtr> Accept();
  void Close();
  // Applies to Accept calls that wait after it was set; kNoDeadline (the default) for none.
  void SetDeadline(Clock::time_point t);
  // The bound "ip:port" (the path for a Unix-domain socket).
  std::string Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

 private:
  TcpListener(int fd, int wakeFd, std::string addr, uint16_t port, bool unixSocket = false);
  const int fd_;
  const int wakeFd_;
  std::string addr_;
  uint16_t port_;
  const bool unix_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_;
};

}  // namespace engine::p2p::conn
