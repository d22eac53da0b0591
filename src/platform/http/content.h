// Serving one piece of content over HTTP with conditional requests and byte ranges, as browsers
// and download tools expect: HEAD without a body, Content-Length, Last-Modified,
// If-Match / If-Unmodified-Since (412), If-None-Match / If-Modified-Since (304), If-Range, and
// Range (206 with one range, a "multipart/byteranges" reply for several, 416 for ranges that
// miss the content). The content is read through a seekable reader, only the bytes asked for.
// Functions are reentrant; a reader belongs to the one request that serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// A byte source that can be positioned. `Seek` takes whence 0 (from the start), 1 (from the
// current position) or 2 (from the end) and returns the new position; `Read` returns 0 at the
// end.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Sends up to `n` bytes from the current position through `w` without reading them into this
  // process, where the source can (its bytes lie in files: WriteFileTo in file_body.h), and moves
  // the position by the count sent. 0 when it cannot at this position (Read serves it); an error
  // when sending failed. By default 0.
  virtual Result<size_t> SendTo(ResponseWriter& w, size_t n) {
    (void)w;
    (void)n;
    return size_t{0};
  }
};

// One byte range: `length` bytes from `start`.
struct HttpRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const HttpRange&) const = default;
};

// "invalid range: failed to overlap": every range lies past the end of the content.
const Error& ErrNoOverlap();

// Parses a Range header value ("bytes=0-9,20-,-5") against content of `size` bytes. An empty
// header gives no ranges. Ranges that start past the end are dropped; when that leaves none the
// error is ErrNoOverlap. Anything malformed is "invalid range". Ends past the content are cut
// to it; a suffix range longer than the content covers all of it.
Result<std::vector<HttpRange>> ParseRange(std::string_view header, int64_t size);

// The HTTP date text of `t` ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// Serves `content` as the answer to `req`. The Content-Type already set on `w` is kept;
// otherwise it comes from the extension of `name`, else from sniffing the first 512 bytes
// (then the reader is sought back to the start). `modtime` (none for unknown) gives
// Last-Modified and answers If-Modified-Since, If-Unmodified-Since and If-Range; an Etag already
// set on `w` answers If-Match, If-None-Match and If-Range. The size is learnt by seeking to the
// end. A seek failure before the head is sent is answered 500 (416 when the start of the one
// range cannot be reached); a read failure after the head cuts the reply short, which the
// declared length tells the client.
void ServeContent(ResponseWriter& w, Request& req, std::string_view name,
                  std::optional<std::chrono::system_clock::time_point> modtime,
                  ReadSeeker& content);

}  // namespace platform::http
