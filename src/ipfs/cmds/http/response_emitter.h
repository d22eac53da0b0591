// The HTTP response emitter: how a command run by the command server writes its results into
// the HTTP reply, and so the one place where the wire form of every reply is fixed.
//
// Every reply is one of three forms:
//   1. plain-text error (written by the server before a command runs): 400, 403 or 404,
//      "text/plain; charset=utf-8", the text and a line feed;
//   2. error reply (the command failed before anything was written): 400 for client errors,
//      500 otherwise, the Error record {"Message","Code","Type":"error"} in the request's
//      encoding (json when the framework has no encoder of that name);
//   3. value stream: 200, the values one after another (one JSON document a line in json), and
//      the trailer "X-Stream-Error" with the failure's text when the command failed after the
//      head went out.
// The head announces "Trailer: X-Stream-Error" always; "X-Stream-Output: 1" marks a byte
// stream, "X-Chunked-Output: 1" a stream of values (or no output), neither a single value.
//
// A command may emit and close from different threads: one lock serialises Emit, SetLength,
// the closes, Flush and every write to the reply.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"
#include "platform/http/body_reader.h"
#include "platform/http/response_writer.h"

namespace ipfs::cmds::http {

// A byte stream as an emitted value: copied through to the reply as it is read.
using ByteStream = std::shared_ptr<platform::http::BodyReader>;

// Set once the request body has been read to its end.
using BodyEOFSignal = std::shared_ptr<std::atomic<bool>>;

// "X-Stream-Output, X-Chunked-Output, X-Content-Length".
extern const char* const AllowedExposedHeaders;

// The media type of an encoding name ("json" -> "application/json"); empty when unknown.
std::string MimeTypeOf(std::string_view encoding);

class ResponseEmitter : public cmds::ResponseEmitter {
 public:
  Result<void> CloseWithError(std::optional<platform::Error> err) override;
  Result<void> Emit(Value v) override;
  void SetLength(uint64_t length) override;
  // Writes the head for "no output" if it has not gone out, then flushes the reply.
  void Flush();

 private:
  friend Result<std::unique_ptr<ResponseEmitter>> NewResponseEmitter(
      platform::http::ResponseWriter&, std::string, const Request&, BodyEOFSignal);
  class ReplyWriter;
  ResponseEmitter(platform::http::ResponseWriter& w, std::string method, const Request& req,
                  BodyEOFSignal body_eof);

 public:
  ~ResponseEmitter() override;

 private:
  void PreambleLocked(const Value& first);
  void SendErrLocked(const cmds::Error& err);
  Result<void> CloseWithErrorLocked(std::optional<platform::Error> err);
  Result<void> FlushCopyLocked(platform::http::BodyReader& r);

  platform::http::ResponseWriter& w_;
  std::unique_ptr<ReplyWriter> out_;
  std::unique_ptr<Encoder> enc_;
  EncodingType encType_;
  const Request& req_;
  std::mutex l_;
  BodyEOFSignal bodyEOF_;
  bool closed_ = false;  // guarded by l_
  bool head_ = false;    // guarded by l_
  std::string method_;
};

// The emitter for one request; fails with "invalid encoding: <name>" (client error) when the
// request's encoding has no encoder. `w` and `req` outlive the emitter.
Result<std::unique_ptr<ResponseEmitter>> NewResponseEmitter(platform::http::ResponseWriter& w,
                                                            std::string method,
                                                            const Request& req,
                                                            BodyEOFSignal body_eof = nullptr);

}  // namespace ipfs::cmds::http
