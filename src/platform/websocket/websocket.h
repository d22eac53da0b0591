// Websocket connections (RFC 6455): the server side upgrades a request of our HTTP server, the
// client side dials ws:// URLs. Text and binary messages, fragmented or not; pings are answered
// with pongs automatically; close frames carry a code and a reason.
//
// A peer cannot make a connection hold memory or a thread beyond what it actually sends: the
// read buffer grows as bytes arrive (never to a length a frame only declares), one frame and one
// message each have a size cap, a read fails once no frame has arrived for the read time-out
// (every frame, pongs included, starts it again) and a write fails once the socket has taken no
// bytes for the write time-out.
//
// A connection holds no thread: its socket waits on the event-driven network pool
// (platform/net), and the Async calls are coroutines that suspend instead of blocking, so a
// server can hold thousands of idle websockets with a few threads. The blocking calls run the
// same coroutines on that pool and wait for them; call them only from threads outside the network
// pool (a thread of the pool waiting on its own pool may wait for ever).
//
// One reader and one writer may work at once: a single read (AsyncReadMessage, or ReadMessage,
// whose blocking callers take turns) at a time, while writes (the reader's automatic pongs and
// close replies included) take turns among themselves without holding a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/concurrency/awaitable.h"
#include "platform/error.h"
#include "platform/http/handler.h"

namespace platform::websocket {

enum class MessageType { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// Close codes used by this system and its peers.
inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatusReceived = 1005;
inline constexpr int kCloseAbnormalClosure = 1006;
inline constexpr int kCloseInvalidFramePayloadData = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalServerErr = 1011;

// "websocket: close 1000 (normal): bye", as gorilla/websocket words a close.
std::string CloseErrorText(int code, std::string_view reason);

class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();  // closes the socket without a close frame
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole message. After the peer's close frame (answered automatically) it fails
  // with CloseErrorText(code, reason) and CloseStatus() tells the code; a message over the read
  // limit fails with "websocket: read limit exceeded" after sending close 1009.
  Result<Message> ReadMessage();
  Result<void> WriteMessage(MessageType type, std::string_view data);
  Result<void> WriteText(std::string_view data) { return WriteMessage(MessageType::kText, data); }
  Result<void> Ping(std::string_view payload = {});
  // Sends a close frame; a later ReadMessage returns once the peer answers it.
  Result<void> WriteClose(int code, std::string_view reason = {});

  // The event-driven forms of the four calls above, for coroutines. `data` (and `payload`,
  // `reason`) must stay alive until the call's task ends.
  concurrency::Task<Result<Message>> AsyncReadMessage();
  concurrency::Task<Result<void>> AsyncWriteMessage(MessageType type, std::string_view data);
  concurrency::Task<Result<void>> AsyncWriteText(std::string_view data) {
    return AsyncWriteMessage(MessageType::kText, data);
  }
  concurrency::Task<Result<void>> AsyncPing(std::string_view payload = {});
  concurrency::Task<Result<void>> AsyncWriteClose(int code, std::string_view reason = {});
  // The connection's own strand on the network pool: coroutines that serve the connection save
  // a hand-over when they run there.
  concurrency::AnyExecutor Executor() const;

  // Shuts the socket down both ways without closing it, so that a read or write waiting on
  // another thread fails at once; the connection is of no further use. Any thread may call it.
  void Shutdown();

  // Largest message accepted, in bytes; 0 for no limit. The default is 32 MiB.
  void SetReadLimit(uint64_t limit);
  // Largest frame accepted, in bytes; 0 for no limit. The default is 16 MiB. A frame over it
  // fails the read with "websocket: frame too large" after sending close 1009.
  void SetFrameLimit(uint64_t limit);
  // Reads fail with a time-out error after this point; time_point::max() for none.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Time a read may wait for the next frame (restarted by each frame that arrives, pongs
  // included); 0 for none. Applies together with the read deadline.
  void SetReadTimeout(std::chrono::milliseconds timeout);
  // Time one write may wait for the socket to accept bytes; 0 for none.
  void SetWriteTimeout(std::chrono::milliseconds timeout);
  // Called (on the reading thread) with each pong's payload.
  void SetPongHandler(std::function<void(std::string_view)> handler);

  // The code and reason of the peer's close frame, once one arrived.
  std::optional<std::pair<int, std::string>> CloseStatus() const;
  const std::string& RemoteAddr() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The limits a new connection starts with; each can be changed on the connection later.
struct ConnLimits {
  uint64_t read_limit = 32 << 20;      // largest message; 0 for none
  uint64_t frame_limit = 16 << 20;     // largest frame; 0 for none
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
};

struct UpgradeOptions : ConnLimits {
  // Decides whether a request's Origin may open a websocket. When empty, a request with an Origin
  // header is accepted only if the origin's host equals the request's Host.
  std::function<bool(const http::Request&)> check_origin;
};

// Answers a websocket handshake on a server connection and takes the connection over, so the
// handler may return at once and serve the connection from coroutines; once it has returned, the
// HTTP server no longer ends the connection at its shutdown: the connection's owner must end its
// coroutines and close it when it stops. On failure an error answer (400, 403 or 426) has been
// written and the error is returned.
Result<std::unique_ptr<Conn>> Upgrade(http::Request& req, http::ResponseWriter& w,
                                      const UpgradeOptions& options = {});

struct DialOptions : ConnLimits {
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(45)};
  // Path of a local (unix-domain) socket to dial instead of the URL's host; empty for TCP.
  std::string unix_socket;
};

// Opens a websocket to a ws:// URL with the given extra request headers.
Result<std::unique_ptr<Conn>> Dial(std::string_view url, const http::Headers& header = {},
                                   const DialOptions& options = {});

namespace internal {
// Reads the server's answer to a client's opening handshake from the start of `in`: none while
// its header is incomplete (read more and call again with all of it), else the header's size
// once it accepts `key`. A refusal, a malformed answer or a header over 64 KiB is an error.
Result<std::optional<size_t>> ParseHandshakeAnswer(std::string_view in, std::string_view key);
// A connection over a socket whose handshake is done (the connection owns and closes `fd`);
// `client` tells which side this is. For the fuzz target and tests that speak raw frames.
std::unique_ptr<Conn> OverSocket(int fd, bool client, const ConnLimits& limits);
}  // namespace internal

}  // namespace platform::websocket
