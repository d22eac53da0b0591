#include "platform/http/url.h"

#include <cctype>
#include <charconv>
#include <optional>

namespace platform::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, 3));
        return Err("invalid URL escape \"" + bad + "\"");
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      // Reserved characters that keep their meaning inside one path segment stay as they are;
      // only "/", ";", "," and "?" (and everything outside the reserved set) are escaped there.
      out.push_back(c);
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  const auto* v = Find(key);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void Values::Set(std::string_view key, std::string_view value) {
  map_[std::string(key)] = {std::string(value)};
}

void Values::Add(std::string_view key, std::string_view value) {
  map_[std::string(key)].emplace_back(value);
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

Result<void> ParseQuery(std::string_view query, Values& out) {
  std::optional<Error> first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string())
                                                : QueryUnescape(pair.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = key ? value.error() : key.error();
      continue;
    }
    out.Add(*key, *value);
  }
  if (first) return std::unexpected(*first);
  return {};
}

std::string Url::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Url::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != DefaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

std::string Url::RequestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (!raw_query.empty()) t += "?" + raw_query;
  return t;
}

std::string Url::String() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += HostHeader() + RequestTarget();
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return Err("invalid URL: control character or blank in \"" + std::string(text) + "\"");
    }
  }
  Url u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return Err("invalid URL \"" + std::string(text) + "\": missing scheme");
  }
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Err("invalid URL \"" + std::string(text) + "\": bad scheme");
    }
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err("invalid URL: unclosed IPv6 literal");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err("invalid URL: junk after IPv6 literal");
      port_text = after.substr(1);
    }
  } else {
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      u.host = std::string(authority.substr(0, pc));
      port_text = authority.substr(pc + 1);
    } else {
      u.host = std::string(authority);
    }
  }
  if (u.host.empty()) return Err("invalid URL \"" + std::string(text) + "\": missing host");
  for (char& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return Err("invalid URL \"" + std::string(text) + "\": bad port");
    }
    u.port = static_cast<uint16_t>(value);
  } else {
    u.port = DefaultPort(u.scheme);
    if (u.port == 0) return Err("invalid URL \"" + std::string(text) + "\": no port");
  }
  size_t q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.raw_query = std::string(tail.substr(q + 1));
  if (u.path.empty()) u.path = "/";
  return u;
}

Result<Url> ResolveReference(const Url& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return ParseUrl(ref);
  if (ref.starts_with("//")) return ParseUrl(base.scheme + ":" + std::string(ref));
  Url u = base;
  u.fragment.clear();
  std::string_view r = ref;
  size_t hash = r.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(r.substr(hash + 1));
    r = r.substr(0, hash);
  }
  size_t q = r.find('?');
  std::string_view p = r.substr(0, q);
  std::string query = q == std::string_view::npos ? std::string() : std::string(r.substr(q + 1));
  if (p.empty()) {
    if (q != std::string_view::npos) u.raw_query = query;
    return u;
  }
  if (p.front() == '/') {
    u.path = std::string(p);
  } else {
    size_t slash = base.path.rfind('/');
    u.path = (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) +
             std::string(p);
  }
  u.raw_query = query;
  return u;
}

}  // namespace platform::http
