// The base application's two routers: message routes to handlers and query routes to queriers.
// Routes are made only of ASCII letters and digits and are registered once; registration
// happens while the application is built, lookups while it runs, both on the application's
// thread (the application lock).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "framework/types/tx_msg.h"

namespace framework::baseapp {

class Router final : public types::Router {
 public:
  // Raises "route expressions can only contain alphanumeric characters" for a route with any
  // other character (or none), and "route <route> has already been initialized" for a route
  // registered before.
  Router& AddRoute(const std::string& path, types::Handler h) override;
  types::Handler Route(const types::Context& ctx, const std::string& path) const override;

 private:
  std::map<std::string, types::Handler> routes_;
};

class QueryRouter final : public types::QueryRouter {
 public:
  // The same checks and texts as Router::AddRoute.
  QueryRouter& AddRoute(const std::string& path, types::Querier q) override;
  types::Querier Route(const std::string& path) const override;

 private:
  std::map<std::string, types::Querier> routes_;
};

std::unique_ptr<Router> NewRouter();
std::unique_ptr<QueryRouter> NewQueryRouter();

}  // namespace framework::baseapp
