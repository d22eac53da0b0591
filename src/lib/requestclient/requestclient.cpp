#include "lib/requestclient/requestclient.h"

namespace lib::requestclient {

platform::Error EmptyUrlErr() { return platform::Error("empty url"); }

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

platform::Result<Request> Client::BuildGet(const std::string& url) const {
  if (url.empty()) return std::unexpected(EmptyUrlErr());
  Request req;
  req.method = "GET";
  req.url = url;
  if (!options_.params.empty()) {
    std::string q;
    for (const auto& [k, v] : options_.params) {
      if (!q.empty()) q += '&';
      q += QueryEscape(k) + "=" + QueryEscape(v);
    }
    req.url += (url.find('?') == std::string::npos ? "?" : "&") + q;
  }
  req.headers = options_.headers;
  if (!options_.cookies.empty()) {
    std::string cookie;
    for (const auto& [k, v] : options_.cookies) {
      if (!cookie.empty()) cookie += "; ";
      cookie += k + "=" + v;
    }
    req.headers.emplace_back("Cookie", cookie);
  }
  req.proxy = proxy_;
  req.cert_file = cert_file_;
  req.key_file = key_file_;
  req.read_timeout = read_timeout_;
  return req;
}

platform::Result<Response> Client::Get(const std::string& url) const {
  auto req = BuildGet(url);
  if (!req) return std::unexpected(req.error());
  if (!transport_) return platform::Err("request client has no transport");
  auto resp = transport_(*req);
  if (!resp) return resp;
  if (resp->StatusCode == 0) resp->StatusCode = 200;
  return resp;
}

}  // namespace lib::requestclient
