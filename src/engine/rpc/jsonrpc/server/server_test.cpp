#include "engine/rpc/jsonrpc/server/server.h"

#include <gtest/gtest.h>

#include "engine/rpc/jsonrpc/server/args.h"
#include "engine/rpc/jsonrpc/testing/test_server.h"
#include "platform/http/client.h"
#include "platform/http/test_util.h"

namespace engine::rpc::jsonrpc::server {
namespace {

using testing::TestServer;
namespace http = platform::http;

http::ClientResponse Post(const TestServer& s, const std::string& body,
                          const std::string& path = "/") {
  http::Client c;
  auto r = c.Post(s.URL() + path, "application/json", body);
  if (!r) throw platform::ErrorPanic(r.error());
  return std::move(*r);
}

http::ClientResponse Get(const TestServer& s, const std::string& target) {
  http::Client c;
  auto r = c.Get(s.URL() + target);
  if (!r) throw platform::ErrorPanic(r.error());
  return std::move(*r);
}

TEST(JSONRPCServer, SingleAndBatchReplies) {
  TestServer s;
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"single", R"({"jsonrpc":"2.0","id":1,"method":"health"})",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {}\n}"},
      {"batch of one is one object", R"([{"jsonrpc":"2.0","id":"a","method":"health"}])",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": \"a\",\n  \"result\": {}\n}"},
      {"batch of two in order",
       R"([{"jsonrpc":"2.0","id":2,"method":"height","params":{"height":"4"}},)"
       R"({"jsonrpc":"2.0","id":1,"method":"health"}])",
       "[\n  {\n    \"jsonrpc\": \"2.0\",\n    \"id\": 2,\n    \"result\": {\n      \"value\": \"\",\n"
       "      \"height\": \"4\",\n      \"hash\": \"\",\n      \"raw\": null\n    }\n  },\n"
       "  {\n    \"jsonrpc\": \"2.0\",\n    \"id\": 1,\n    \"result\": {}\n  }\n]"},
      {"notifications only", R"([{"jsonrpc":"2.0","method":"health"}])", ""},
      {"empty batch", "[]", ""},
      {"null body", "null", ""},
      {"fractional id truncated", R"({"jsonrpc":"2.0","id":7.9,"method":"health"})",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 7,\n  \"result\": {}\n}"},
      {"null result", R"({"jsonrpc":"2.0","id":0,"method":"nothing"})",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 0\n}"},
  };
  for (const auto& c : cases) {
    auto r = Post(s, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_FALSE(r.header.Get("X-Server-Time").empty()) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << c.name;
    }
  }
  // A notification between two requests gets no reply.
  auto mixed = Post(s, R"([{"jsonrpc":"2.0","id":1,"method":"health"},{"jsonrpc":"2.0","method":"health"},)"
                       R"({"jsonrpc":"2.0","id":2,"method":"health"}])");
  auto list = platform::json::Parse(mixed.body);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->children.size(), 2u);
}

// The error replies of the JSON-RPC entrance: code, data and HTTP status.
TEST(JSONRPCServer, ErrorReplies) {
  TestServer s;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string id;  // "" for none
    int code;
    std::string data;
  };
  const Case cases[] = {
      {"bad JSON", "{\"jsonrpc\":", 200, "", -32700,
       "error unmarshalling request: unexpected end of JSON input"},
      {"bad id kind", R"({"id":true,"method":"health"})", 200, "", -32700,
       "error unmarshalling request: json-rpc ID (true) is of unknown type (bool)"},
      {"unknown method", R"({"id":3,"method":"nope"})", 200, "3", -32601, ""},
      {"websocket-only route", R"({"id":3,"method":"ws_only","params":["x"]})", 200, "3", -32601,
       ""},
      {"bare 64-bit number", R"({"id":4,"method":"height","params":{"height":5}})", 200, "4",
       -32602,
       "error converting json params to arguments: invalid character -- Amino:JSON "
       "int/int64/uint/uint64 expects quoted values for javascript numeric support, got: 5."},
      {"too many positional", R"({"id":4,"method":"height","params":["5","6"]})", 200, "4",
       -32602,
       "error converting json params to arguments: expected 1 parameters ([height]), got 2 "
       "([\"5\" \"6\"])"},
      {"params a string", R"({"id":4,"method":"height","params":"5"})", 200, "4", -32602,
       "error converting json params to arguments: unknown type for JSON params: json: cannot "
       "unmarshal string into Go value of type []json.RawMessage. Expected map or array"},
      {"wrong type", R"({"id":4,"method":"echo","params":{"value":12}})", 200, "4", -32602,
       "error converting json params to arguments: cannot decode JSON number into string"},
      {"bad base64", R"({"id":4,"method":"echo","params":{"raw":"!!"}})", 200, "4", -32602, ""},
      {"route error", R"({"id":5,"method":"height","params":{"height":"-1"}})", 200, "5", -32603,
       "height must be greater than 0"},
      {"route error by name", R"({"id":5,"method":"fail"})", 200, "5", -32603, "boom"},
      {"handler failure", R"({"id":6,"method":"throws"})", 500, "-1", -32603, "kaboom"},
      {"no params for a route with arguments", R"({"id":6,"method":"height"})", 500, "-1",
       -32603, "method height takes 1 arguments but the request has no params"},
  };
  for (const auto& c : cases) {
    auto r = Post(s, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    auto resp = types::UnmarshalRPCResponse(r.body);
    ASSERT_TRUE(resp) << c.name << ": " << r.body;
    ASSERT_TRUE(resp->Error) << c.name << ": " << r.body;
    EXPECT_EQ(resp->Error->Code, c.code) << c.name;
    EXPECT_EQ(resp->ID ? resp->ID->Text() : "", c.id) << c.name;
    if (!c.data.empty() || c.code == -32601) {
      EXPECT_EQ(resp->Error->Data, c.data) << c.name;
    }
  }
  // After all of that the server still answers.
  EXPECT_EQ(Post(s, R"({"id":1,"method":"health"})").status, 200);
}

// Named and positional params bind the same argument, from one declaration.
TEST(JSONRPCServer, ParamsByNameAndPosition) {
  TestServer s;
  const std::string byName =
      R"({"id":1,"method":"echo","params":{"value":"v","height":"5","hash":"000102","raw":"AQ==","other":1}})";
  const std::string byPos = R"({"id":1,"method":"echo","params":["v","5","000102","AQ=="]})";
  auto a = Post(s, byName);
  auto b = Post(s, byPos);
  EXPECT_EQ(a.body, b.body);
  auto resp = types::UnmarshalRPCResponse(a.body);
  ASSERT_TRUE(resp && !resp->Error) << a.body;
  EXPECT_EQ(resp->Result, "{\n    \"value\": \"v\",\n    \"height\": \"5\",\n    \"hash\": \"000102\",\n    \"raw\": \"AQ==\"\n  }");
  // Missing and null names keep their zero values (an absent optional height).
  auto z = types::UnmarshalRPCResponse(
      Post(s, R"({"id":1,"method":"echo","params":{"height":null}})").body);
  ASSERT_TRUE(z && !z->Error);
  EXPECT_NE(z->Result.find("\"height\": \"-7\""), std::string::npos) << z->Result;
  // Narrow integers are plain numbers.
  auto sum = types::UnmarshalRPCResponse(Post(s, R"({"id":1,"method":"sum","params":[2,3]})").body);
  ASSERT_TRUE(sum && !sum->Error);
  EXPECT_NE(sum->Result.find("\"sum\": 5"), std::string::npos);
}

TEST(JSONRPCServer, PathsAndRouteList) {
  TestServer s;
  auto list = Get(s, "/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "text/html");
  const std::string host = "127.0.0.1:" + std::to_string(s.Port());
  EXPECT_NE(list.body.find("<br>Available endpoints:<br><a href=\"//" + host + "/fail\">//" + host +
                           "/fail</a></br>"),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("<a href=\"//" + host + "/height?height=_\">"), std::string::npos);
  EXPECT_NE(list.body.find("<a href=\"//" + host + "/sum?a=_&b=_\">//" + host +
                           "/sum?a=_&b=_</a></br>"),
            std::string::npos)
      << list.body;
  EXPECT_TRUE(list.body.starts_with("<html><body>"));
  EXPECT_TRUE(list.body.ends_with("</body></html>"));

  auto missing = Get(s, "/no/such/path");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_FALSE(missing.header.Get("X-Server-Time").empty());
}

TEST(JSONRPCServer, RouteListEscapesTheHostHeader) {
  TestServer s;
  platform::http::testing::RawConn c(s.Port());
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\"><script>\r\nConnection: close\r\n\r\n"));
  const std::string reply = c.ReadAll();
  EXPECT_EQ(reply.find("<script>"), std::string::npos);
  EXPECT_NE(reply.find("//x&#34;&gt;&lt;script&gt;/health"), std::string::npos) << reply;
}

TEST(JSONRPCServer, URIForms) {
  TestServer s;
  struct Case {
    std::string target;
    std::string want;  // a fragment of the reply
  };
  const Case cases[] = {
      {"/health", "\"id\": -1,\n  \"result\": {}"},
      {"/height", "\"height\": \"10\""},
      {"/height?height=", "\"height\": \"10\""},
      {"/height?height=5", "\"height\": \"5\""},
      {"/height?height=%225%22", "\"height\": \"5\""},
      {"/height?height=0x10",
       "error converting http params to arguments: got a hex string arg, but expected 'int64'"},
      {"/height?height=%2B5", "\"code\": -32602"},
      {"/height?height=0", "height must be greater than 0"},
      {"/echo?hash=0x0A0B", "\"hash\": \"0A0B\""},
      {"/echo?hash=0X0a0b", "\"hash\": \"0A0B\""},
      {"/echo?hash=0xABC", "\"code\": -32602"},
      {"/echo?hash=0x", "\"hash\": \"\""},
      {"/echo?raw=%22abc%22", "\"raw\": \"YWJj\""},
      {"/echo?value=%22quoted%22", "\"value\": \"quoted\""},
      {"/echo?value=0x6869", "\"value\": \"hi\""},
      {"/echo?value=unquoted", "error converting http params to arguments"},
      {"/echo?Value=%22x%22", "\"value\": \"\""},
      {"/sum?a=2&b=-3", "\"sum\": -1"},
      {"/ws_only?value=%22x%22", "\"code\": -32601,\n    \"message\": \"Method not found\"\n  }"},
      {"/fail", "\"code\": -32603,\n    \"message\": \"Internal error\",\n    \"data\": \"boom\""},
  };
  for (const auto& c : cases) {
    auto r = Get(s, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_NE(r.body.find("\"id\": -1"), std::string::npos) << c.target << ": " << r.body;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.target << ": " << r.body;
  }
  // Form values of a POST body count when the query has none.
  http::Client client;
  auto form = client.Post(s.URL() + "/height", "application/x-www-form-urlencoded", "height=8");
  ASSERT_TRUE(form);
  EXPECT_NE(form->body.find("\"height\": \"8\""), std::string::npos) << form->body;
}

TEST(JSONRPCServer, BodyLimit) {
  const std::string req = R"({"id":1,"method":"health"})";
  struct Case {
    int64_t limit;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {static_cast<int64_t>(req.size()), req, true},
      {static_cast<int64_t>(req.size()), req + " ", false},
      {0, req, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.MaxBodyBytes = c.limit;
    TestServer s(testing::TestRoutes(), cfg);
    auto r = Post(s, c.body);
    EXPECT_EQ(r.status, 200);
    auto resp = types::UnmarshalRPCResponse(r.body);
    ASSERT_TRUE(resp) << r.body;
    if (c.ok) {
      EXPECT_FALSE(resp->Error) << r.body;
    } else {
      ASSERT_TRUE(resp->Error) << r.body;
      EXPECT_EQ(resp->Error->Code, -32600);
      EXPECT_EQ(resp->Error->Data, "error reading request body: http: request body too large");
      EXPECT_FALSE(resp->ID);
    }
  }
}

TEST(JSONRPCServer, OversizedDeclaredBodyIsRefusedBeforeContinue) {
  // A client that waits for "100 Continue" (as curl does for large bodies) gets the refusal
  // instead, and the connection ends after it; no byte of the body is needed.
  Config cfg;
  cfg.MaxBodyBytes = 1000;
  TestServer s(testing::TestRoutes(), cfg);
  http::testing::RawConn c(s.Port());
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 5000000\r\nExpect: 100-continue\r\n\r\n"));
  const std::string out = c.ReadUntil("\n}", 20000);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  const auto body = out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << out;
  auto resp = types::UnmarshalRPCResponse(out.substr(body + 4));
  ASSERT_TRUE(resp) << out;
  ASSERT_TRUE(resp->Error);
  EXPECT_EQ(resp->Error->Code, -32600);
  EXPECT_EQ(resp->Error->Data, "error reading request body: http: request body too large");
  EXPECT_TRUE(c.WaitClosed(20000));

  // A body within the limit still gets "100 Continue" and its answer.
  http::testing::RawConn ok(s.Port());
  const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"health"})";
  ASSERT_TRUE(ok.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(req.size()) +
                      "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(ok.ReadUntil("\r\n\r\n", 20000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(ok.Send(req));
  EXPECT_NE(ok.ReadUntil("\"result\": {}", 20000).find("\"result\": {}"), std::string::npos);
}

TEST(JSONRPCServer, IdleConnectionsEndAfterTheReadTimeout) {
  // Every connection slot is held by a socket that says nothing or waits after its reply: a
  // new client is served once the idle ones reach the read time-out, not the server's general
  // idle default of a minute.
  Config cfg;
  cfg.MaxOpenConnections = 4;
  cfg.ReadTimeout = std::chrono::milliseconds(1000);
  TestServer s(testing::TestRoutes(), cfg);
  std::vector<std::unique_ptr<http::testing::RawConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<http::testing::RawConn>(s.Port()));
    ASSERT_TRUE(idle.back()->Ok());
  }
  auto kept = std::make_unique<http::testing::RawConn>(s.Port());
  ASSERT_TRUE(kept->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(kept->ReadUntil("\n}", 20000).find("\"result\": {}"), std::string::npos);

  const auto start = std::chrono::steady_clock::now();
  http::testing::RawConn late(s.Port());
  ASSERT_TRUE(late.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Generous for a loaded machine, far below the minute the idle sockets used to keep.
  const std::string out = late.ReadUntil("\n}", 30000);
  EXPECT_NE(out.find("\"result\": {}"), std::string::npos)
      << "no answer after " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
      << " s: " << out;
  // The kept-alive socket and the silent ones were closed by the server.
  EXPECT_TRUE(kept->WaitClosed(30000));
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(30000));
}

TEST(JSONRPCServer, Listen) {
  auto bad = Listen("127.0.0.1:0", Config{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid listening address 127.0.0.1:0 (use fully formed addresses, including the "
            "tcp:// or unix:// prefix)");
  auto a = Listen("tcp://127.0.0.1:0", Config{});
  ASSERT_TRUE(a) << a.error().Text();
  const std::string taken = "tcp://127.0.0.1:" + std::to_string((*a)->Port());
  auto b = Listen(taken, Config{});
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Text().starts_with("failed to listen on 127.0.0.1:")) << b.error().Text();
}

TEST(JSONRPCServer, SplitArgNames) {
  EXPECT_TRUE(SplitArgNames("").empty());
  EXPECT_EQ(SplitArgNames("a, b,"), (std::vector<std::string>{"a", " b", ""}));
  EXPECT_THROW(NewRPCFunc(std::function<platform::Result<testing::ResultEmpty>(Context&, int)>(
                              [](Context&, int) { return testing::ResultEmpty{}; }),
                          "a,b"),
               platform::Panic);
}

}  // namespace
}  // namespace engine::rpc::jsonrpc::server
