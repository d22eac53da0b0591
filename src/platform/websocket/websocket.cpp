#include "platform/websocket/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/encoding/base64.h"
#include "platform/http/internal/socket_io.h"
#include "platform/http/internal/wire_parser.h"
#include "platform/http/url.h"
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
  int fd = -1;
  bool client = false;
  std::unique_ptr<http::HijackedConn> owner;  // owns fd on the server side
  std::string remote;

  std::mutex read_mu;
  std::string in;  // guarded by read_mu
  size_t in_pos = 0;  // guarded by read_mu
  std::atomic<uint64_t> read_limit{32 << 20};
  std::atomic<uint64_t> frame_limit{16 << 20};
  std::atomic<int64_t> read_deadline{INT64_MAX};  // steady-clock ticks
  std::atomic<int64_t> read_timeout_ms{0};
  Clock::time_point frame_deadline = Clock::time_point::max();  // guarded by read_mu

  std::mutex write_mu;
  bool close_sent = false;  // guarded by write_mu
  std::atomic<int64_t> write_timeout_ms{0};

  mutable std::mutex state_mu;
  std::optional<std::pair<int, std::string>> close_status;  // guarded by state_mu
  std::function<void(std::string_view)> pong_handler;       // guarded by state_mu

  ~Impl() {
    if (!owner && fd >= 0) ::close(fd);
  }

  void Apply(const ConnLimits& limits) {
    read_limit.store(limits.read_limit);
    frame_limit.store(limits.frame_limit);
    read_timeout_ms.store(limits.read_timeout.count());
    write_timeout_ms.store(limits.write_timeout.count());
  }

  // Starts the wait for the next frame.
  void StartFrameWait() {
    int64_t ms = read_timeout_ms.load();
    frame_deadline = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
  }

  Clock::time_point ReadDeadline() const {
    int64_t t = read_deadline.load();
    auto explicit_deadline = t == INT64_MAX ? Clock::time_point::max() : Clock::time_point(Clock::duration(t));
    return std::min(explicit_deadline, frame_deadline);
  }

  // Reads what the socket has (at most kReadChunk bytes) onto the end of `in`.
  Result<void> Fill() {
    if (in_pos > 0 && in_pos == in.size()) {
      in.clear();
      in_pos = 0;
    } else if (in_pos > kReadChunk) {
      in.erase(0, in_pos);
      in_pos = 0;
    }
    size_t old = in.size();
    in.resize(old + kReadChunk);
    size_t got = 0;
    auto st = http::internal::ReadSome(fd, in.data() + old, kReadChunk, ReadDeadline(), -1, &got);
    in.resize(old + (st == ReadStatus::kData ? got : 0));
    return ReadError(st);
  }

  static Result<void> ReadError(ReadStatus st) {
    switch (st) {
      case ReadStatus::kData: return {};
      case ReadStatus::kEof: return Err(CloseErrorText(kCloseAbnormalClosure, "unexpected EOF"));
      case ReadStatus::kTimeout: return Err("websocket: read: i/o timeout");
      default: return Err("websocket: read: connection failed");
    }
  }

  // Makes at least `n` unread bytes available in `in`; `n` is small (a frame header or a
  // control frame).
  Result<void> Need(size_t n) {
    while (in.size() - in_pos < n) {
      if (auto r = Fill(); !r) return r;
    }
    return {};
  }

  // Appends the next `len` payload bytes, unmasked, to `out` as they arrive: first what `in`
  // holds, then straight from the socket, never more at a time than the frame still owes.
  Result<void> ReadPayload(uint64_t len, bool masked, const uint8_t key[4], std::string& out) {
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
        take = 0;
        auto st = http::internal::ReadSome(fd, out.data() + at, want, ReadDeadline(), -1, &take);
        out.resize(at + (st == ReadStatus::kData ? take : 0));
        if (auto r = ReadError(st); !r) return r;
      }
      if (masked) ApplyMask(out.data() + at, take, key, done);
      done += take;
    }
    return {};
  }

  Result<void> WriteFrame(uint8_t op, std::string_view payload) {
    std::lock_guard lock(write_mu);
    return WriteFrameLocked(op, payload);
  }

  Result<void> WriteFrameLocked(uint8_t op, std::string_view payload) {
    if (close_sent) return Err("websocket: close sent");
    if (op == kOpClose) close_sent = true;
    uint8_t head[kMaxHeaderSize];
    std::string masked;
    size_t hl;
    if (client) {
      uint8_t key[4];
      crypto::RandomFill(std::span<uint8_t>(key, 4));
      hl = EncodeHeader(head, op, payload.size(), key);
      masked.assign(payload);
      ApplyMask(masked.data(), masked.size(), key, 0);
      payload = masked;
    } else {
      hl = EncodeHeader(head, op, payload.size(), nullptr);
    }
    iovec iov[2] = {{head, hl}, {const_cast<char*>(payload.data()), payload.size()}};
    auto r = http::internal::WriteAll(fd, iov, 2, std::chrono::milliseconds(write_timeout_ms.load()));
    if (!r) return Err("websocket: " + r.error().Text());
    return {};
  }

  // Sends a close frame for a failure found while reading, then reports `text`.
  Error Fail(int code, const std::string& text) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    (void)WriteFrame(kOpClose, payload);
    return Error(text);
  }

  Result<Message> ReadMessage() {
    std::lock_guard lock(read_mu);
    Message msg;
    int msg_op = -1;
    const uint64_t limit = read_limit.load();
    const uint64_t max_frame = frame_limit.load();
    while (true) {
      StartFrameWait();
      Header h;
      for (;;) {
        auto parsed = ParseHeader(AsBytes(std::string_view(in).substr(in_pos)), client, max_frame);
        if (auto* e = std::get_if<HeaderError>(&parsed)) return std::unexpected(Fail(e->code, e->text));
        if (auto* ok = std::get_if<Header>(&parsed)) {
          h = *ok;
          break;
        }
        if (auto r = Fill(); !r) return std::unexpected(r.error());
      }
      const bool fin = h.fin;
      const uint8_t op = h.op;
      const bool masked = h.masked;
      const uint64_t len = h.length;
      const bool control = h.Control();
      if (!control && limit > 0 && len > limit - std::min<uint64_t>(limit, msg.data.size())) {
        return std::unexpected(Fail(kCloseMessageTooBig, "websocket: read limit exceeded"));
      }
      const uint8_t* key = h.key;
      const size_t hl = h.size;
      in_pos += hl;

      if (!control) {
        if (op == kOpCont) {
          if (msg_op < 0) return std::unexpected(Fail(kCloseProtocolError, "websocket: continuation after final message frame"));
        } else {
          if (msg_op >= 0) return std::unexpected(Fail(kCloseProtocolError, "websocket: data frame inside a fragmented message"));
          msg_op = op;
        }
        if (auto r = ReadPayload(len, masked, key, msg.data); !r) return std::unexpected(r.error());
        if (!fin) continue;
        msg.type = msg_op == kOpText ? MessageType::kText : MessageType::kBinary;
        if (msg.type == MessageType::kText && !ValidUtf8(msg.data)) {
          return std::unexpected(Fail(kCloseInvalidFramePayloadData, "websocket: invalid utf8 in text message"));
        }
        return msg;
      }

      std::string payload;
      if (auto r = ReadPayload(len, masked, key, payload); !r) return std::unexpected(r.error());
      if (op == kOpPing) {
        (void)WriteFrame(kOpPong, payload);
        continue;
      }
      if (op == kOpPong) {
        std::function<void(std::string_view)> h;
        {
          std::lock_guard sl(state_mu);
          h = pong_handler;
        }
        if (h) h(payload);
        continue;
      }
      // A close frame.
      int code = kCloseNoStatusReceived;
      std::string reason;
      if (payload.size() == 1) return std::unexpected(Fail(kCloseProtocolError, "websocket: invalid close frame"));
      if (payload.size() >= 2) {
        code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        reason = payload.substr(2);
        if (!ValidReceivedCloseCode(code)) {
          return std::unexpected(Fail(kCloseProtocolError, "websocket: invalid close code"));
        }
        if (!ValidUtf8(reason)) {
          return std::unexpected(Fail(kCloseInvalidFramePayloadData, "websocket: invalid utf8 in close reason"));
        }
      }
      {
        std::lock_guard sl(state_mu);
        close_status = std::make_pair(code, reason);
      }
      {
        std::lock_guard wl(write_mu);
        if (!close_sent) {
          std::string echo;
          if (code != kCloseNoStatusReceived) echo = payload.substr(0, 2);
          (void)WriteFrameLocked(kOpClose, echo);
        }
      }
      return Err(CloseErrorText(code, reason));
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<Message> Conn::ReadMessage() { return impl_->ReadMessage(); }

Result<void> Conn::WriteMessage(MessageType type, std::string_view data) {
  if (type == MessageType::kText && !ValidUtf8(data)) return Err("websocket: invalid utf8 in text message");
  return impl_->WriteFrame(type == MessageType::kText ? kOpText : kOpBinary, data);
}

Result<void> Conn::Ping(std::string_view payload) {
  if (payload.size() > 125) return Err("websocket: invalid control frame");
  return impl_->WriteFrame(kOpPing, payload);
}

Result<void> Conn::WriteClose(int code, std::string_view reason) {
  if (reason.size() > 123) return Err("websocket: invalid control frame");
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload.append(reason);
  return impl_->WriteFrame(kOpClose, payload);
}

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
  auto impl = std::make_unique<Conn::Impl>();
  impl->fd = (*hijacked)->Fd();
  impl->in = (*hijacked)->TakeBuffered();
  impl->owner = std::move(*hijacked);
  impl->remote = req.remote_addr;
  impl->Apply(options);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n";
  if (auto r = http::internal::WriteAll(impl->fd, answer, std::chrono::seconds(10)); !r) {
    return std::unexpected(r.error());
  }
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
  auto impl = std::make_unique<Conn::Impl>();
  impl->fd = *fd;
  impl->client = true;
  impl->remote = u->HostPort();
  impl->Apply(options);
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
  if (auto r = http::internal::WriteAll(impl->fd, req, std::max(left, std::chrono::milliseconds(1))); !r) {
    return std::unexpected(r.error());
  }
  std::string in;
  size_t used = 0;
  for (;;) {
    size_t old = in.size();
    in.resize(old + 4096);
    size_t got = 0;
    auto st = http::internal::ReadSome(impl->fd, in.data() + old, 4096, deadline, -1, &got);
    in.resize(old + (st == ReadStatus::kData ? got : 0));
    if (st != ReadStatus::kData) return Err("websocket: bad handshake: no answer");
    auto answer = internal::ParseHandshakeAnswer(in, key);
    if (!answer) return std::unexpected(answer.error());
    if (*answer) {
      used = **answer;
      break;
    }
  }
  impl->in = in.substr(used);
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
  impl->fd = fd;
  impl->client = client;
  impl->Apply(limits);
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace internal
}  // namespace platform::websocket
