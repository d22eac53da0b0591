#include "framework/client/lcd/rest_server.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"
#include "platform/http/router.h"

namespace framework::client::lcd {
namespace {

// What the access log gets for requests served by a router that matches the path as sent, as
// the REST server's does: names and passwords never appear, whatever they hold.
TEST(RoutePatternTest, VariablesNeverReachTheLog) {
  platform::http::Router mux;
  mux.UseEncodedPath();
  std::string logged;
  auto record = [&](platform::http::Request& r, platform::http::ResponseWriter&) { logged = RoutePattern(r, 200); };
  mux.HandleFunc("/wallet/{name}/{password}", record);
  mux.HandleFunc("/node_info", record);

  struct Case {
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"/wallet/alice/secret", "/wallet/{name}/{password}"},
      {"/wallet/alice/se%2Fcret", "/wallet/{name}/{password}"},
      {"/wallet/alice/%2F", "/wallet/{name}/{password}"},
      {"/wallet/al%20ice/a%3Fb%23c%25", "/wallet/{name}/{password}"},
      {"/wallet/wallet/wallet", "/{name}/{name}/{name}"},  // a literal equal to a value is hidden too
      {"/node_info", "/node_info"},
  };
  for (const auto& c : cases) {
    logged.clear();
    platform::http::Request req;
    req.method = "GET";
    ASSERT_TRUE(req.SetTarget(c.target).has_value()) << c.target;
    platform::http::ResponseRecorder w;
    mux.ServeHTTP(req, w);
    EXPECT_EQ(logged, c.want) << c.target;
  }

  // Unmatched paths keep none of their segments.
  platform::http::Request miss;
  miss.method = "GET";
  ASSERT_TRUE(miss.SetTarget("/nosuch/alice/se%2Fcret").has_value());
  EXPECT_EQ(RoutePattern(miss, 404), "/...");
}

}  // namespace
}  // namespace framework::client::lcd
