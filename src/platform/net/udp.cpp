#include "platform/net/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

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

namespace {

// Datagrams (or segmented runs) per sendmmsg, and segments per segmented send: the kernel takes
// at most 64 segments, and a run's bytes must fit one UDP datagram's length field.
constexpr size_t kMaxBatchMessages = 64;
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

bool SegmentationSupported(int fd) {
  int zero = 0;
  return ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
}

// A failed socket set-up call: the system's errno, where it is one, stays readable by number.
Error SetupError(const std::string& where, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SysError(where, ec.value());
  return Error(where + ": " + ec.message());
}

Error WriteError(int err) {
  return Error("write udp: " + error_code(err, boost::system::system_category()).message());
}

}  // namespace

bool IsRefusedSend(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
    case ENOBUFS:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<UdpSocket> UdpSocket::Adopt(Strand strand, udp::socket sock, const Context& ctx,
                                            UdpOptions opts) {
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

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(UdpEndpoint at, const Context& ctx,
                                                   UdpOptions opts,
                                                   concurrency::ExecutorPool& pool) {
  Strand strand = asio::make_strand(pool.IoContext());
  udp::socket sock(strand);
  error_code ec;
  const std::string where = "listen udp " + at.address().to_string() + ":" + std::to_string(at.port());
  sock.open(at.protocol(), ec);
  if (ec) return Err(SetupError(where, ec));
  sock.bind(at, ec);
  if (ec) return Err(SetupError(where, ec));
  return Adopt(std::move(strand), std::move(sock), ctx, opts);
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
  if (ec) return Err(SetupError(where, ec));
  sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Err(SetupError(where, ec));
  int one = 1;
  (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sock.bind(udp::endpoint(asio::ip::address_v4::any(), group.port()), ec);
  if (ec) return Err(SetupError(where, ec));
  sock.set_option(asio::ip::multicast::join_group(group.address().to_v4(), iface), ec);
  if (ec) return Err(SetupError(where + ": join group", ec));
  sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) sock.set_option(asio::ip::multicast::hops(255), ec);
  if (!ec && !iface.is_unspecified()) sock.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  if (ec) return Err(SetupError(where, ec));
  return Adopt(std::move(strand), std::move(sock), ctx, opts);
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
  gso_.store(socket_.is_open() && SegmentationSupported(socket_.native_handle()));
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
  if (executor_.running_in_this_thread()) co_return co_await SendOnStrand(std::make_pair(datagram, to), deadline);
  auto op = asio::co_spawn(executor_, SendOnStrand(std::make_pair(datagram, to), deadline), asio::use_awaitable);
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

long UdpSocket::sendBatchOnce(std::span<const ByteView> datagrams, const UdpEndpoint& to, bool gso,
                              size_t* firstCount) {
  // A message per run of datagrams: one datagram each, or with segmentation a run of equally
  // sized ones (the last of a run may be shorter) sent as one segmented send.
  std::array<mmsghdr, kMaxBatchMessages> msgs{};
  std::array<iovec, kMaxBatchMessages * kMaxSegments> iovs;
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(uint16_t))>, kMaxBatchMessages> controls{};
  size_t used = 0, next = 0, iov = 0;
  while (used < msgs.size() && next < datagrams.size()) {
    msghdr& h = msgs[used].msg_hdr;
    h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iovs[iov];
    const size_t segment = datagrams[next].size();
    size_t count = 0, bytes = 0;
    while (next < datagrams.size() && count < (gso ? kMaxSegments : 1)) {
      const ByteView d = datagrams[next];
      if (count > 0 && (d.size() > segment || bytes + d.size() > kMaxSegmentedBytes)) break;
      iovs[iov++] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
      count++;
      bytes += d.size();
      next++;
      if (d.size() < segment) break;  // a shorter one closes the run
    }
    h.msg_iovlen = count;
    if (used == 0) *firstCount = count;
    if (count > 1) {
      h.msg_control = controls[used].data();
      h.msg_controllen = controls[used].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    used++;
  }
  for (;;) {
    const int n = ::sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(used),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -static_cast<long>(errno);
    // Datagrams in the messages sent.
    long sent = 0;
    for (int i = 0; i < n; i++) sent += static_cast<long>(msgs[i].msg_hdr.msg_iovlen);
    return sent;
  }
}

Result<UdpBatchSent> UdpSocket::TrySendBatch(std::span<const ByteView> datagrams, const UdpEndpoint& to) {
  std::shared_lock l(descriptorMu_);
  if (auto r = Ended(false); !r) return std::unexpected(r.error());
  UdpBatchSent out;
  while (out.taken < datagrams.size()) {
    const auto rest = datagrams.subspan(out.taken);
    const bool gso = gso_.load();
    size_t first = 1;
    const long n = sendBatchOnce(rest, to, gso, &first);
    if (n > 0) {
      out.taken += static_cast<size_t>(n);
      continue;
    }
    const int err = static_cast<int>(-n);
    if (err == EAGAIN || err == EWOULDBLOCK) return out;
    // The first message failed. A segmented run that fails otherwise than by a refusal (EIO:
    // no checksum offload on the way; EINVAL, EOPNOTSUPP: no support), or for its size, tells
    // that this path does not segment: send plainly from now on, and retry. A refusal drops
    // the whole run, as the firewall dropped it whole.
    if (first > 1 && (!IsRefusedSend(err) || err == EMSGSIZE)) {
      gso_.store(false);
      continue;
    }
    if (!IsRefusedSend(err)) return std::unexpected(WriteError(err));
    out.taken += first;
    out.refused += first;
  }
  return out;
}

Task<Result<void>> UdpSocket::WaitWritable(Clock::duration timeout) {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + timeout;
  if (executor_.running_in_this_thread()) co_return co_await SendOnStrand(std::nullopt, deadline);
  auto op = asio::co_spawn(executor_, SendOnStrand(std::nullopt, deadline), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<size_t>> UdpSocket::ReceiveBatch(std::span<UdpReceiveSlot> slots,
                                             std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  const Clock::time_point until = deadline ? *deadline : Clock::now() + opts_.receiveTimeout;
  if (executor_.running_in_this_thread()) co_return co_await ReceiveBatchOnStrand(slots, until);
  auto op = asio::co_spawn(executor_, ReceiveBatchOnStrand(slots, until), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<size_t>> UdpSocket::ReceiveBatchOnStrand(std::span<UdpReceiveSlot> slots,
                                                     Clock::time_point deadline) {
  if (slots.empty()) co_return size_t{0};
  const size_t k = std::min(slots.size(), kMaxBatchMessages);
  std::array<mmsghdr, kMaxBatchMessages> msgs{};
  std::array<iovec, kMaxBatchMessages> iovs;
  std::array<sockaddr_storage, kMaxBatchMessages> from;
  for (;;) {
    if (auto r = Ended(false); !r) co_return std::unexpected(r.error());
    for (size_t i = 0; i < k; i++) {
      iovs[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    // On the strand, where Close also runs: the descriptor stays open meanwhile.
    const int n = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(k), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; i++) {
        UdpReceiveSlot& s = slots[i];
        // A datagram longer than the buffer arrives cut short: an empty one instead, which every
        // reader drops, so no one parses a packet's first part as if it were the whole.
        s.size = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : std::min<size_t>(msgs[i].msg_len, s.buffer.size());
        s.from = UdpEndpoint();
        const socklen_t len = msgs[i].msg_hdr.msg_namelen;
        if (len <= s.from.capacity()) {
          std::memcpy(s.from.data(), &from[i], len);
          s.from.resize(len);
        }
      }
      co_return static_cast<size_t>(n);
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    // An ICMP error for an earlier send (connection refused) is not this socket's end.
    if (err == ECONNREFUSED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (closed_) co_return std::unexpected(ErrClosed());
      co_return std::unexpected(Error("read udp: " + error_code(err, boost::system::system_category()).message()));
    }
    if (Clock::now() >= deadline) co_return std::unexpected(ErrTimeout());
    recvDeadline_.Arm(deadline);
    error_code ec;
    co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    recvDeadline_.Disarm();
    if (ec == asio::error::operation_aborted) {
      if (auto r = Ended(recvDeadline_.Expired()); !r) co_return std::unexpected(r.error());
      continue;
    }
    if (ec) {
      if (closed_) co_return std::unexpected(ErrClosed());
      co_return std::unexpected(Error("read udp: " + ec.message()));
    }
  }
}

void UdpSocket::SetBufferSizes(int bytes) {
  std::shared_lock l(descriptorMu_);
  if (closed_) return;
  const int fd = socket_.native_handle();
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

Task<Result<void>> UdpSocket::SendOnStrand(std::optional<std::pair<ByteView, UdpEndpoint>> datagram,
                                           Clock::time_point deadline) {
  for (;;) {
    if (auto r = Ended(false); !r) co_return r;
    if (Clock::now() >= deadline) co_return std::unexpected(ErrTimeout());
    sendDeadline_.Arm(deadline);
    error_code ec;
    if (datagram) {
      co_await socket_.async_send_to(asio::buffer(datagram->first.data(), datagram->first.size()),
                                     datagram->second, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await socket_.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    }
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
