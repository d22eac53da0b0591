// An HTTP request as a handler sees it: request line, headers, a body stream, and the form
// values that Go's FormValue would see (query values and URL-encoded or multipart bodies).
// A Request belongs to the thread that runs its handler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/concurrency/context.h"
#include "platform/error.h"
#include "platform/http/body_reader.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/http/url.h"

namespace platform::http {

// Memory budget of FormValue's implicit multipart parse, as in Go.
inline constexpr int64_t kDefaultMaxMemory = 32 << 20;
// Largest URL-encoded body that ParseForm reads.
inline constexpr size_t kMaxFormBodyBytes = 10 << 20;

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  std::string method;       // "GET", upper case as sent
  std::string target;       // the request-target as sent ("/a%20b?x=1")
  std::string path;         // decoded path ("/a b")
  std::string raw_path;     // path as sent, before decoding ("/a%20b")
  std::string raw_query;    // text after '?', without it
  std::string proto = "HTTP/1.1";
  std::string host;         // the Host header
  std::string remote_addr;  // "ip:port" of the peer
  Headers header;
  Headers trailer;           // trailer fields of a chunked request, once the body is read
  int64_t content_length = -1;  // -1 when unknown (chunked or none given)

  // Sets the request line fields from a request-target. Fails on a malformed target.
  Result<void> SetTarget(std::string_view target);

  // The body stream; never null (an empty body reads as 0 bytes).
  BodyReader& Body();
  // Gives the request a body it owns (used by tests and by the server).
  void SetBody(std::unique_ptr<BodyReader> body);
  // Takes the body stream away, for a middleware that wraps it and sets it back with SetBody.
  std::unique_ptr<BodyReader> TakeBody();
  // Reads the rest of the body (at most `limit` bytes).
  Result<std::string> ReadBody(size_t limit = SIZE_MAX) { return Body().ReadAll(limit); }

  // The query values, parsed once; malformed pairs are skipped.
  const Values& Query();

  // Parses the query and, for POST, PUT and PATCH with an
  // "application/x-www-form-urlencoded" body, the body (at most kMaxFormBodyBytes). Body
  // values come first in Form(). Runs once; later calls return the first result.
  Result<void> ParseForm();
  // Also reads a "multipart/form-data" body (see ReadMultipartForm); values join Form() and
  // PostForm(), files go to MultipartFormData().
  Result<void> ParseMultipartForm(int64_t max_memory);

  // The first value for `key` in the body then the query, parsing as needed and ignoring
  // parse errors, as Go's FormValue does.
  std::string FormValue(std::string_view key);
  // The first value for `key` in the body only.
  std::string PostFormValue(std::string_view key);
  const Values& Form() const { return form_; }
  const Values& PostForm() const { return post_form_; }
  // The parsed multipart form, or null.
  MultipartForm* MultipartFormData() { return multipart_.get(); }
  // The first file of field `key`, parsing the multipart body as needed.
  Result<const FileHeader*> FormFile(std::string_view key);

  // The request's context. On a server it is cancelled when the client's connection closes
  // (or half-closes) and when the handler returns; otherwise it is Background unless set.
  const concurrency::Context& Context() const { return ctx_; }
  void SetContext(concurrency::Context ctx) { ctx_ = std::move(ctx); }

  // Path variables set by the router.
  const std::map<std::string, std::string, std::less<>>& Vars() const { return vars_; }
  std::map<std::string, std::string, std::less<>>& MutableVars() { return vars_; }

 private:
  std::unique_ptr<BodyReader> body_;
  bool query_parsed_ = false;
  Values query_;
  bool form_parsed_ = false;
  std::optional<Error> form_error_;
  Values form_;
  Values post_form_;
  bool multipart_parsed_ = false;
  std::optional<Error> multipart_error_;
  std::unique_ptr<MultipartForm> multipart_;
  std::map<std::string, std::string, std::less<>> vars_;
  concurrency::Context ctx_;
};

// Path variables of a routed request, as gorilla/mux's Vars gives them.
inline const std::map<std::string, std::string, std::less<>>& Vars(const Request& r) {
  return r.Vars();
}

}  // namespace platform::http
