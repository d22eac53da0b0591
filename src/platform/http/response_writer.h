// What a handler writes its answer through. Headers may be changed until the first Write or
// WriteHeader; after that they are on the wire. A response without a Content-Length header is
// sent with a Content-Length when the handler's whole output fits the writer's buffer, and
// chunked otherwise; trailers need the chunked form and are sent after the last chunk.
// A ResponseWriter belongs to the thread that runs the handler.
#pragma once

#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/http/headers.h"

namespace platform::http {

// A connection taken over from the HTTP server (for a protocol upgrade such as websocket): the
// socket and the bytes already read past the request. Closing it is the new owner's job; the
// server only shuts it down at Shutdown().
struct HijackedConn {
  virtual ~HijackedConn() = default;
  // The socket's file descriptor; owned by this object.
  virtual int Fd() const = 0;
  // Bytes received after the request head that nobody has consumed yet.
  virtual std::string TakeBuffered() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers. Changes after the head was sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the head with `status`. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending the head with status 200 first if needed. Fails when the
  // connection broke or the bytes exceed a declared Content-Length.
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends everything buffered so far (the head and the body bytes), switching to chunked
  // transfer when no Content-Length was declared.
  virtual Result<void> Flush() = 0;
  // Sets a trailer field, sent after the body. Names set before the head goes out are announced
  // in the "Trailer" header.
  virtual void SetTrailer(std::string_view name, std::string_view value) = 0;
  // Whether the head has been sent.
  virtual bool HeaderWritten() const = 0;
  // The status sent, or 0 before the head.
  virtual int Status() const = 0;
  // Takes the connection over. Fails once anything has been written, or when the writer does
  // not sit on a socket.
  virtual Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
};

// Writes a whole answer that is known in full: the head with `status` and a Content-Length,
// then the body, so the answer leaves in one piece however long it is (a body past the writer's
// buffer would otherwise go out chunked, its last chunk in a second write). A Content-Length the
// handler set already is kept.
Result<void> WriteWhole(ResponseWriter& w, int status, std::string_view body);

// Writes a plain-text error reply: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the text followed by a line break, as Go's http.Error.
void WriteError(ResponseWriter& w, std::string_view text, int status);

}  // namespace platform::http
