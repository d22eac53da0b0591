// The answer to a request a Server serves, written straight to the connection's socket. A small
// answer is held back until the handler returns or it grows past a few KiB, so that it goes out
// in one write with its Content-Length; a longer one is sent chunked (HTTP/1.1) or ends with the
// connection (HTTP/1.0). Every write waits for progress at most the server's write time-out.
// Used by the thread serving the request only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/file_body.h"
#include "platform/http/headers.h"
#include "platform/http/internal/conn_body_reader.h"
#include "platform/http/internal/server_impl.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"

namespace platform::http::internal {

class ConnResponseWriter final : public ResponseWriter, public FileBodyWriter {
 public:
  ConnResponseWriter(std::shared_ptr<Conn> conn, const ServerOptions& opt, bool head_request,
                     bool http10, bool keep_alive, const std::atomic<bool>& closing,
                     std::string& in, size_t& in_pos, ConnHome& home, const ConnBodyReader* body = nullptr)
      : conn_(std::move(conn)), opt_(opt), head_request_(head_request), http10_(http10),
        keep_alive_(keep_alive), closing_(closing), in_(in), in_pos_(in_pos), home_(home), body_(body) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;

  // The file's bytes go from the page cache to the socket (sendfile), in a chunk of their own
  // when the body is chunked, with the head sent first if it has not gone out. A body small
  // enough to be held back for one write with its length, one whose type is still to be sniffed
  // from its first bytes, and a HEAD request's take Write's way.
  Result<void> WriteFile(int fd, int64_t offset, size_t n) override;

  Result<void> Flush() override;
  void SetTrailer(std::string_view name, std::string_view value) override;
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  // Gives the connection to the handler (see server_upgrade.cpp).
  Result<std::unique_ptr<HijackedConn>> Hijack() override;

  // Completes the response after the handler returned. Returns false when the connection
  // cannot carry another request.
  bool Finish();

  bool Hijacked() const { return hijacked_; }
  bool Started() const { return status_ != 0; }

 private:
  int Fd() const { return conn_->fd; }

  // Sends the head, the buffered body and then `tail` (body bytes not buffered).
  Result<void> SendHeadAndPending(bool final, std::string_view tail = {});
  static std::string FrameChunk(std::string_view data);
  Result<void> SendBody(std::string_view data);

  std::shared_ptr<Conn> conn_;
  const ServerOptions& opt_;
  const bool head_request_;
  const bool http10_;
  bool keep_alive_;
  const std::atomic<bool>& closing_;
  std::string& in_;
  size_t& in_pos_;
  ConnHome& home_;
  const ConnBodyReader* body_;  // the request's body, to know whether "100 Continue" is owed
  Headers header_;
  Headers sent_header_;
  Headers trailers_;
  std::string pending_;
  std::string_view sniff_;
  int status_ = 0;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool broken_ = false;
  bool close_after_ = false;
};

// Answers `status` with its text as a plain body and "Connection: close".
void SendPlainError(int fd, int status, std::chrono::milliseconds timeout);

}  // namespace platform::http::internal
