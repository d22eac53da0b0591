// Event-driven UDP sockets on the shared network pool.
//
// ReceiveFrom waits for one datagram until its deadline (ErrTimeout()) or the socket's
// Context ends; SendTo writes one datagram within the send time-out. At most one ReceiveFrom
// and one SendTo may be outstanding at a time; they may be awaited from any executor (the
// work runs on the socket's strand). TrySendTo, Close, Executor and the endpoint may be
// called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "platform/net/tcp.h"

namespace platform::net {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

struct UdpOptions {
  // The deadline of a receive given none, from the moment it starts.
  Clock::duration receiveTimeout = std::chrono::minutes(5);
};

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  // Binds to `at` (port 0 picks a free port).
  static Result<std::shared_ptr<UdpSocket>> Bind(
      UdpEndpoint at, const concurrency::Context& ctx = {}, UdpOptions opts = {},
      concurrency::ExecutorPool& pool = concurrency::ExecutorPool::Network());
  // Binds to the port of `group` on every interface (shared with other sockets that do the
  // same, as multicast listeners on one machine must) and joins the IPv4 multicast `group` on
  // the interface with address `iface` (any: the system's choice). Datagrams it sends to the
  // group go out on that interface with a hop limit of 255 and loop back to this machine's
  // other members.
  static Result<std::shared_ptr<UdpSocket>> BindMulticast(
      UdpEndpoint group, boost::asio::ip::address_v4 iface = boost::asio::ip::address_v4::any(),
      const concurrency::Context& ctx = {}, UdpOptions opts = {},
      concurrency::ExecutorPool& pool = concurrency::ExecutorPool::Network());
  ~UdpSocket();

  // One datagram into `out` (a longer one is cut to out.size()) and its sender, before
  // `deadline` (by default the options' receive time-out from now), the socket's context's
  // end or Close.
  Task<Result<std::pair<size_t, UdpEndpoint>>> ReceiveFrom(
      std::span<uint8_t> out, std::optional<Clock::time_point> deadline = std::nullopt);
  Task<Result<void>> SendTo(ByteView datagram, UdpEndpoint to,
                            Clock::duration timeout = std::chrono::seconds(10));
  // Sends one datagram at once from the calling thread, without a hop to the strand: true
  // when sent, false when the socket's send buffer is full (SendTo then waits for room).
  // It may run beside an outstanding ReceiveFrom or SendTo.
  Result<bool> TrySendTo(ByteView datagram, const UdpEndpoint& to);
  // Asks the system for send and receive buffers of `bytes` each; it may grant less (up to
  // its configured maximum). Best effort: a refusal leaves the defaults.
  void SetBufferSizes(int bytes);
  // The socket's strand: a reader running there needs no hop per datagram.
  const Strand& Executor() const { return executor_; }

  void Close();
  bool IsClosed() const { return closed_.load(); }
  UdpEndpoint LocalEndpoint() const { return local_; }

 private:
  UdpSocket(Strand strand, boost::asio::ip::udp::socket socket, const concurrency::Context& ctx,
            UdpOptions opts);
  Task<Result<std::pair<size_t, UdpEndpoint>>> ReceiveOnStrand(std::span<uint8_t> out,
                                                               Clock::time_point deadline);
  Task<Result<void>> SendOnStrand(ByteView datagram, UdpEndpoint to, Clock::time_point deadline);
  Result<void> Ended(bool timedOut) const;

  Strand executor_;
  boost::asio::ip::udp::socket socket_;
  concurrency::Context ctx_;
  UdpOptions opts_;
  internal::Deadline recvDeadline_;
  internal::Deadline sendDeadline_;
  std::atomic<bool> closed_{false};
  // Held shared by TrySendTo while it uses the descriptor, exclusively while it is closed.
  std::shared_mutex descriptorMu_;
  concurrency::Chan<concurrency::Empty> closing_;
  UdpEndpoint local_;
};

}  // namespace platform::net
