// The body of a request a Server serves, read out of the connection's buffer and socket through
// the request's parser: body bytes already buffered come first, then the socket, each wait
// bounded by the server's read time-out. Sends "100 Continue" before its first read from the
// socket when the client asked for it. Used by the thread serving the request only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http/body_reader.h"
#include "platform/http/headers.h"
#include "platform/http/internal/socket_io.h"
#include "platform/http/server.h"

namespace platform::http::internal {

template <bool kIsRequest>
class WireParser;

class ConnBodyReader final : public BodyReader {
 public:
  // `in` and `in_pos` are the connection's input buffer and how much of it is used; what the
  // body does not take stays there for the next request. The trailer of a chunked body is
  // stored in `trailer` once the body has been read to its end.
  ConnBodyReader(WireParser<true>& parser, std::string& in, size_t& in_pos, int fd,
                 const ServerOptions& opt, bool expect_continue, Headers& trailer)
      : parser_(parser), in_(in), in_pos_(in_pos), fd_(fd), opt_(opt),
        expect_continue_(expect_continue), trailer_(trailer) {}

  Result<size_t> Read(char* buf, size_t n) override;

  bool TooLarge() const { return too_large_; }
  // True when the client waits for "100 Continue" that was never sent: it has not sent the body.
  bool ContinuePending() const { return expect_continue_; }
  bool Failed() const { return failed_.has_value(); }
  // Whether the connection ends after the answer: the body failed or went over the limit, or
  // more of it is left unread than the server reads past an answer (a chunked body's rest
  // counts as more). An answer that goes out while this holds says so.
  bool EndsConnection() const;

 private:
  Result<void> Step();

  WireParser<true>& parser_;
  std::string& in_;
  size_t& in_pos_;
  int fd_;
  const ServerOptions& opt_;
  bool expect_continue_;
  Headers& trailer_;
  size_t off_ = 0;
  bool too_large_ = false;
  std::optional<Error> failed_;
  bool deadline_set_ = false;
  Clock::time_point deadline_;
  size_t progress_ = 0;  // bytes received since deadline_ was set
};

}  // namespace platform::http::internal
