// A path-pattern request multiplexer in the manner of Go's http.ServeMux: a pattern that ends
// in "/" serves its whole subtree, any other pattern only its exact path, and the longest
// matching pattern wins. A path that is not clean is redirected (301) to its clean form; a
// subtree root asked without its trailing slash is redirected (301) to it; the query is kept.
// Unmatched paths get 404 "404 page not found". Any method reaches the handler.
//
// Register patterns before serving; matching is then read-only and safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::http {

class ServeMux {
 public:
  // Registers `handler` for `pattern` (which must begin with '/'). Registering a pattern twice
  // replaces the earlier handler.
  void Handle(std::string_view pattern, Handler handler);
  void HandleFunc(std::string_view pattern, Handler handler) { Handle(pattern, std::move(handler)); }

  void ServeHTTP(Request& req, ResponseWriter& w) const;
  // A handler that serves through this multiplexer; the multiplexer must outlive it.
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> subtree_;  // patterns ending in "/"
};

// Go's http.Redirect: Location (relative to the request path when `url` is relative), the
// status, and for GET and HEAD without a content type a short HTML body.
void Redirect(ResponseWriter& w, const Request& req, std::string_view url, int status);

}  // namespace platform::http
