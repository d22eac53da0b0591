#include "platform/websocket/websocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/concurrency/executor.h"

#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/encoding/base64.h"
#include "platform/http/internal/socket_io.h"
#include "platform/http/internal/wire_parser.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/net/errors.h"
#include "platform/net/tcp.h"
#include "platform/websocket/frame.h"

namespace platform::websocket {
namespace {

using http::internal::Clock;
using http::internal::ReadStatus;

// Bytes asked of the socket per read: the read buffer grows by what arrives, never by what a
// frame header declares.
constexpr size_t kReadChunk = 16 * 1024;
// Payload read straight into a message at most this much at a time.
constexpr size_t kDirectReadChunk = 64 * 1024;
// A frame is written in pieces of at most this much, each within the write time-out.
constexpr size_t kWritePiece = 64 * 1024;
// The socket's own time-outs, which no read or write here uses: each sets its deadline itself.
constexpr std::chrono::hours kNoDeadline{24 * 365 * 10};
using namespace frame;

bool HasToken(const http::Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    for (const auto& t : http::SplitList(v)) {
      if (http::EqualFold(t, token)) return true;
    }
  }
  return false;
}

}  // namespace

std::string CloseErrorText(int code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code);
  auto name = CloseCodeName(code);
  if (!name.empty()) s += " " + std::string(name);
  if (!reason.empty()) s += ": " + std::string(reason);
  return s;
}

struct Conn::Impl {
  bool client = false;
  std::string remote;
  int fd = -1;                        // the socket's descriptor, owned by `tcp`
  std::shared_ptr<net::TcpConn> tcp;  // every read and write waits on the event-driven pool
  // The connection's place among its HTTP server's open connections, held until it is freed.
  std::shared_ptr<void> place;

  // Read state: one reader at a time.
  std::mutex sync_read_mu;  // serialises the blocking ReadMessage callers
  std::string in;
  size_t in_pos = 0;
  std::atomic<uint64_t> read_limit{32 << 20};
  std::atomic<uint64_t> frame_limit{16 << 20};
  std::atomic<int64_t> read_deadline{INT64_MAX};  // steady-clock ticks
  std::atomic<int64_t> read_timeout_ms{0};
  Clock::time_point frame_deadline = Clock::time_point::max();

  // One writer at a time, the reader's automatic pongs and close replies included.
  concurrency::AsyncSemaphore write_lock{1};
  bool close_sent = false;  // guarded by write_lock
  std::atomic<int64_t> write_timeout_ms{0};

  mutable std::mutex state_mu;
  std::optional<std::pair<int, std::string>> close_status;  // guarded by state_mu
  std::function<void(std::string_view)> pong_handler;       // guarded by state_mu

  ~Impl() {
    if (tcp) tcp->Close();
  }

  void Apply(const ConnLimits& limits) {
    read_limit.store(limits.read_limit);
    frame_limit.store(limits.frame_limit);
    read_timeout_ms.store(limits.read_timeout.count());
    write_timeout_ms.store(limits.write_timeout.count());
  }

  // Puts the connected socket `sock` (which it then owns) on the event-driven pool.
  Result<void> Adopt(int sock) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const bool v6 = ::getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
    auto& pool = concurrency::ExecutorPool::Network();
    net::Strand strand = boost::asio::make_strand(pool.IoContext());
    boost::asio::ip::tcp::socket socket(strand);
    boost::system::error_code ec;
    // A unix-domain socket is served the same way: only its endpoints mean nothing to TCP.
    socket.assign(v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), sock, ec);
    if (ec) {
      ::close(sock);
      return Err("websocket: " + ec.message());
    }
    net::ConnOptions opts;
    // Every read and write sets its own deadline; these only stand for "none".
    opts.readTimeout = kNoDeadline;
    opts.writeTimeout = kNoDeadline;
    fd = sock;
    tcp = net::TcpConn::Adopt(std::move(strand), std::move(socket), opts, concurrency::Background());
    return {};
  }

  // Starts the wait for the next frame.
  void StartFrameWait() {
    int64_t ms = read_timeout_ms.load();
    frame_deadline = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
  }

  std::optional<Clock::time_point> ReadDeadline() const {
    int64_t t = read_deadline.load();
    auto explicit_deadline = t == INT64_MAX ? Clock::time_point::max() : Clock::time_point(Clock::duration(t));
    auto d = std::min(explicit_deadline, frame_deadline);
    if (d == Clock::time_point::max()) return std::nullopt;
    return d;
  }

  static Error ReadError(const Error& e) {
    if (e.Is(net::ErrEOF())) return Error(CloseErrorText(kCloseAbnormalClosure, "unexpected EOF"));
    if (e.Is(net::ErrTimeout())) return Error("websocket: read: i/o timeout");
    return Error("websocket: read: connection failed");
  }

  // Reads what the socket has (at most kReadChunk bytes) onto the end of `in`.
  concurrency::Task<Result<void>> Fill() {
    if (in_pos > 0 && in_pos == in.size()) {
      in.clear();
      in_pos = 0;
    } else if (in_pos > kReadChunk) {
      in.erase(0, in_pos);
      in_pos = 0;
    }
    size_t old = in.size();
    in.resize(old + kReadChunk);
    tcp->SetReadDeadline(ReadDeadline());
    auto got = co_await tcp->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(in.data()) + old, kReadChunk));
    in.resize(old + (got ? *got : 0));
    if (!got) co_return std::unexpected(ReadError(got.error()));
    co_return Result<void>{};
  }

  // Appends the next `len` payload bytes, unmasked, to `out` as they arrive: first what `in`
  // holds, then straight from the socket, never more at a time than the frame still owes.
  concurrency::Task<Result<void>> ReadPayload(uint64_t len, bool masked, const uint8_t* key, std::string& out) {
    uint64_t done = 0;
    while (done < len) {
      const size_t at = out.size();
      size_t take;
      if (in_pos < in.size()) {
        take = static_cast<size_t>(std::min<uint64_t>(len - done, in.size() - in_pos));
        out.append(in, in_pos, take);
        in_pos += take;
      } else {
        size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, kDirectReadChunk));
        out.resize(at + want);
        tcp->SetReadDeadline(ReadDeadline());
        auto got = co_await tcp->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + at, want));
        out.resize(at + (got ? *got : 0));
        if (!got) co_return std::unexpected(ReadError(got.error()));
        take = *got;
      }
      if (masked) ApplyMask(out.data() + at, take, key, done);
      done += take;
    }
    co_return Result<void>{};
  }

  concurrency::Task<Result<void>> WriteFrame(uint8_t op, std::string_view payload) {
    co_await write_lock.Acquire();
    struct Unlock {
      concurrency::AsyncSemaphore& s;
      ~Unlock() { s.Release(); }
    } unlock{write_lock};
    co_return co_await WriteFrameLocked(op, payload);
  }

  // Writes one final frame; requires write_lock. Each piece of the frame must be taken by the
  // socket within the write time-out, so a large message that keeps flowing is not cut off.
  concurrency::Task<Result<void>> WriteFrameLocked(uint8_t op, std::string_view payload) {
    if (close_sent) co_return Err("websocket: close sent");
    if (op == kOpClose) close_sent = true;
    uint8_t head[kMaxHeaderSize];
    std::string frame;
    if (client) {
      uint8_t key[4];
      crypto::RandomFill(std::span<uint8_t>(key, 4));
      const size_t hl = EncodeHeader(head, op, payload.size(), key);
      frame.reserve(hl + payload.size());
      frame.append(reinterpret_cast<const char*>(head), hl);
      frame.append(payload);
      ApplyMask(frame.data() + hl, payload.size(), key, 0);
      payload = {};
    } else {
      const size_t hl = EncodeHeader(head, op, payload.size(), nullptr);
      frame.append(reinterpret_cast<const char*>(head), hl);
      // A small payload leaves in the header's write.
      if (payload.size() <= kWritePiece) {
        frame.append(payload);
        payload = {};
      }
    }
    for (std::string_view piece : {std::string_view(frame), payload}) {
      while (!piece.empty()) {
        const size_t n = std::min(piece.size(), kWritePiece);
        const int64_t ms = write_timeout_ms.load();
        tcp->SetWriteDeadline(ms > 0 ? std::optional(Clock::now() + std::chrono::milliseconds(ms)) : std::nullopt);
        auto r = co_await tcp->Write(ByteView(reinterpret_cast<const uint8_t*>(piece.data()), n));
        if (!r) {
          if (r.error().Is(net::ErrTimeout())) co_return Err("websocket: write: i/o timeout");
          co_return Err("websocket: write: " + r.error().Text());
        }
        piece.remove_prefix(n);
      }
    }
    co_return Result<void>{};
  }

  // Sends a close frame for a failure found while reading, then reports `text`.
  concurrency::Task<Error> Fail(int code, std::string_view text) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    (void)co_await WriteFrame(kOpClose, payload);
    co_return Error(std::string(text));
  }

  concurrency::Task<Result<Message>> ReadMessage() {
    Message msg;
    int msg_op = -1;
    const uint64_t limit = read_limit.load();
    const uint64_t max_frame = frame_limit.load();
    while (true) {
      StartFrameWait();
      Header h;
      for (;;) {
        auto parsed = ParseHeader(AsBytes(std::string_view(in).substr(in_pos)), client, max_frame);
        if (auto* e = std::get_if<HeaderError>(&parsed)) {
          co_return std::unexpected(co_await Fail(e->code, e->text));
        }
        if (auto* ok = std::get_if<Header>(&parsed)) {
          h = *ok;
          break;
        }
        if (auto r = co_await Fill(); !r) co_return std::unexpected(r.error());
      }
      const bool fin = h.fin;
      const uint8_t op = h.op;
      const bool masked = h.masked;
      const uint64_t len = h.length;
      const bool control = h.Control();
      if (!control && limit > 0 && len > limit - std::min<uint64_t>(limit, msg.data.size())) {
        co_return std::unexpected(co_await Fail(kCloseMessageTooBig, "websocket: read limit exceeded"));
      }
      in_pos += h.size;

      if (!control) {
        if (op == kOpCont) {
          if (msg_op < 0) {
            co_return std::unexpected(
                co_await Fail(kCloseProtocolError, "websocket: continuation after final message frame"));
          }
        } else {
          if (msg_op >= 0) {
            co_return std::unexpected(
                co_await Fail(kCloseProtocolError, "websocket: data frame inside a fragmented message"));
          }
          msg_op = op;
        }
        if (auto r = co_await ReadPayload(len, masked, h.key, msg.data); !r) co_return std::unexpected(r.error());
        if (!fin) continue;
        msg.type = msg_op == kOpText ? MessageType::kText : MessageType::kBinary;
        if (msg.type == MessageType::kText && !ValidUtf8(msg.data)) {
          co_return std::unexpected(
              co_await Fail(kCloseInvalidFramePayloadData, "websocket: invalid utf8 in text message"));
        }
        co_return msg;
      }

      std::string payload;
      if (auto r = co_await ReadPayload(len, masked, h.key, payload); !r) co_return std::unexpected(r.error());
      if (op == kOpPing) {
        (void)co_await WriteFrame(kOpPong, payload);
        continue;
      }
      if (op == kOpPong) {
        std::function<void(std::string_view)> handler;
        {
          std::lock_guard sl(state_mu);
          handler = pong_handler;
        }
        if (handler) handler(payload);
        continue;
      }
      // A close frame.
      int code = kCloseNoStatusReceived;
      std::string reason;
      if (payload.size() == 1) co_return std::unexpected(co_await Fail(kCloseProtocolError, "websocket: invalid close frame"));
      if (payload.size() >= 2) {
        code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        reason = payload.substr(2);
        if (!ValidReceivedCloseCode(code)) {
          co_return std::unexpected(co_await Fail(kCloseProtocolError, "websocket: invalid close code"));
        }
        if (!ValidUtf8(reason)) {
          co_return std::unexpected(
              co_await Fail(kCloseInvalidFramePayloadData, "websocket: invalid utf8 in close reason"));
        }
      }
      {
        std::lock_guard sl(state_mu);
        close_status = std::make_pair(code, reason);
      }
      {
        co_await write_lock.Acquire();
        struct Unlock {
          concurrency::AsyncSemaphore& s;
          ~Unlock() { s.Release(); }
        } unlock{write_lock};
        if (!close_sent) {
          std::string echo;
          if (code != kCloseNoStatusReceived) echo = payload.substr(0, 2);
          (void)co_await WriteFrameLocked(kOpClose, echo);
        }
      }
      co_return Err(CloseErrorText(code, reason));
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<Message> Conn::ReadMessage() {
  std::lock_guard lock(impl_->sync_read_mu);
  return concurrency::RunSync(impl_->tcp->Executor(), AsyncReadMessage());
}

Result<void> Conn::WriteMessage(MessageType type, std::string_view data) {
  return concurrency::RunSync(impl_->tcp->Executor(), AsyncWriteMessage(type, data));
}

Result<void> Conn::Ping(std::string_view payload) {
  return concurrency::RunSync(impl_->tcp->Executor(), AsyncPing(payload));
}

Result<void> Conn::WriteClose(int code, std::string_view reason) {
  return concurrency::RunSync(impl_->tcp->Executor(), AsyncWriteClose(code, reason));
}

concurrency::Task<Result<Message>> Conn::AsyncReadMessage() { return impl_->ReadMessage(); }

concurrency::Task<Result<void>> Conn::AsyncWriteMessage(MessageType type, std::string_view data) {
  if (type == MessageType::kText && !ValidUtf8(data)) co_return Err("websocket: invalid utf8 in text message");
  co_return co_await impl_->WriteFrame(type == MessageType::kText ? kOpText : kOpBinary, data);
}

concurrency::Task<Result<void>> Conn::AsyncPing(std::string_view payload) {
  if (payload.size() > 125) co_return Err("websocket: invalid control frame");
  co_return co_await impl_->WriteFrame(kOpPing, payload);
}

concurrency::Task<Result<void>> Conn::AsyncWriteClose(int code, std::string_view reason) {
  if (reason.size() > 123) co_return Err("websocket: invalid control frame");
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload.append(reason);
  co_return co_await impl_->WriteFrame(kOpClose, payload);
}

concurrency::AnyExecutor Conn::Executor() const { return impl_->tcp->Executor(); }

void Conn::Shutdown() {
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

void Conn::SetReadLimit(uint64_t limit) { impl_->read_limit.store(limit); }

void Conn::SetFrameLimit(uint64_t limit) { impl_->frame_limit.store(limit); }

void Conn::SetReadTimeout(std::chrono::milliseconds timeout) { impl_->read_timeout_ms.store(timeout.count()); }

void Conn::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  impl_->read_deadline.store(deadline == Clock::time_point::max() ? INT64_MAX
                                                                  : deadline.time_since_epoch().count());
}

void Conn::SetWriteTimeout(std::chrono::milliseconds timeout) { impl_->write_timeout_ms.store(timeout.count()); }

void Conn::SetPongHandler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(impl_->state_mu);
  impl_->pong_handler = std::move(handler);
}

std::optional<std::pair<int, std::string>> Conn::CloseStatus() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->close_status;
}

const std::string& Conn::RemoteAddr() const { return impl_->remote; }

Result<std::unique_ptr<Conn>> Upgrade(http::Request& req, http::ResponseWriter& w, const UpgradeOptions& options) {
  auto refuse = [&](int status, const std::string& text) -> std::unexpected<Error> {
    w.Header().Set("Sec-Websocket-Version", "13");
    http::WriteError(w, http::StatusText(status), status);
    return std::unexpected(Error(text));
  };
  if (!HasToken(req.header, "Connection", "upgrade")) {
    return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(req.header, "Upgrade", "websocket")) {
    return refuse(400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  if (req.header.Get("Sec-Websocket-Version") != "13") {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  std::string origin = req.header.Get("Origin");
  bool origin_ok;
  if (options.check_origin) {
    origin_ok = options.check_origin(req);
  } else if (origin.empty()) {
    origin_ok = true;
  } else {
    auto u = http::ParseUrl(origin);
    origin_ok = u && http::EqualFold(u->HostHeader(), req.host);
  }
  if (!origin_ok) return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  std::string key = req.header.Get("Sec-Websocket-Key");
  auto decoded = encoding::Base64Decode(key);
  if (key.empty() || !decoded || decoded->size() != 16) {
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  }
  auto hijacked = w.Hijack();
  if (!hijacked) return std::unexpected(hijacked.error());
  std::string buffered = (*hijacked)->TakeBuffered();
  std::shared_ptr<void> place = http::HoldPlace(**hijacked);
  // From here the socket waits on the event-driven pool like every other connection, and the
  // server's thread that ran this request is free again once the handler returns. The pool gets
  // a descriptor of its own and the server's is closed at once: the server forgets the connection
  // when the handler returns, and its watch for the socket's hang-up ends with the socket.
  const int fd = ::fcntl((*hijacked)->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Err(std::string("websocket: dup: ") + std::strerror(errno));
  hijacked->reset();
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n";
  if (auto r = http::internal::WriteAll(fd, answer, std::chrono::seconds(10)); !r) {
    ::close(fd);
    return std::unexpected(r.error());
  }
  auto impl = std::make_unique<Conn::Impl>();
  impl->remote = req.remote_addr;
  impl->in = std::move(buffered);
  impl->place = std::move(place);
  impl->Apply(options);
  if (auto r = impl->Adopt(fd); !r) return std::unexpected(r.error());
  return std::make_unique<Conn>(std::move(impl));
}

Result<std::unique_ptr<Conn>> Dial(std::string_view url, const http::Headers& header, const DialOptions& options) {
  auto u = http::ParseUrl(url);
  if (!u) return std::unexpected(u.error());
  if (u->scheme != "ws") return Err("websocket: unsupported scheme \"" + u->scheme + "\" (only ws:// is supported)");
  auto deadline = Clock::now() + options.handshake_timeout;
  auto fd = options.unix_socket.empty() ? http::internal::DialTcp(u->host, u->port, deadline)
                                        : http::internal::DialUnix(options.unix_socket, deadline);
  if (!fd) return std::unexpected(fd.error());
  // The handshake waits on this thread; the connection then goes to the event-driven pool.
  struct Owned {
    int fd;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  } sock{*fd};
  uint8_t nonce[16];
  crypto::RandomFill(std::span<uint8_t>(nonce, 16));
  std::string key = encoding::Base64Encode(ByteView(nonce, 16));
  std::string extra;
  for (const auto& [k, v] : header.Fields()) {
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return Err("websocket: invalid header field \"" + k + "\"");
    }
    extra += k + ": " + v + "\r\n";
  }
  std::string req = ClientRequest(u->RequestTarget(), u->HostHeader(), key, extra);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (auto r = http::internal::WriteAll(sock.fd, req, std::max(left, std::chrono::milliseconds(1))); !r) {
    return std::unexpected(r.error());
  }
  std::string in;
  size_t used = 0;
  for (;;) {
    size_t old = in.size();
    in.resize(old + 4096);
    size_t got = 0;
    auto st = http::internal::ReadSome(sock.fd, in.data() + old, 4096, deadline, -1, &got);
    in.resize(old + (st == ReadStatus::kData ? got : 0));
    if (st != ReadStatus::kData) return Err("websocket: bad handshake: no answer");
    auto answer = internal::ParseHandshakeAnswer(in, key);
    if (!answer) return std::unexpected(answer.error());
    if (*answer) {
      used = **answer;
      break;
    }
  }
  auto impl = std::make_unique<Conn::Impl>();
  impl->client = true;
  impl->remote = u->HostPort();
  impl->Apply(options);
  impl->in = in.substr(used);
  if (auto r = impl->Adopt(std::exchange(sock.fd, -1)); !r) return std::unexpected(r.error());
  return std::make_unique<Conn>(std::move(impl));
}

namespace internal {

Result<std::optional<size_t>> ParseHandshakeAnswer(std::string_view in, std::string_view key) {
  constexpr size_t kHeaderLimit = 64 * 1024;
  http::internal::WireParser<false> parser;
  parser.skip(true);
  parser.header_limit(kHeaderLimit);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
  if (ec == boost::beast::http::error::need_more || (!ec && !parser.is_header_done())) {
    if (in.size() >= kHeaderLimit) return Err("websocket: bad handshake");
    return std::optional<size_t>();
  }
  if (ec) return Err("websocket: bad handshake");
  if (parser.status != 101 || !HasToken(parser.header, "Upgrade", "websocket") ||
      !HasToken(parser.header, "Connection", "upgrade") ||
      parser.header.Get("Sec-Websocket-Accept") != AcceptKey(key)) {
    return Err("websocket: bad handshake (status " + std::to_string(parser.status) + ")");
  }
  return std::optional<size_t>(used);
}

std::unique_ptr<Conn> OverSocket(int fd, bool client, const ConnLimits& limits) {
  auto impl = std::make_unique<Conn::Impl>();
  impl->client = client;
  impl->Apply(limits);
  if (auto r = impl->Adopt(fd); !r) throw ErrorPanic(r.error());
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace internal
}  // namespace platform::websocket
