// Event-driven TCP: connections and listeners on the shared network pool. A connection that
// waits for a peer holds no thread; a stalled peer costs a timer, not a thread.
//
// `TcpConn`
// - Every Read and Write has a deadline: the one set with SetReadDeadline/SetWriteDeadline
//   (SetDeadline sets both), or else the connection's per-operation timeout (ConnOptions). A
//   passed deadline fails the operation with ErrTimeout() and leaves the connection usable
//   (set a new deadline and go on), as the other direction is unaffected.
// - The connection's Context ends it: when it ends, the connection closes and pending and
//   later operations fail with the context's error or ErrClosed().
// - At most one Read and one Write may be outstanding at a time (one reader and one writer
//   coroutine, as with a net.Conn). They may be awaited from any executor: the socket's work
//   runs on the connection's own strand; awaiting from that strand (Executor()) saves a hop.
// - Close, IsClosed, the deadline setters and the endpoints may be called from any thread.
//   Destroying the last handle closes the socket.
//
// `TcpListener` accepts connections, each on a strand of its own on the network pool (or on
// the executor the caller gives). Close ends a pending Accept with ErrClosed().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "platform/bytes.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"
#include "platform/net/deadline.h"

namespace platform::net {

using concurrency::Task;
using Clock = std::chrono::steady_clock;
using TcpEndpoint = boost::asio::ip::tcp::endpoint;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct ConnOptions {
  // The deadline of a read or write that no explicit deadline covers, from the moment the
  // operation starts.
  Clock::duration readTimeout = std::chrono::minutes(5);
  Clock::duration writeTimeout = std::chrono::seconds(60);
};

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes over a connected socket made on `strand`; ends with `ctx`.
  static std::shared_ptr<TcpConn> Adopt(Strand strand, boost::asio::ip::tcp::socket socket,
                                        ConnOptions opts, const concurrency::Context& ctx);
  // Connects to `to` within `timeout` (or until `ctx` ends), on a new strand of `pool`.
  static Task<Result<std::shared_ptr<TcpConn>>> Connect(
      const concurrency::Context& ctx, TcpEndpoint to, ConnOptions opts = {},
      Clock::duration timeout = std::chrono::seconds(60),
      concurrency::ExecutorPool& pool = concurrency::ExecutorPool::Network());

  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads at least one and at most out.size() bytes; ErrEOF() once the peer closed.
  Task<Result<size_t>> Read(std::span<uint8_t> out);
  // Reads exactly out.size() bytes; a close in between is "unexpected EOF".
  Task<Result<void>> ReadFull(std::span<uint8_t> out);
  // Writes all of `data`.
  Task<Result<void>> Write(ByteView data);

  // Absolute deadlines; nullopt returns to the per-operation timeouts.
  void SetDeadline(std::optional<Clock::time_point> t);
  void SetReadDeadline(std::optional<Clock::time_point> t);
  void SetWriteDeadline(std::optional<Clock::time_point> t);
  // The read deadline last set; nullopt when reads use the per-operation timeout.
  std::optional<Clock::time_point> ReadDeadline() const EXCLUDES(mu_);

  void Close();
  bool IsClosed() const { return closed_.load(); }
  TcpEndpoint LocalEndpoint() const { return local_; }
  TcpEndpoint RemoteEndpoint() const { return remote_; }
  concurrency::AnyExecutor Executor() const { return executor_; }

 private:
  TcpConn(Strand strand, boost::asio::ip::tcp::socket socket, ConnOptions opts,
          const concurrency::Context& ctx);
  void WatchContext();
  Task<Result<size_t>> ReadOnStrand(std::span<uint8_t> out);
  Task<Result<void>> WriteOnStrand(ByteView data);
  Clock::time_point NextWriteDeadline() EXCLUDES(mu_);
  Result<void> Ended(bool timedOut) const;

  Strand executor_;
  boost::asio::ip::tcp::socket socket_;
  ConnOptions opts_;
  concurrency::Context ctx_;
  internal::Deadline readDeadline_;
  internal::Deadline writeDeadline_;
  // Operations in a row that completed without waiting, per direction (touched only on the
  // strand): after a run of them the operation yields its loop once, so a peer that keeps the
  // socket ready cannot starve the other connections served by the same thread.
  unsigned readsInARow_ = 0;
  unsigned writesInARow_ = 0;
  std::atomic<bool> closed_{false};
  // Closed by Close: ends the context watcher.
  concurrency::Chan<concurrency::Empty> closing_;
  TcpEndpoint local_;
  TcpEndpoint remote_;
  mutable concurrency::Mutex mu_;
  std::optional<Clock::time_point> readAt_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> writeAt_ GUARDED_BY(mu_);
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  // Binds and listens (address reuse on, so a restarted server gets its port back); port 0
  // picks a free port (see LocalEndpoint).
  static Result<std::shared_ptr<TcpListener>> Listen(
      TcpEndpoint at, int backlog = 1024,
      concurrency::ExecutorPool& pool = concurrency::ExecutorPool::Network());
  ~TcpListener();

  // Waits for the next connection; it ends with `ctx`. One Accept at a time.
  Task<Result<std::shared_ptr<TcpConn>>> Accept(const concurrency::Context& ctx = {},
                                                ConnOptions opts = {});
  void Close();
  TcpEndpoint LocalEndpoint() const { return local_; }

 private:
  TcpListener(Strand strand, boost::asio::ip::tcp::acceptor acceptor,
              concurrency::ExecutorPool& pool);
  struct Accepted;
  Task<Result<std::shared_ptr<Accepted>>> AcceptOnStrand(concurrency::Context ctx);

  concurrency::ExecutorPool& pool_;
  Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> closed_{false};
  TcpEndpoint local_;
};

}  // namespace platform::net
