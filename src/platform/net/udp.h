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

// One datagram slot of a batched receive: the caller's buffer, then what arrived in it.
struct UdpReceiveSlot {
  std::span<uint8_t> buffer;
  size_t size = 0;  // bytes received (a longer datagram arrives cut to the buffer)
  UdpEndpoint from;
};

// What a batched send did with its datagrams.
struct UdpBatchSent {
  // Datagrams the socket is done with, from the first on: sent, or refused and dropped. Fewer
  // than were given means the send buffer is full: wait with WaitWritable and send the rest.
  size_t taken = 0;
  // Of those, the ones the host refused (counted as lost on the way).
  size_t refused = 0;
};

// True for the errors with which the host refuses one datagram while the socket stays usable:
// a firewall rule (EPERM, EACCES), a full queue below the socket (ENOBUFS), no route or an
// unreachable peer reported by ICMP (EHOSTUNREACH, ENETUNREACH, ECONNREFUSED), a datagram over
// the path's MTU (EMSGSIZE). A datagram refused so is as lost as one dropped on the link.
bool IsRefusedSend(int err);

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
  // Sends `datagrams`, all to `to`, at once from the calling thread with as few system calls as
  // the kernel allows: sendmmsg, and runs of equally sized datagrams as one segmented send
  // (UDP GSO) where the system supports it (a refusal of segmentation turns it off for the
  // socket and the batch goes as separate datagrams). A datagram the host refuses (see
  // IsRefusedSend) is dropped and counted; any other failure is returned. It may run beside an
  // outstanding ReceiveFrom, ReceiveBatch or SendTo, and from several threads at once.
  Result<UdpBatchSent> TrySendBatch(std::span<const ByteView> datagrams, const UdpEndpoint& to);
  // Waits until the send buffer has room, before `timeout`, the context's end or Close.
  Task<Result<void>> WaitWritable(Clock::duration timeout = std::chrono::seconds(10));
  // Receives at least one datagram and then every further one already waiting, up to
  // slots.size(), with one recvmmsg; returns how many slots were filled. Deadline, context and
  // Close end it as they end ReceiveFrom. It counts as the one outstanding receive.
  Task<Result<size_t>> ReceiveBatch(std::span<UdpReceiveSlot> slots,
                                    std::optional<Clock::time_point> deadline = std::nullopt);
  // Whether sends may be segmented (UDP GSO); tests turn it off to see the plain path.
  void SetSegmentation(bool on) { gso_.store(on); }
  bool Segmentation() const { return gso_.load(); }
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
  // The socket object around a bound `socket`: its deadlines cancel its waits, and it closes
  // when `ctx` ends.
  static std::shared_ptr<UdpSocket> Adopt(Strand strand, boost::asio::ip::udp::socket socket,
                                          const concurrency::Context& ctx, UdpOptions opts);
  Task<Result<std::pair<size_t, UdpEndpoint>>> ReceiveOnStrand(std::span<uint8_t> out,
                                                               Clock::time_point deadline);
  // Sends `datagram` (to its endpoint), or without one waits until the send buffer has room,
  // before `deadline`, Close or the context's end.
  Task<Result<void>> SendOnStrand(std::optional<std::pair<ByteView, UdpEndpoint>> datagram,
                                  Clock::time_point deadline);
  Result<void> Ended(bool timedOut) const;
  Task<Result<size_t>> ReceiveBatchOnStrand(std::span<UdpReceiveSlot> slots, Clock::time_point deadline);
  // One sendmmsg over `datagrams` from the first: the datagrams sent, or -errno of the first
  // message, whose datagram count goes to `firstCount`.
  long sendBatchOnce(std::span<const ByteView> datagrams, const UdpEndpoint& to, bool gso,
                     size_t* firstCount);

  Strand executor_;
  boost::asio::ip::udp::socket socket_;
  concurrency::Context ctx_;
  UdpOptions opts_;
  internal::Deadline recvDeadline_;
  internal::Deadline sendDeadline_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gso_{true};
  // Held shared by TrySendTo while it uses the descriptor, exclusively while it is closed.
  std::shared_mutex descriptorMu_;
  concurrency::Chan<concurrency::Empty> closing_;
  UdpEndpoint local_;
};

}  // namespace platform::net
