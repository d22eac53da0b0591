// Who may drive a server that holds the wallet: only the machine itself. The local API (with its
// push channel), its diagnostics server and the chain REST server put this check before any
// route.
//
// A request whose Host is not "localhost", an address of 127.0.0.0/8 or "[::1]" (any port, any
// case) is refused, so a foreign name that resolves to 127.0.0.1 (DNS rebinding) gets nothing;
// a request without Host passes. A request whose Origin has the scheme http or https and a host
// that is not loopback is refused too, so no web page can drive the wallet; an absent Origin,
// "null", file:// and other non-web origins pass, which keeps the desktop front-end working.
// Refusals are 403, text/plain, "403 forbidden\n".
//
// Pure functions; any thread.
#pragma once

#include <string_view>

#include "platform/http/handler.h"

namespace platform::http {

// True for a Host header value (with or without a port) naming this machine's loopback.
bool LoopbackHost(std::string_view host);
// True for an Origin header value that may drive the API (see above); `origin` is the header's
// value, absent being the empty text.
bool OriginAllowed(std::string_view origin, bool present);
// True when the request passes both checks.
bool RequestAllowed(const Request& req);

// Wraps `next` so that refused requests are answered 403 before it runs.
Handler LoopbackOnly(Handler next);

}  // namespace platform::http
