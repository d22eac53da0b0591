// Cross-origin request handling in front of a handler.
//
// A preflight request (OPTIONS with a non-empty Access-Control-Request-Method) is answered here
// with 200 and no body and never reaches the wrapped handler; it grants the requested method and
// headers only when the origin, the method and every requested header are allowed. Every other
// request gets "Vary: Origin", the allow-origin (and credentials) headers when its origin and
// method are allowed, and is always passed on: this layer never refuses a request.
//
// Origins compare in lower case; "*" allows every origin, an entry with one '*' is a pattern
// (prefix*suffix), and an empty list allows every origin. An empty method list means GET, POST
// and HEAD. Header names compare in canonical form; "Origin" is always allowed, and "*" allows
// every header. The options are copied when the handler is built.
#pragma once

#include <string>
#include <vector>

#include "platform/http/handler.h"

namespace platform::http {

struct CorsOptions {
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_methods;
  std::vector<std::string> allowed_headers = {"Origin", "Accept", "Content-Type",
                                              "X-Requested-With"};
  std::vector<std::string> exposed_headers;
  bool allow_credentials = false;
  // Seconds a preflight answer may be cached; 0 sends no Access-Control-Max-Age.
  int max_age = 0;
};

// Wraps `next` in cross-origin handling.
Handler Cors(const CorsOptions& options, Handler next);

}  // namespace platform::http
