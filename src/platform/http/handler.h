// The handler type shared by the server, the router and middleware.
#pragma once

#include <functional>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// Called once per request on a server thread. May block (streaming, websocket). A C++ exception
// that escapes it drops that request's connection without an answer; other connections go on.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// Wraps a handler into another one.
using Middleware = std::function<Handler(Handler)>;

}  // namespace platform::http
