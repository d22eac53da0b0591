#include "engine/rpc/jsonrpc/server/local_caller.h"

#include <gtest/gtest.h>

#include "engine/rpc/jsonrpc/client/result.h"
#include "engine/rpc/jsonrpc/testing/test_server.h"
#include "engine/rpc/jsonrpc/types/param.h"

namespace engine::rpc::jsonrpc::server {
namespace {

using testing::ResultEcho;
using types::Param;

// The in-process caller answers every call as the HTTP entrance does: the same results, and the
// same error texts for a route's error, an unknown or websocket-only method and bad params.
TEST(LocalCaller, AnswersAsTheHTTPEntrance) {
  testing::TestServer s;
  auto remote = client::JSONRPCClient::New("tcp://127.0.0.1:" + std::to_string(s.Port()));
  ASSERT_TRUE(remote);
  LocalCaller local(nullptr, s.Routes(), s.Codec());
  struct Case {
    const char* method;
    types::ParamMap params;
  };
  const Case cases[] = {
      {"echo",
       {{"value", Param(std::string("hi"))},
        {"height", Param(int64_t{42})},
        {"hash", Param(libs::bytes::HexBytes(platform::Bytes{0xAB}))}}},
      {"height", {}},
      {"height", {{"height", Param(int64_t{0})}}},
      {"fail", {}},
      {"nothing", {}},
      {"no_such_route", {}},
      {"ws_only", {{"value", Param(std::string("x"))}}},
      {"sum", {{"a", Param(std::string("not a number"))}}},
  };
  for (const auto& c : cases) {
    ResultEcho viaHTTP, viaLocal;
    auto h = (*remote)->Call(c.method, c.params, client::Into(viaHTTP));
    auto l = local.Call(c.method, c.params, client::Into(viaLocal));
    ASSERT_EQ(h.has_value(), l.has_value()) << c.method << ": " << (h ? l.error().Text() : h.error().Text());
    if (!h) {
      EXPECT_EQ(l.error().Text(), h.error().Text()) << c.method;
      continue;
    }
    EXPECT_EQ(viaLocal.Value, viaHTTP.Value) << c.method;
    EXPECT_EQ(viaLocal.Height, viaHTTP.Height) << c.method;
    EXPECT_EQ(viaLocal.Hash, viaHTTP.Hash) << c.method;
  }
  // A raising route raises through the caller, as it reaches the HTTP server's guard.
  EXPECT_THROW((void)local.Call("throws", {}, nullptr), platform::Panic);
}

}  // namespace
}  // namespace engine::rpc::jsonrpc::server
