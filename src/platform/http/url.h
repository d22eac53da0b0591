// URL texts: percent-encoding, query values and the parts of an absolute URL.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::http {

// Query values: each key maps to its values in the order they appeared.
class Values {
 public:
  // The first value of `key`, or an empty text.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Empty() const { return map_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return map_; }
  // "a=1&b=2" with keys sorted and every key and value query-escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Decodes "%XX" escapes and, in query mode, '+' as a blank. A '%' not followed by two
// hexadecimal digits is an error.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Escapes for a query component: letters, digits and "-_.~" stay, a blank becomes '+'.
std::string QueryEscape(std::string_view s);
// Escapes for a path segment: as QueryEscape but a blank becomes "%20".
std::string PathEscape(std::string_view s);

// Parses "a=1&b=2&a=3" into `out`. Pairs are separated by '&'; a pair without '=' has an empty
// value. Every well-formed pair is kept; the first malformed one is reported after the whole
// text has been read, as Go's url.ParseQuery does.
Result<void> ParseQuery(std::string_view query, Values& out);

struct Url {
  std::string scheme;  // lower case: "http", "https", "ws", "wss"
  std::string userinfo;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 0;  // the explicit port, or the scheme's default
  std::string path;  // raw (still escaped) path, "/" when empty
  std::string raw_query;
  std::string fragment;

  // "host:port" with brackets around an IPv6 literal.
  std::string HostPort() const;
  // The text of the Host header: the host, with ":port" unless it is the scheme's default.
  std::string HostHeader() const;
  // Path and query as sent in a request line ("/a/b?x=1").
  std::string RequestTarget() const;
  std::string String() const;
};

// Parses an absolute URL with a scheme and a host. Fails on a missing scheme or host, a port
// outside 1..65535, or control characters.
Result<Url> ParseUrl(std::string_view text);
// Resolves a redirect location (absolute, scheme-relative, absolute-path or relative) against
// `base`.
Result<Url> ResolveReference(const Url& base, std::string_view ref);

}  // namespace platform::http
