// A request router in the manner of gorilla/mux: routes are tried in registration order; a path
// template holds literal text and variables ("/txs/{hash}", "/blocks/{height:[0-9]+}"); a route
// may be limited to some methods; a path prefix may carry a sub-router whose templates continue
// the prefix. A request whose path matches some route but whose method matches none gets 405;
// one that matches no path 404 ("404 page not found"). A path that is not clean ("//a",
// "/a/../b") is redirected (301) to its clean form first. Variables reach the handler through
// `Vars(request)`.
//
// Build the router before serving; matching is then read-only and safe from any thread.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace re2 {
class RE2;
}

namespace platform::http {

class Router;

class Route {
 public:
  explicit Route(std::string prefix_template);
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // The whole path must match the template.
  Route& Path(std::string_view tmpl);
  // The path must begin with the template.
  Route& PathPrefix(std::string_view tmpl);
  // Only these methods (compared in upper case).
  Route& Methods(std::initializer_list<std::string_view> methods);
  Route& Methods(const std::vector<std::string>& methods);
  Route& Handler(http::Handler h);
  Route& HandlerFunc(http::Handler h) { return Handler(std::move(h)); }
  // A router for paths below this route's prefix; its templates are appended to the prefix.
  Router& Subrouter();

  // The template error, if the template was malformed; such a route never matches.
  const std::string& GetError() const { return error_; }

 private:
  friend class Router;
  // Outcome of matching one request: no match, path matched but not the method, or match.
  enum class Result { kNone, kMethodMismatch, kMatch };
  Result Match(const Request& req, std::string_view path,
               std::vector<std::pair<std::string, std::string>>& vars, http::Handler*& handler) const;
  void SetTemplate(std::string_view tmpl, bool prefix);

  std::string base_;  // template text inherited from a parent prefix
  std::string template_;
  std::unique_ptr<re2::RE2> regex_;
  std::vector<std::string> var_names_;
  std::vector<std::string> methods_;
  http::Handler handler_;
  std::unique_ptr<Router> sub_;
  std::string error_;
};

class Router {
 public:
  Router() = default;
  explicit Router(std::string prefix_template) : prefix_(std::move(prefix_template)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A new route, not yet bound to a path.
  Route& NewRoute();
  Route& Handle(std::string_view tmpl, http::Handler h);
  Route& HandleFunc(std::string_view tmpl, http::Handler h) { return Handle(tmpl, std::move(h)); }
  Route& PathPrefix(std::string_view tmpl);

  // Answers for unmatched requests; the defaults write 404 "404 page not found" and a bare 405.
  void SetNotFoundHandler(http::Handler h) { not_found_ = std::move(h); }
  void SetMethodNotAllowedHandler(http::Handler h) { method_not_allowed_ = std::move(h); }

  // Match templates against the path as sent ("/a%2Fb") instead of the decoded one ("/a/b"), so
  // an encoded "/" inside a value stays in that value; each variable is decoded after matching,
  // and handlers see the same decoded values as before. Set it on the top router before serving.
  Router& UseEncodedPath() {
    encoded_path_ = true;
    return *this;
  }

  void ServeHTTP(Request& req, ResponseWriter& w) const;
  // A handler that serves through this router; the router must outlive it.
  http::Handler AsHandler() const;

 private:
  friend class Route;
  // Tries the routes in order: kMatch fills `handler` and `vars`.
  Route::Result Match(const Request& req, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>& vars, http::Handler*& handler) const;

  std::string prefix_;
  std::deque<std::unique_ptr<Route>> routes_;
  http::Handler not_found_;
  http::Handler method_not_allowed_;
  bool encoded_path_ = false;
};

// Go's path.Clean: removes repeated slashes and "." and ".." elements.
std::string CleanPath(std::string_view p);

}  // namespace platform::http
