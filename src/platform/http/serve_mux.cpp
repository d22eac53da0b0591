#include "platform/http/serve_mux.h"

#include "platform/http/router.h"

namespace platform::http {
namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') return;
  if (pattern.back() == '/') {
    subtree_[std::string(pattern)] = std::move(handler);
  } else {
    exact_[std::string(pattern)] = std::move(handler);
  }
}

void ServeMux::ServeHTTP(Request& req, ResponseWriter& w) const {
  const std::string& path = req.path;
  auto with_query = [&](std::string p) {
    if (!req.raw_query.empty()) p += "?" + req.raw_query;
    return p;
  };
  if (req.method != "CONNECT") {
    std::string clean = CleanPath(path);
    if (!path.empty() && path.back() == '/' && clean != "/") clean += "/";
    if (clean != path) {
      Redirect(w, req, with_query(clean), 301);
      return;
    }
  }
  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second(req, w);
    return;
  }
  if (subtree_.contains(path + "/")) {
    Redirect(w, req, with_query(path + "/"), 301);
    return;
  }
  // The longest subtree pattern that prefixes the path.
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : subtree_) {
    if (pattern.size() > best_len && path.starts_with(pattern)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  if (best) {
    (*best)(req, w);
    return;
  }
  WriteError(w, "404 page not found", 404);
}

Handler ServeMux::AsHandler() const {
  return [this](Request& req, ResponseWriter& w) { ServeHTTP(req, w); };
}

void Redirect(ResponseWriter& w, const Request& req, std::string_view url, int status) {
  std::string location(url);
  if (location.find("://") == std::string::npos && !location.starts_with("/")) {
    // Relative to the request's folder.
    size_t slash = req.path.rfind('/');
    location = (slash == std::string::npos ? std::string("/") : req.path.substr(0, slash + 1)) + location;
  }
  w.Header().Set("Location", location);
  bool body = (req.method == "GET" || req.method == "HEAD") && !w.Header().Has("Content-Type");
  if (body) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (body && req.method == "GET") {
    (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace platform::http
