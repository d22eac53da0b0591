#include "platform/http/loopback_guard.h"

#include <arpa/inet.h>

#include <string>

namespace platform::http {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool LoopbackName(std::string_view name) {
  const std::string h = Lower(name);
  if (h == "localhost") return true;
  in_addr a{};
  if (::inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

}  // namespace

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

bool OriginAllowed(std::string_view origin, bool present) {
  if (!present) return true;
  const size_t sep = origin.find(':');
  if (sep == std::string_view::npos) return true;  // "null" and other opaque origins
  const std::string scheme = Lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return true;
  std::string_view rest = origin.substr(sep + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // A user part ("http://127.0.0.1@evil.example") does not make a host loopback.
  if (authority.find('@') != std::string_view::npos) return false;
  return LoopbackHost(authority);
}

bool RequestAllowed(const Request& req) {
  if (!req.host.empty() && !LoopbackHost(req.host)) return false;
  const bool hasOrigin = req.header.Has("Origin");
  return OriginAllowed(req.header.Get("Origin"), hasOrigin);
}

Handler LoopbackOnly(Handler next) {
  return [next = std::move(next)](Request& req, ResponseWriter& w) {
    if (!RequestAllowed(req)) {
      w.Header().Set("Content-Type", "text/plain");
      (void)WriteWhole(w, 403, "403 forbidden\n");
      return;
    }
    next(req, w);
  };
}

}  // namespace platform::http
