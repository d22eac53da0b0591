#include "platform/http/cors.h"

#include <algorithm>
#include <memory>

#include "platform/http/ascii.h"

namespace platform::http {
namespace {

struct Wildcard {
  std::string prefix;
  std::string suffix;
  bool Match(std::string_view origin) const {
    return origin.size() >= prefix.size() + suffix.size() && origin.starts_with(prefix) &&
           origin.ends_with(suffix);
  }
};

struct CorsState {
  bool all_origins = false;
  std::vector<std::string> origins;
  std::vector<Wildcard> wildcards;
  std::vector<std::string> methods;
  bool all_headers = false;
  std::vector<std::string> headers;
  std::string exposed;
  bool credentials = false;
  int max_age = 0;
  Handler next;

  bool OriginAllowed(std::string_view origin) const {
    if (all_origins) return true;
    std::string o = AsciiLower(origin);
    if (std::find(origins.begin(), origins.end(), o) != origins.end()) return true;
    return std::any_of(wildcards.begin(), wildcards.end(),
                       [&](const Wildcard& w) { return w.Match(o); });
  }

  bool MethodAllowed(std::string_view method) const {
    std::string m = AsciiUpper(method);
    if (m == "OPTIONS") return true;
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  }

  bool HeadersAllowed(const std::vector<std::string>& requested) const {
    if (all_headers || requested.empty()) return true;
    return std::all_of(requested.begin(), requested.end(), [&](const std::string& h) {
      return std::find(headers.begin(), headers.end(), h) != headers.end();
    });
  }

  void Preflight(Request& req, ResponseWriter& w) const {
    Headers& h = w.Header();
    std::string origin = req.header.Get("Origin");
    h.Add("Vary", "Origin");
    h.Add("Vary", "Access-Control-Request-Method");
    h.Add("Vary", "Access-Control-Request-Headers");
    if (origin.empty() || !OriginAllowed(origin)) return;
    std::string method = req.header.Get("Access-Control-Request-Method");
    if (!MethodAllowed(method)) return;
    std::vector<std::string> requested;
    for (const auto& v : req.header.Values("Access-Control-Request-Headers")) {
      for (auto& name : SplitList(v)) requested.push_back(CanonicalKey(name));
    }
    if (!HeadersAllowed(requested)) return;
    h.Set("Access-Control-Allow-Origin", all_origins ? std::string("*") : origin);
    h.Set("Access-Control-Allow-Methods", AsciiUpper(method));
    if (!requested.empty()) {
      std::string joined;
      for (const auto& name : requested) joined += (joined.empty() ? "" : ", ") + name;
      h.Set("Access-Control-Allow-Headers", joined);
    }
    if (credentials) h.Set("Access-Control-Allow-Credentials", "true");
    if (max_age > 0) h.Set("Access-Control-Max-Age", std::to_string(max_age));
  }

  void Actual(Request& req, ResponseWriter& w) const {
    Headers& h = w.Header();
    std::string origin = req.header.Get("Origin");
    h.Add("Vary", "Origin");
    if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(req.method)) return;
    h.Set("Access-Control-Allow-Origin", all_origins ? std::string("*") : origin);
    if (!exposed.empty()) h.Set("Access-Control-Expose-Headers", exposed);
    if (credentials) h.Set("Access-Control-Allow-Credentials", "true");
  }
};

}  // namespace

Handler Cors(const CorsOptions& options, Handler next) {
  auto s = std::make_shared<CorsState>();
  s->all_origins = options.allowed_origins.empty();
  for (const auto& o : options.allowed_origins) {
    std::string lower = AsciiLower(o);
    if (lower == "*") {
      s->all_origins = true;
      break;
    }
    size_t star = lower.find('*');
    if (star != std::string::npos) {
      s->wildcards.push_back({lower.substr(0, star), lower.substr(star + 1)});
    } else {
      s->origins.push_back(lower);
    }
  }
  if (options.allowed_methods.empty()) {
    s->methods = {"GET", "POST", "HEAD"};
  } else {
    for (const auto& m : options.allowed_methods) s->methods.push_back(AsciiUpper(m));
  }
  s->headers.push_back("Origin");
  for (const auto& h : options.allowed_headers) {
    if (h == "*") {
      s->all_headers = true;
      break;
    }
    s->headers.push_back(CanonicalKey(h));
  }
  for (const auto& e : options.exposed_headers) {
    s->exposed += (s->exposed.empty() ? "" : ", ") + CanonicalKey(e);
  }
  s->credentials = options.allow_credentials;
  s->max_age = options.max_age;
  s->next = std::move(next);
  return [s](Request& req, ResponseWriter& w) {
    if (req.method == "OPTIONS" && !req.header.Get("Access-Control-Request-Method").empty()) {
      s->Preflight(req, w);
      w.WriteHeader(200);
      return;
    }
    s->Actual(req, w);
    s->next(req, w);
  };
}

}  // namespace platform::http
