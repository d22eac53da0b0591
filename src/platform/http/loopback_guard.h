// Who may drive a server that holds the wallet: only the machine itself, and no web page that a
// browser on it shows. The local API (with its push channel), its diagnostics server and the
// chain REST server put these checks before any route.
//
// A request whose Host is not "localhost", an address of 127.0.0.0/8 or "[::1]" (any port, any
// case) is refused, so a foreign name that resolves to 127.0.0.1 (DNS rebinding) gets nothing;
// a request without Host passes. A request whose Origin has the scheme http or https and a host
// that is not loopback is refused too. A browser sends "Origin: null" for every form and fetch
// of a sandboxed frame, so "null" is refused unless the front-end's origins name it; file://,
// other non-web schemes (a desktop front-end's own) and loopback http(s) origins pass, except
// those on the ports `FrontendOrigins::WithForeignPagePorts` names, which are refused. An absent
// Origin passes `LoopbackOnly`: a page's image or top-level load sends none, which is why the
// routes that change state add `ScriptedOrSameSiteOnly`, and why a server that only this
// program's own processes call uses `ProgramCallersOnly` instead.
// Refusals are 403, text/plain, "403 forbidden\n".
//
// Pure functions and immutable values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// The origins of the front-end that drives the local API: the setting `[api] frontend_origins`.
// An entry is an origin as a browser writes it: "null", "file://", "app://front" (matched
// whole), or "http(s)://host[:port]", where an entry without a port stands for every port of
// that host. Scheme and host compare without letter case.
class FrontendOrigins {
 public:
  // file:// and the loopback http(s) origins (localhost, 127.0.0.1, [::1]) on any port.
  FrontendOrigins();
  // Checks every entry; an empty list is allowed (then only the guard's own passes remain and
  // the push channel answers no cross-origin request).
  static Result<FrontendOrigins> Parse(const std::vector<std::string>& entries);

  // The same list, with the loopback ports of this program's own servers that show others'
  // content (the IPFS gateway serves any CID's page as text/html, the IPFS API answers it too):
  // a page of such a port, on any loopback name, is never the front-end, whatever the entries.
  FrontendOrigins WithForeignPagePorts(std::vector<uint16_t> ports) const;

  // True when `origin` (an Origin header's value) is one of the entries.
  bool Names(std::string_view origin) const;
  // True when `origin` is an http(s) origin of a loopback host on one of those ports (an
  // origin without a port being on 80 or 443).
  bool ForeignPage(std::string_view origin) const;
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;  // as given, lower-cased
  std::vector<uint16_t> foreign_ports_;
};

// True for a Host header value (with or without a port) naming this machine's loopback.
bool LoopbackHost(std::string_view host);
// True for an Origin header value that may drive the API (see above); `origin` is the header's
// value, absent being the empty text.
bool OriginAllowed(std::string_view origin, bool present, const FrontendOrigins& frontend = {});
// True when the request passes the Host and the Origin checks.
bool RequestAllowed(const Request& req, const FrontendOrigins& frontend = {});

// True for what a page sends without script to another site: an image, a script, a style, a
// form or a link ("Sec-Fetch-Site" "cross-site" or "same-site" with a "Sec-Fetch-Mode" other than
// "cors"). A scripted cors request, same-origin requests, a typed address ("none") and clients
// that send no such headers are not.
bool PageRequestWithoutScript(const Request& req);
// True when the request carries what only a browser sends: an Origin, or a "Sec-Fetch-Site"
// other than "none" (a page's request rather than an address the user typed).
bool BrowserPageRequest(const Request& req);

// Wraps `next` so that requests refused by `RequestAllowed` are answered 403 before it runs.
Handler LoopbackOnly(Handler next, FrontendOrigins frontend = {});
// Wraps the handler of a route that changes state: `PageRequestWithoutScript` requests are
// answered 403 before it runs.
Handler ScriptedOrSameSiteOnly(Handler next);
// For a server whose only callers are this program's own processes (the chain bridge, the
// command line): a foreign Host and every `BrowserPageRequest` are answered 403 before `next`.
Handler ProgramCallersOnly(Handler next);

}  // namespace platform::http
