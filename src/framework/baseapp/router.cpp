#include "framework/baseapp/router.h"

#include <fmt/format.h>

namespace framework::baseapp {
namespace {

// "^[a-zA-Z0-9]+$" with the end anchored at the very end of the text (no trailing newline).
bool IsAlphaNumeric(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

template <class Map, class Fn>
void Register(Map& routes, const std::string& path, Fn fn) {
  if (!IsAlphaNumeric(path)) {
    throw platform::Panic("route expressions can only contain alphanumeric characters");
  }
  if (routes.count(path) != 0) {
    throw platform::Panic(fmt::format("route {} has already been initialized", path));
  }
  routes.emplace(path, std::move(fn));
}

}  // namespace

Router& Router::AddRoute(const std::string& path, types::Handler h) {
  Register(routes_, path, std::move(h));
  return *this;
}

types::Handler Router::Route(const types::Context&, const std::string& path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? types::Handler{} : it->second;
}

QueryRouter& QueryRouter::AddRoute(const std::string& path, types::Querier q) {
  Register(routes_, path, std::move(q));
  return *this;
}

types::Querier QueryRouter::Route(const std::string& path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? types::Querier{} : it->second;
}

std::unique_ptr<Router> NewRouter() { return std::make_unique<Router>(); }
std::unique_ptr<QueryRouter> NewQueryRouter() { return std::make_unique<QueryRouter>(); }

}  // namespace framework::baseapp
