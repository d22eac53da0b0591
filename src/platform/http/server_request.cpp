// Request parsing: a connection's request heads are read and parsed without waiting for the
// client (a head that is not all here parks the connection), and each request runs its handler
// on the serving thread with its body read through the parser.
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/http/internal/conn_body_reader.h"
#include "platform/http/internal/conn_response_writer.h"
#include "platform/http/internal/server_impl.h"
#include "platform/http/internal/socket_io.h"
#include "platform/http/internal/wire_parser.h"
#include "platform/http/request.h"

namespace platform::http::internal {
namespace {

namespace bhttp = boost::beast::http;

// How much is read from a socket at a time, for a request head or body.
constexpr size_t kReadChunk = 16 * 1024;
// Body bytes that must arrive within the read time-out to start it again: a per-read limit alone
// lets a client that sends one byte just inside each time-out hold its thread for good.
constexpr size_t kBodyProgressBytes = 16 * 1024;

}  // namespace

Conn::Conn() = default;
Conn::~Conn() = default;

void Conn::DropParser() { parser.reset(); }

bool ConnBodyReader::EndsConnection() const {
  if (too_large_ || failed_) return true;
  if (parser_.is_done()) return false;
  const auto left = parser_.content_length_remaining();
  return !left || *left > kMaxDrainBytes;
}

Result<size_t> ConnBodyReader::Read(char* buf, size_t n) {
  while (true) {
    if (off_ < parser_.body.size()) {
      size_t take = std::min(n, parser_.body.size() - off_);
      std::memcpy(buf, parser_.body.data() + off_, take);
      off_ += take;
      if (off_ == parser_.body.size()) {
        parser_.body.clear();
        off_ = 0;
      }
      return take;
    }
    if (failed_) return std::unexpected(*failed_);
    if (parser_.is_done()) {
      if (!parser_.trailer.Empty()) trailer_ = parser_.trailer;
      return 0;
    }
    if (n == 0) return 0;
    if (auto r = Step(); !r) {
      failed_ = r.error();
      return std::unexpected(*failed_);
    }
  }
}

Result<void> ConnBodyReader::Step() {
  if (in_pos_ < in_.size()) {
    boost::beast::error_code ec;
    size_t used = parser_.put(boost::asio::const_buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
    in_pos_ += used;
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::body_limit) {
        too_large_ = true;
        return Err("http: request body too large");
      }
      return Err("http: malformed request body: " + ec.message());
    }
    // Progress (body bytes, or a complete message) is handed out before reading again.
    if (!ec || used > 0 || !parser_.body.empty()) return {};
  }
  if (expect_continue_) {
    expect_continue_ = false;
    if (auto r = WriteAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", opt_.write_timeout); !r) {
      return r;
    }
  }
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  size_t old = in_.size();
  in_.resize(old + kReadChunk);
  size_t got = 0;
  // The clock starts with the first wait for body bytes: a handler that works before it reads
  // (or a client that waited for "100 Continue") does not use up the client's time.
  if (!deadline_set_) {
    deadline_set_ = true;
    deadline_ = DeadlineAfter(opt_.read_timeout);
  }
  auto st = ReadSome(fd_, in_.data() + old, kReadChunk, deadline_, -1, &got);
  in_.resize(old + (st == ReadStatus::kData ? got : 0));
  if (st == ReadStatus::kData && (progress_ += got) >= kBodyProgressBytes) {
    progress_ = 0;
    deadline_ = DeadlineAfter(opt_.read_timeout);
  }
  switch (st) {
    case ReadStatus::kData: return {};
    case ReadStatus::kEof: return Err("unexpected EOF");
    case ReadStatus::kTimeout: return Err("read: i/o timeout");
    default: return Err("read: connection failed");
  }
}

}  // namespace platform::http::internal

namespace platform::http {

using internal::ConnBodyReader;
using internal::ConnResponseWriter;
using internal::DeadlineAfter;
using internal::kMaxDrainBytes;
using internal::kReadChunk;
using internal::SendPlainError;
namespace bhttp = boost::beast::http;

Server::Impl::Next Server::Impl::ServeRequests(const std::shared_ptr<Conn>& conn) {
  const int fd = conn->fd;
  std::string& in = conn->in;
  size_t& in_pos = conn->in_pos;
  while (true) {
    if (!conn->parser) {
      // A request under way when the shutdown began is still served; no new one is started. A
      // head whose first bytes are already here is under way: the client sent them before it
      // could know of the shutdown, and it may finish that head within the grace.
      // Once the grace is over nothing more is started, whatever is buffered.
      if (closing.load() && (in_pos >= in.size() || grace_over.load())) return Next::kClose;
      conn->parser = std::make_unique<internal::WireParser<true>>();
      auto& p = *conn->parser;
      p.header_limit(opt.max_header_bytes);
      if (opt.max_body_bytes > 0) {
        p.body_limit(opt.max_body_bytes);
      } else {
        // An absent limit would make Beast refuse every declared length; use the largest one.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
      }
      conn->phase = in_pos < in.size() ? Conn::Phase::kHead : Conn::Phase::kIdle;
      conn->idle_deadline = std::min(DeadlineAfter(opt.idle_timeout), conn->line_deadline);
      conn->head_deadline = Clock::time_point::max();
    }
    auto& parser = *conn->parser;
    // Head.
    int error_status = 0;
    while (!parser.is_header_done()) {
      if (in_pos < in.size()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::const_buffer(in.data() + in_pos, in.size() - in_pos), ec);
        in_pos += used;
        if (!ec) continue;
        if (ec != bhttp::error::need_more) {
          error_status = ec == bhttp::error::header_limit ? 431
                         : ec == bhttp::error::body_limit ? 413
                                                          : 400;
          break;
        }
      }
      if (in_pos > 0) {
        in.erase(0, in_pos);
        in_pos = 0;
      }
      if (in.size() > opt.max_header_bytes + 4096) {
        error_status = 431;
        break;
      }
      // The head's clock starts with its first byte.
      if (conn->phase == Conn::Phase::kHead && conn->head_deadline == Clock::time_point::max()) {
        conn->head_deadline = DeadlineAfter(opt.read_header_timeout);
      }
      char chunk[kReadChunk];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        in.append(chunk, static_cast<size_t>(n));
        conn->phase = Conn::Phase::kHead;
        if (!conn->spoke.load(std::memory_order_relaxed)) conn->spoke.store(true);
        if (conn->line_deadline != Clock::time_point::max() &&
            std::memchr(chunk, '\n', static_cast<size_t>(n)) != nullptr) {
          conn->line_deadline = Clock::time_point::max();
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Clock::now() < conn->WaitDeadline() ? Next::kPark : Next::kClose;
      }
      return Next::kClose;  // the peer closed, or the connection failed
    }
    if (error_status != 0) {
      SendPlainError(fd, error_status, opt.write_timeout);
      return Next::kClose;
    }
    const Outcome outcome = ServeOne(conn);
    conn->parser.reset();
    if (outcome == Outcome::kHijacked) return Next::kHijacked;
    if (outcome == Outcome::kClose) return Next::kClose;
    if (in_pos >= in.size()) {
      // Nothing of the next request is here yet: wait for it in the event set rather than try
      // a read that would almost always find nothing (the arming reports input already there).
      in.clear();
      in_pos = 0;
      conn->phase = Conn::Phase::kIdle;
      conn->idle_deadline = DeadlineAfter(opt.idle_timeout);
      return closing.load() ? Next::kClose : Next::kPark;
    }
  }
}

// Serves the request whose head the connection's parser holds, on this thread: the handler
// runs here, reading the body and writing the answer with waits bounded by the time-outs.
Server::Impl::Outcome Server::Impl::ServeOne(const std::shared_ptr<Conn>& conn) {
  const int fd = conn->fd;
  std::string& in = conn->in;
  size_t& in_pos = conn->in_pos;
  auto& parser = *conn->parser;
  parser.eager(true);

  Request req;
  req.method = parser.method;
  req.header = std::move(parser.header);
  parser.header = Headers();
  req.proto = parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote_addr = conn->remote;
  req.host = req.header.Get("Host");
  if (auto cl = parser.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else if (!parser.chunked()) {
    req.content_length = 0;
  }
  // Two Host fields leave it open which host the request is for: a guard could check one while
  // a route trusts the other.
  if (!req.SetTarget(parser.target) || (parser.version >= 11 && !req.header.Has("Host")) ||
      req.header.Values("Host").size() > 1) {
    SendPlainError(fd, 400, opt.write_timeout);
    return Outcome::kClose;
  }
  bool expect_continue = EqualFold(req.header.Get("Expect"), "100-continue") && parser.version >= 11;
  auto body = std::make_unique<ConnBodyReader>(parser, in, in_pos, fd, opt, expect_continue, req.trailer);
  ConnBodyReader* body_ptr = body.get();
  req.SetBody(std::move(body));
  bool keep_alive = parser.keep_alive() && !closing.load();
  ConnResponseWriter w(conn, opt, req.method == "HEAD", parser.version == 10, keep_alive, closing,
                       in, in_pos, *this, body_ptr);

  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  req.SetContext(ctx);
  conn->SetCancel(cancel);
  bool threw = false;
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    threw = true;
    Log("http: panic serving " + conn->remote + ": " + e.what());
  } catch (...) {
    threw = true;
    Log("http: panic serving " + conn->remote + ": unknown exception");
  }
  conn->ends_at_close.store(false);  // whatever it wrote is the whole answer
  conn->SetCancel(nullptr);
  cancel();  // the request is over, as when Go's ServeHTTP returns
  if (w.Hijacked()) return Outcome::kHijacked;
  if (threw) return Outcome::kClose;
  if (body_ptr->TooLarge() && !w.Started()) {
    SendPlainError(fd, 413, opt.write_timeout);
    return Outcome::kClose;
  }
  bool reusable = w.Finish();
  if (!reusable || body_ptr->Failed() || body_ptr->ContinuePending()) return Outcome::kClose;
  // Drain what the handler left of the body so the next request starts at its head.
  size_t drained = 0;
  char scratch[8192];
  while (true) {
    auto n = body_ptr->Read(scratch, sizeof scratch);
    if (!n) return Outcome::kClose;
    if (*n == 0) break;
    drained += *n;
    if (drained > kMaxDrainBytes) return Outcome::kClose;
  }
  return Outcome::kNextRequest;
}

}  // namespace platform::http
