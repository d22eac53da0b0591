// The client's REST client of the chain REST server.
//
// Every chain call is one HTTP exchange with the REST server at the bridge's base address. A
// call names its route by a pattern such as "createAccount/{name}/{password}"; the values fill
// the "{...}" places in order, each percent-encoded as one path segment, so a password holding
// "/", "?", "#", "%" or a blank arrives whole. Logs name the pattern only, never a path that
// holds a value, so passwords, passphrases, mnemonics and keys never reach a log line or an
// error text.
//
// Two failure schemes decide what a failed exchange becomes:
//   - `HttpCall`: JSON headers and Log "true", the bridge's time-out (30 s by default), no
//     keep-alive; a send or read failure is `IoReaderErr` (logged), a status other than 200 the
//     error of `ParseErr`, and a 200 body that does not decode `CallChainErr` (logged).
//   - direct: a request that cannot be sent is `CallChainErr`, a body that cannot be read
//     `IoReaderErr`, another status `ParseErr`, a 200 body that does not decode
//     `JsonUnmarshalErr`.
// Replies are bounded by `max_body_bytes`; a longer one is a read failure.
//
// A Bridge is immutable after construction and may be used from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/util/plog/plog.h"
#include "platform/error.h"

namespace platform::http {
class Client;
}

namespace client::chain {

// Where the REST server is and how long a call may take.
struct BridgeOptions {
  // "host:port" or "http://host:port" of the chain REST server.
  std::string base = "127.0.0.1:1317";
  // Limit of one exchange of either scheme, from connecting to the last body byte.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Largest reply body read.
  uint64_t max_body_bytes = 64ull << 20;
  // Kept-alive connections of the direct scheme kept open for the next call. The local API's
  // handlers, the task engine and the workers call at once, dozens at a time: with fewer idle
  // connections than calls in flight, every call beyond them opens and closes a connection of
  // its own (and the REST server starts and ends a thread for it).
  size_t max_idle_connections = 128;
  // Receives the bridge's error lines; standard error when null.
  std::shared_ptr<const util::plog::Logger> logger;
};

// A route: its pattern (what logs show) and the values of its "{...}" places, in order.
struct Route {
  std::string method = "GET";
  std::string pattern;
  std::vector<std::string> values;
  // Bytes sent as the body ("" for none).
  std::string body;
  // Time-out of this call when non-zero (otherwise the bridge's).
  std::chrono::milliseconds timeout{0};
};

// An HTTP answer whose body was read whole.
struct Reply {
  int status = 0;
  std::string body;
};

// Which step of an exchange failed.
enum class Stage { kSend, kRead };

// A failed exchange: its step and the transport's error (which never holds the path).
struct Failure {
  Stage stage = Stage::kSend;
  platform::Error error{""};
};

// The error of a non-200 reply: "请求失败" for an empty body; the body text itself when it is
// not a JSON record {"error": text}; otherwise the error text, or the "message" of that text
// when it is itself a JSON record with one, translated by `TransError`.
platform::Error ParseErr(std::string_view body);

// The `data` member of the chain's reply envelope: standard Base64 of a JSON text. Answers the
// JSON text; bad Base64 or a text that is not JSON is `JsonUnmarshalErr`.
platform::Result<std::string> UnmarshalData(std::string_view data);

class Bridge {
 public:
  explicit Bridge(BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "http://host:port" without a trailing "/".
  const std::string& BaseUrl() const { return base_url_; }
  // The full URL of a route: the base, one "/", the pattern without its leading "/" and with
  // each "{...}" replaced by the next value, percent-encoded as one segment.
  std::string Url(const Route& route) const;

  // One exchange without any scheme applied.
  std::expected<Reply, Failure> Exchange(const Route& route, bool http_call_headers) const;

  // The `HttpCall` scheme up to decoding: the body of a 200 reply, or the scheme's error.
  platform::Result<std::string> HttpCall(const Route& route) const;
  // The direct scheme up to decoding, with the JSON content type on requests that have a body.
  platform::Result<std::string> Direct(const Route& route) const;
  // The direct scheme's send and read failures only; the reply of any status is returned.
  platform::Result<Reply> DirectReply(const Route& route) const;

  // The error of a 200 body that did not decode, for each scheme (`CallChainErr` logged, and
  // `JsonUnmarshalErr`), naming the route in the log line.
  platform::Error HttpDecodeErr(const Route& route, const platform::Error& why) const;
  platform::Error DirectDecodeErr(const Route& route, const platform::Error& why) const;

  const util::plog::Logger& Log() const { return *logger_; }

 private:
  BridgeOptions options_;
  std::string base_url_;
  std::shared_ptr<const util::plog::Logger> logger_;
  std::unique_ptr<platform::http::Client> http_;    // HttpCall: no keep-alive
  std::unique_ptr<platform::http::Client> direct_;  // direct: connections reused
};

}  // namespace client::chain
