#include "platform/http/loopback_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "platform/http/ascii.h"

namespace platform::http {

namespace {

bool IsDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool LoopbackName(std::string_view name) {
  const std::string h = AsciiLower(name);
  if (h == "localhost") return true;
  in_addr a{};
  if (::inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

// An http or https origin split into its parts: "http://127.0.0.1:3000" gives "http",
// "127.0.0.1" and "3000"; "https://[::1]" gives "https", "[::1]" and no port.
struct WebOrigin {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::string_view> port;
};

// nullopt for an origin that is not http(s), or one whose authority is malformed (a user part,
// a path, an empty host, a port that is not a number).
std::optional<WebOrigin> SplitWebOrigin(std::string_view origin) {
  const size_t sep = origin.find(':');
  if (sep == std::string_view::npos) return std::nullopt;
  WebOrigin o;
  o.scheme = origin.substr(0, sep);
  if (!EqualFold(o.scheme, "http") && !EqualFold(o.scheme, "https")) return std::nullopt;
  std::string_view rest = origin.substr(sep + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  size_t host_end;
  if (!rest.empty() && rest.front() == '[') {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = rest.find(':');
    if (host_end == std::string_view::npos) host_end = rest.size();
  }
  o.host = rest.substr(0, host_end);
  if (o.host.empty()) return std::nullopt;
  std::string_view tail = rest.substr(host_end);
  if (!tail.empty()) {
    if (tail.front() != ':' || !IsDigits(tail.substr(1))) return std::nullopt;
    o.port = tail.substr(1);
  }
  return o;
}

bool IsWebScheme(std::string_view origin) {
  const size_t sep = origin.find(':');
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  return EqualFold(scheme, "http") || EqualFold(scheme, "https");
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

void Refuse(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  (void)WriteWhole(w, 403, "403 forbidden\n");
}

}  // namespace

FrontendOrigins::FrontendOrigins()
    : entries_{"file://",        "http://localhost",  "http://127.0.0.1",  "http://[::1]",
               "https://localhost", "https://127.0.0.1", "https://[::1]"} {}

Result<FrontendOrigins> FrontendOrigins::Parse(const std::vector<std::string>& entries) {
  FrontendOrigins out;
  out.entries_.clear();
  for (const auto& raw : entries) {
    const std::string e = AsciiLower(raw);
    auto bad = [&](std::string_view why) {
      return Err("frontend origin \"" + raw + "\" " + std::string(why));
    };
    if (e == "null") {
      out.entries_.push_back(e);
      continue;
    }
    const size_t sep = e.find(':');
    if (sep == std::string::npos || !ValidScheme(std::string_view(e).substr(0, sep))) {
      return bad("is not an origin such as \"file://\" or \"http://127.0.0.1:3000\"");
    }
    if (IsWebScheme(e) && !SplitWebOrigin(e)) {
      return bad("must be scheme://host or scheme://host:port, without a path or a user part");
    }
    out.entries_.push_back(e);
  }
  return out;
}

FrontendOrigins FrontendOrigins::WithForeignPagePorts(std::vector<uint16_t> ports) const {
  FrontendOrigins out = *this;
  out.foreign_ports_ = std::move(ports);
  return out;
}

bool FrontendOrigins::ForeignPage(std::string_view origin) const {
  if (foreign_ports_.empty()) return false;
  const auto web = SplitWebOrigin(origin);
  if (!web || !LoopbackHost(web->host)) return false;
  uint32_t port = EqualFold(web->scheme, "https") ? 443 : 80;
  if (web->port) {
    port = 0;
    for (char c : *web->port) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return std::find(foreign_ports_.begin(), foreign_ports_.end(), port) != foreign_ports_.end();
}

bool FrontendOrigins::Names(std::string_view origin) const {
  if (ForeignPage(origin)) return false;
  const std::string o = AsciiLower(origin);
  if (std::find(entries_.begin(), entries_.end(), o) != entries_.end()) return true;
  const auto web = SplitWebOrigin(o);
  if (!web) return false;
  return std::any_of(entries_.begin(), entries_.end(), [&](const std::string& e) {
    const auto entry = SplitWebOrigin(e);
    return entry && !entry->port && entry->scheme == web->scheme && entry->host == web->host;
  });
}

bool LoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && (rest.size() == 1 || IsDigits(rest.substr(1))))) return false;
    const std::string inner(host.substr(1, close - 1));
    in6_addr a{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (!port.empty() && !IsDigits(port)) return false;
    host = host.substr(0, colon);
  }
  return LoopbackName(host);
}

bool OriginAllowed(std::string_view origin, bool present, const FrontendOrigins& frontend) {
  if (!present) return true;
  // A page the gateway serves is anyone's content under a loopback origin.
  if (frontend.ForeignPage(origin)) return false;
  // What the user named as the front-end's origins, "null" included, is theirs to open.
  if (frontend.Names(origin)) return true;
  // Every form and fetch of a sandboxed frame, on any page, says "null".
  if (EqualFold(origin, "null")) return false;
  // file://, a desktop front-end's own scheme and other origins no web page can have.
  if (!IsWebScheme(origin)) return true;
  const auto web = SplitWebOrigin(origin);
  // A malformed authority, or a user part ("http://127.0.0.1@evil.example"), is no loopback.
  return web && LoopbackHost(origin.substr(origin.find("//") + 2));
}

bool RequestAllowed(const Request& req, const FrontendOrigins& frontend) {
  if (!req.host.empty() && !LoopbackHost(req.host)) return false;
  const auto origin = req.header.Find("Origin");
  return OriginAllowed(origin.value_or(""), origin.has_value(), frontend);
}

bool PageRequestWithoutScript(const Request& req) {
  const std::string site = AsciiLower(req.header.Get("Sec-Fetch-Site"));
  if (site != "cross-site" && site != "same-site") return false;
  return AsciiLower(req.header.Get("Sec-Fetch-Mode")) != "cors";
}

bool BrowserPageRequest(const Request& req) {
  if (req.header.Has("Origin")) return true;
  const auto site = req.header.Find("Sec-Fetch-Site");
  return site && AsciiLower(*site) != "none";
}

Handler LoopbackOnly(Handler next, FrontendOrigins frontend) {
  return [next = std::move(next), frontend = std::move(frontend)](Request& req, ResponseWriter& w) {
    if (!RequestAllowed(req, frontend)) return Refuse(w);
    next(req, w);
  };
}

Handler ScriptedOrSameSiteOnly(Handler next) {
  return [next = std::move(next)](Request& req, ResponseWriter& w) {
    if (PageRequestWithoutScript(req)) return Refuse(w);
    next(req, w);
  };
}

Handler ProgramCallersOnly(Handler next) {
  return [next = std::move(next)](Request& req, ResponseWriter& w) {
    if ((!req.host.empty() && !LoopbackHost(req.host)) || BrowserPageRequest(req)) return Refuse(w);
    next(req, w);
  };
}

}  // namespace platform::http
