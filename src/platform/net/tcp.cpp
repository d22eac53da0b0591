#include "platform/net/tcp.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/errors.h"
#include "platform/net/watch.h"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace platform::net {

using concurrency::Context;

std::shared_ptr<TcpConn> TcpConn::Adopt(Strand strand, tcp::socket socket, ConnOptions opts,
                                        const Context& ctx) {
  std::shared_ptr<TcpConn> c(new TcpConn(std::move(strand), std::move(socket), opts, ctx));
  TcpConn* raw = c.get();
  auto cancel = [raw] {
    error_code ec;
    raw->socket_.cancel(ec);
  };
  c->readDeadline_.Init(c, cancel);
  c->writeDeadline_.Init(c, cancel);
  c->WatchContext();
  return c;
}

TcpConn::TcpConn(Strand strand, tcp::socket socket, ConnOptions opts, const Context& ctx)
    : executor_(std::move(strand)),
      socket_(std::move(socket)),
      opts_(opts),
      ctx_(ctx),
      readDeadline_(executor_),
      writeDeadline_(executor_),
      closing_(concurrency::Chan<concurrency::Empty>::Make()) {
  error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
  // Small messages (handshakes, acknowledgements) go out at once.
  socket_.set_option(tcp::no_delay(true), ec);
  // Reads and writes are tried at once and waited for only when the socket is not ready.
  socket_.non_blocking(true, ec);
}

TcpConn::~TcpConn() {
  // The last handle is gone, so no operation is pending; the socket closes with it.
  if (!closed_.exchange(true)) closing_.Close();
}

void TcpConn::WatchContext() {
  WatchUntilClosed(executor_, ctx_, closing_, [w = weak_from_this()] {
    if (auto c = w.lock()) c->Close();
  });
}

void TcpConn::Close() {
  if (closed_.exchange(true)) return;
  closing_.Close();
  asio::post(executor_, [self = shared_from_this()] {
    error_code ec;
    self->socket_.shutdown(tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
    self->readDeadline_.Stop();
    self->writeDeadline_.Stop();
  });
}

void TcpConn::SetDeadline(std::optional<Clock::time_point> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void TcpConn::SetReadDeadline(std::optional<Clock::time_point> t) {
  concurrency::ScopedLock lock(mu_);
  readAt_ = t;
}

void TcpConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  concurrency::ScopedLock lock(mu_);
  writeAt_ = t;
}

std::optional<Clock::time_point> TcpConn::ReadDeadline() const {
  concurrency::ScopedLock lock(mu_);
  return readAt_;
}

Clock::time_point TcpConn::NextWriteDeadline() {
  concurrency::ScopedLock lock(mu_);
  return writeAt_ ? *writeAt_ : Clock::now() + opts_.writeTimeout;
}

Result<void> TcpConn::Ended(bool timedOut) const {
  if (timedOut) return std::unexpected(ErrTimeout());
  if (auto e = ctx_.Err()) return std::unexpected(*e);
  if (closed_) return std::unexpected(ErrClosed());
  return {};
}

Task<Result<size_t>> TcpConn::Read(std::span<uint8_t> out) {
  auto self = shared_from_this();
  if (executor_.running_in_this_thread()) co_return co_await ReadOnStrand(out);
  auto op = asio::co_spawn(executor_, ReadOnStrand(out), asio::use_awaitable);
  co_return co_await std::move(op);
}

// How many reads (or writes) in a row may complete at once before one yields its loop.
constexpr unsigned kImmediateRun = 16;

Task<Result<size_t>> TcpConn::ReadOnStrand(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  if (++readsInARow_ >= kImmediateRun) {
    readsInARow_ = 0;
    co_await asio::post(executor_, asio::use_awaitable);
  }
  for (;;) {
    if (auto r = Ended(false); !r) co_return std::unexpected(r.error());
    const auto set = ReadDeadline();
    if (set && Clock::now() >= *set) co_return std::unexpected(ErrTimeout());
    // Data that has arrived is taken at once, without a wait or a hand-over to the loop.
    error_code ec;
    size_t n = socket_.read_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Nothing yet: wait (holding no thread) until the socket is readable or the deadline.
      readsInARow_ = 0;
      readDeadline_.Arm(set ? *set : Clock::now() + opts_.readTimeout);
      co_await socket_.async_wait(tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      readDeadline_.Disarm();
      if (!ec) continue;
      if (ec == asio::error::operation_aborted) {
        if (auto r = Ended(readDeadline_.Expired()); !r) co_return std::unexpected(r.error());
        // Aborted for the writer's deadline: wait again.
        continue;
      }
    }
    if (!ec) co_return n;
    if (ec == asio::error::eof) {
      // Our own Close shuts the socket down, which ends a pending read as end of data.
      if (auto r = Ended(false); !r) co_return std::unexpected(r.error());
      co_return std::unexpected(ErrEOF());
    }
    // A socket closed under the operation: the context's end, if that closed it, says why.
    if (auto r = Ended(false); !r) co_return std::unexpected(r.error());
    co_return std::unexpected(Error("read tcp " + remote_.address().to_string() + ": " + ec.message()));
  }
}

Task<Result<void>> TcpConn::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await Read(out.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF())) co_return Err("unexpected EOF");
      co_return std::unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<void>> TcpConn::Write(ByteView data) {
  auto self = shared_from_this();
  if (executor_.running_in_this_thread()) co_return co_await WriteOnStrand(data);
  auto op = asio::co_spawn(executor_, WriteOnStrand(data), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<void>> TcpConn::WriteOnStrand(ByteView data) {
  size_t sent = 0;
  const auto deadline = NextWriteDeadline();
  if (++writesInARow_ >= kImmediateRun) {
    writesInARow_ = 0;
    co_await asio::post(executor_, asio::use_awaitable);
  }
  while (sent < data.size()) {
    if (auto r = Ended(false); !r) co_return r;
    if (Clock::now() >= deadline) co_return std::unexpected(ErrTimeout());
    // Most writes fit in the socket's buffer: done at once, without a wait or a hand-over.
    error_code ec;
    size_t n = socket_.write_some(asio::buffer(data.data() + sent, data.size() - sent), ec);
    sent += n;
    if (!ec) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The peer is not reading: wait (holding no thread) for room or the deadline.
      writesInARow_ = 0;
      writeDeadline_.Arm(deadline);
      co_await socket_.async_wait(tcp::socket::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      writeDeadline_.Disarm();
      if (!ec) continue;
      if (ec == asio::error::operation_aborted) {
        if (auto r = Ended(writeDeadline_.Expired()); !r) co_return r;
        continue;
      }
    }
    if (auto r = Ended(false); !r) co_return r;
    co_return std::unexpected(Error("write tcp " + remote_.address().to_string() + ": " + ec.message()));
  }
  co_return Result<void>{};
}

Task<Result<std::shared_ptr<TcpConn>>> TcpConn::Connect(const Context& parent, TcpEndpoint to,
                                                        ConnOptions opts, Clock::duration timeout,
                                                        concurrency::ExecutorPool& pool) {
  auto [ctx, cancel] = concurrency::WithTimeout(parent, timeout);
  Strand strand = asio::make_strand(pool.IoContext());
  // Results cross co_spawn, which needs them default-constructible: the socket goes by pointer.
  auto attempt = [](Strand strand, Context ctx,
                    TcpEndpoint to) -> Task<Result<std::shared_ptr<tcp::socket>>> {
    auto sock = std::make_shared<tcp::socket>(strand);
    auto done = concurrency::Chan<concurrency::Empty>::Make();
    // The dial ends when the context does (its time-out included).
    WatchUntilClosed(strand, ctx, done, [sock] {
      error_code ec;
      sock->close(ec);
    });
    error_code ec;
    co_await sock->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    done.Close();
    if (ec) {
      if (auto e = ctx.Err()) {
        co_return std::unexpected(Error::Wrap(*e, "dial tcp " + to.address().to_string() + ":" +
                                                      std::to_string(to.port())));
      }
      co_return std::unexpected(Error("dial tcp " + to.address().to_string() + ":" +
                                      std::to_string(to.port()) + ": " + ec.message()));
    }
    co_return sock;
  };
  auto op = attempt(strand, ctx, to);
  auto spawned = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  auto sock = co_await std::move(spawned);
  cancel();
  if (!sock) co_return std::unexpected(sock.error());
  co_return Adopt(std::move(strand), std::move(**sock), opts, parent);
}

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(TcpEndpoint at, int backlog,
                                                         concurrency::ExecutorPool& pool) {
  Strand strand = asio::make_strand(pool.IoContext());
  tcp::acceptor acceptor(strand);
  error_code ec;
  const std::string where = "listen tcp " + at.address().to_string() + ":" + std::to_string(at.port());
  acceptor.open(at.protocol(), ec);
  if (ec) return Err(where + ": " + ec.message());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(at, ec);
  if (ec) return Err(where + ": " + ec.message());
  acceptor.listen(backlog, ec);
  if (ec) return Err(where + ": " + ec.message());
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(strand), std::move(acceptor), pool));
}

TcpListener::TcpListener(Strand strand, tcp::acceptor acceptor, concurrency::ExecutorPool& pool)
    : pool_(pool), strand_(std::move(strand)), acceptor_(std::move(acceptor)) {
  error_code ec;
  local_ = acceptor_.local_endpoint(ec);
}

TcpListener::~TcpListener() = default;

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    error_code ec;
    self->acceptor_.close(ec);
  });
}

struct TcpListener::Accepted {
  Strand strand;
  tcp::socket socket;
};

Task<Result<std::shared_ptr<TcpConn>>> TcpListener::Accept(const Context& ctx, ConnOptions opts) {
  auto self = shared_from_this();
  auto op = AcceptOnStrand(ctx);
  auto spawned = asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  auto r = co_await std::move(spawned);
  if (!r) co_return std::unexpected(r.error());
  co_return TcpConn::Adopt(std::move((*r)->strand), std::move((*r)->socket), opts, ctx);
}

Task<Result<std::shared_ptr<TcpListener::Accepted>>> TcpListener::AcceptOnStrand(Context ctx) {
  Clock::duration backoff = Clock::duration::zero();
  for (;;) {
    if (closed_) co_return std::unexpected(ErrClosed());
    if (auto e = ctx.Err()) co_return std::unexpected(*e);
    Strand connStrand = asio::make_strand(pool_.IoContext());
    auto done = concurrency::Chan<concurrency::Empty>::Make();
    WatchUntilClosed(strand_, ctx, done, [w = weak_from_this()] {
      if (auto l = w.lock()) {
        error_code ec;
        l->acceptor_.cancel(ec);
      }
    });
    error_code ec;
    tcp::socket sock = co_await acceptor_.async_accept(
        connStrand, asio::redirect_error(asio::use_awaitable, ec));
    done.Close();
    if (!ec) co_return std::make_shared<Accepted>(Accepted{std::move(connStrand), std::move(sock)});
    if (closed_) co_return std::unexpected(ErrClosed());
    if (auto e = ctx.Err()) co_return std::unexpected(*e);
    // A connection reset before it was accepted: the listener stays.
    if (ec == asio::error::connection_aborted || ec == asio::error::operation_aborted) {
      backoff = Clock::duration::zero();
      continue;
    }
    // Out of descriptors or memory for now: the pending connections wait in the backlog
    // while the listener backs off (5 ms, doubling up to 1 s) and tries again, so a burst
    // that exhausts the process's files does not end the server.
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      backoff = backoff == Clock::duration::zero() ? std::chrono::milliseconds(5)
                                                   : std::min<Clock::duration>(backoff * 2, std::chrono::seconds(1));
      auto pause = concurrency::AsyncSleep(ctx, backoff);
      co_await std::move(pause);
      continue;
    }
    co_return std::unexpected(Error("accept tcp: " + ec.message()));
  }
}

}  // namespace platform::net
