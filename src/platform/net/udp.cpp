#include "platform/net/udp.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/errors.h"
#include "platform/net/watch.h"

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace platform::net {

using concurrency::Context;

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(UdpEndpoint at, const Context& ctx,
                                                   UdpOptions opts,
                                                   concurrency::ExecutorPool& pool) {
  Strand strand = asio::make_strand(pool.IoContext());
  udp::socket sock(strand);
  error_code ec;
  const std::string where = "listen udp " + at.address().to_string() + ":" + std::to_string(at.port());
  sock.open(at.protocol(), ec);
  if (ec) return Err(where + ": " + ec.message());
  sock.bind(at, ec);
  if (ec) return Err(where + ": " + ec.message());
  std::shared_ptr<UdpSocket> s(new UdpSocket(std::move(strand), std::move(sock), ctx, opts));
  UdpSocket* raw = s.get();
  auto cancel = [raw] {
    error_code ec;
    raw->socket_.cancel(ec);
  };
  s->recvDeadline_.Init(s, cancel);
  s->sendDeadline_.Init(s, cancel);
  WatchUntilClosed(s->executor_, ctx, s->closing_, [w = s->weak_from_this()] {
    if (auto u = w.lock()) u->Close();
  });
  return s;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::BindMulticast(UdpEndpoint group, asio::ip::address_v4 iface,
                                                            const Context& ctx, UdpOptions opts,
                                                            concurrency::ExecutorPool& pool) {
  const std::string where = "listen multicast udp " + group.address().to_string() + ":" + std::to_string(group.port());
  if (!group.address().is_v4() || !group.address().is_multicast()) return Err(where + ": not an IPv4 multicast group");
  Strand strand = asio::make_strand(pool.IoContext());
  udp::socket sock(strand);
  error_code ec;
  sock.open(udp::v4(), ec);
  if (ec) return Err(where + ": " + ec.message());
  sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Err(where + ": " + ec.message());
  int one = 1;
  (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sock.bind(udp::endpoint(asio::ip::address_v4::any(), group.port()), ec);
  if (ec) return Err(where + ": " + ec.message());
  sock.set_option(asio::ip::multicast::join_group(group.address().to_v4(), iface), ec);
  if (ec) return Err(where + ": join group: " + ec.message());
  sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) sock.set_option(asio::ip::multicast::hops(255), ec);
  if (!ec && !iface.is_unspecified()) sock.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  if (ec) return Err(where + ": " + ec.message());
  std::shared_ptr<UdpSocket> s(new UdpSocket(std::move(strand), std::move(sock), ctx, opts));
  UdpSocket* raw = s.get();
  auto cancel = [raw] {
    error_code ec;
    raw->socket_.cancel(ec);
  };
  s->recvDeadline_.Init(s, cancel);
  s->sendDeadline_.Init(s, cancel);
  WatchUntilClosed(s->executor_, ctx, s->closing_, [w = s->weak_from_this()] {
    if (auto u = w.lock()) u->Close();
  });
  return s;
}

UdpSocket::UdpSocket(Strand strand, udp::socket socket, const Context& ctx, UdpOptions opts)
    : executor_(std::move(strand)),
      socket_(std::move(socket)),
      ctx_(ctx),
      opts_(opts),
      recvDeadline_(executor_),
      sendDeadline_(executor_),
      closing_(concurrency::Chan<concurrency::Empty>::Make()) {
  error_code ec;
  local_ = socket_.local_endpoint(ec);
}

UdpSocket::~UdpSocket() {
  if (!closed_.exchange(true)) closing_.Close();
}

void UdpSocket::Close() {
  if (closed_.exchange(true)) return;
  closing_.Close();
  asio::post(executor_, [self = shared_from_this()] {
    error_code ec;
    {
      std::unique_lock l(self->descriptorMu_);
      self->socket_.close(ec);
    }
    self->recvDeadline_.Stop();
    self->sendDeadline_.Stop();
  });
}

Result<void> UdpSocket::Ended(bool timedOut) const {
  if (timedOut) return std::unexpected(ErrTimeout());
  if (auto e = ctx_.Err()) return std::unexpected(*e);
  if (closed_) return std::unexpected(ErrClosed());
  return {};
}

Task<Result<std::pair<size_t, UdpEndpoint>>> UdpSocket::ReceiveFrom(
    std::span<uint8_t> out, std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  const Clock::time_point until = deadline ? *deadline : Clock::now() + opts_.receiveTimeout;
  if (executor_.running_in_this_thread()) co_return co_await ReceiveOnStrand(out, until);
  auto op = asio::co_spawn(executor_, ReceiveOnStrand(out, until), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<std::pair<size_t, UdpEndpoint>>> UdpSocket::ReceiveOnStrand(
    std::span<uint8_t> out, Clock::time_point deadline) {
  for (;;) {
    if (auto r = Ended(false); !r) co_return std::unexpected(r.error());
    if (Clock::now() >= deadline) co_return std::unexpected(ErrTimeout());
    recvDeadline_.Arm(deadline);
    UdpEndpoint from;
    error_code ec;
    size_t n = co_await socket_.async_receive_from(asio::buffer(out.data(), out.size()), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    recvDeadline_.Disarm();
    // A datagram longer than the buffer arrives cut, as the socket API delivers it.
    if (!ec || ec == asio::error::message_size) co_return std::make_pair(n, from);
    if (ec == asio::error::operation_aborted) {
      if (auto r = Ended(recvDeadline_.Expired()); !r) co_return std::unexpected(r.error());
      continue;
    }
    if (closed_) co_return std::unexpected(ErrClosed());
    // An ICMP error for an earlier send (connection refused) is not this socket's end.
    if (ec == asio::error::connection_refused) continue;
    co_return std::unexpected(Error("read udp: " + ec.message()));
  }
}

Task<Result<void>> UdpSocket::SendTo(ByteView datagram, UdpEndpoint to, Clock::duration timeout) {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + timeout;
  if (executor_.running_in_this_thread()) co_return co_await SendOnStrand(datagram, to, deadline);
  auto op = asio::co_spawn(executor_, SendOnStrand(datagram, to, deadline), asio::use_awaitable);
  co_return co_await std::move(op);
}

Result<bool> UdpSocket::TrySendTo(ByteView datagram, const UdpEndpoint& to) {
  std::shared_lock l(descriptorMu_);
  if (auto r = Ended(false); !r) return std::unexpected(r.error());
  for (;;) {
    const ssize_t n = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    return std::unexpected(Error("write udp: " + error_code(errno, boost::system::system_category()).message()));
  }
}

void UdpSocket::SetBufferSizes(int bytes) {
  std::shared_lock l(descriptorMu_);
  if (closed_) return;
  const int fd = socket_.native_handle();
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

Task<Result<void>> UdpSocket::SendOnStrand(ByteView datagram, UdpEndpoint to,
                                           Clock::time_point deadline) {
  for (;;) {
    if (auto r = Ended(false); !r) co_return r;
    if (Clock::now() >= deadline) co_return std::unexpected(ErrTimeout());
    sendDeadline_.Arm(deadline);
    error_code ec;
    co_await socket_.async_send_to(asio::buffer(datagram.data(), datagram.size()), to,
                                   asio::redirect_error(asio::use_awaitable, ec));
    sendDeadline_.Disarm();
    if (!ec) co_return Result<void>{};
    if (ec == asio::error::operation_aborted) {
      if (auto r = Ended(sendDeadline_.Expired()); !r) co_return r;
      continue;
    }
    if (auto r = Ended(false); !r) co_return r;
    co_return std::unexpected(Error("write udp: " + ec.message()));
  }
}

}  // namespace platform::net
