#include "engine/rpc/jsonrpc/client/http_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/rpc/jsonrpc/client/result.h"
#include "engine/rpc/jsonrpc/client/ws_client.h"
#include "engine/rpc/jsonrpc/testing/test_server.h"
#include "engine/rpc/jsonrpc/types/param.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace engine::rpc::jsonrpc::client {
namespace {

namespace cc = platform::concurrency;
using testing::ResultEcho;
using types::Param;

TEST(JSONRPCClient, RemoteForms) {
  struct Case {
    std::string remote;
    std::string address;   // of the client
    std::string dial;      // host with path
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:26657", "http://127.0.0.1:26657", "127.0.0.1:26657"},
      {"127.0.0.1:26657", "http://127.0.0.1:26657", "127.0.0.1:26657"},
      {"unix:///a/b.sock", "http://.a.b.sock", "/a/b.sock"},
      {"https://node.example:443", "https://node.example:443", "node.example:443"},
      {"ws://127.0.0.1:1", "ws://127.0.0.1:1", "127.0.0.1:1"},
      {"http://u:p@127.0.0.1:9", "http://127.0.0.1:9", "127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    auto u = NewParsedURL(c.remote);
    ASSERT_TRUE(u) << c.remote;
    EXPECT_EQ(u->GetHostWithPath(), c.dial) << c.remote;
    auto cl = JSONRPCClient::New(c.remote);
    ASSERT_TRUE(cl) << c.remote;
    EXPECT_EQ((*cl)->Address(), c.address) << c.remote;
  }
  auto bad = JSONRPCClient::NewWithHTTPClient("a b://x", std::make_shared<platform::http::Client>());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid remote a b://x: ")) << bad.error().Text();
  EXPECT_THROW((void)JSONRPCClient::NewWithHTTPClient("tcp://127.0.0.1:1", nullptr), platform::Panic);
}

TEST(JSONRPCClient, CallsARealServer) {
  testing::TestServer s;
  auto c = JSONRPCClient::New("tcp://127.0.0.1:" + std::to_string(s.Port()));
  ASSERT_TRUE(c);
  ResultEcho out;
  auto r = (*c)->Call("echo",
                      {{"value", Param(std::string("hi"))},
                       {"height", Param(int64_t{42})},
                       {"hash", Param(libs::bytes::HexBytes(platform::Bytes{0xAB}))}},
                      Into(out));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(out.Value, "hi");
  EXPECT_EQ(out.Height, 42);
  EXPECT_EQ(out.Hash, libs::bytes::HexBytes(platform::Bytes{0xAB}));
  // A route's error comes back as the server's RPCError text.
  auto f = (*c)->Call("fail", {}, Into(out));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "RPC error -32603 - Internal error: boom");
  EXPECT_EQ((*c)->NextRequestID(), 2);

  // A batch: results filled by position on Send; the queue is empty afterwards.
  auto b = (*c)->NewRequestBatch();
  ResultEcho h1, h2;
  ASSERT_TRUE(b->Call("height", {{"height", Param(int64_t{3})}}, Into(h1)));
  ASSERT_TRUE(b->Call("height", {}, Into(h2)));
  EXPECT_EQ(b->Count(), 2u);
  ASSERT_TRUE(b->Send());
  EXPECT_EQ(h1.Height, 3);
  EXPECT_EQ(h2.Height, 10);
  EXPECT_EQ(b->Count(), 0u);
  ASSERT_TRUE(b->Call("health", {}, nullptr));
  ASSERT_TRUE(b->Call("health", {}, nullptr));
  EXPECT_EQ(b->Clear(), 2u);
  EXPECT_EQ(b->Count(), 0u);
}

// A server that answers every POST with a reply made from the request body.
class FakeServer {
 public:
  using Reply = std::function<std::string(const std::string& body)>;
  explicit FakeServer(Reply reply, int status = 200)
      : server_([this, reply, status](platform::http::Request& r, platform::http::ResponseWriter& w) {
          auto body = r.ReadBody();
          {
            std::lock_guard lock(mu_);
            last_body_ = body ? *body : "";
            last_auth_ = r.header.Get("Authorization");
            last_type_ = r.header.Get("Content-Type");
          }
          w.WriteHeader(status);
          (void)w.Write(reply(body ? *body : ""));
        }) {
    if (auto l = server_.Listen("127.0.0.1", 0); !l) throw platform::ErrorPanic(l.error());
  }
  std::string Remote(const std::string& user = "") const {
    return "tcp://" + user + "127.0.0.1:" + std::to_string(server_.Port());
  }
  std::string LastBody() { std::lock_guard l(mu_); return last_body_; }
  std::string LastAuth() { std::lock_guard l(mu_); return last_auth_; }
  std::string LastType() { std::lock_guard l(mu_); return last_type_; }

 private:
  std::mutex mu_;
  std::string last_body_, last_auth_, last_type_;
  platform::http::Server server_;
};

TEST(JSONRPCClient, ReplyChecks) {
  struct Case {
    const char* name;
    std::string reply;  // to the first request of a new client (id 0)
    int status;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"matching", R"({"jsonrpc":"2.0","id":0,"result":{"value":"x"}})", 200, ""},
      {"other id", R"({"jsonrpc":"2.0","id":5,"result":{}})", 200,
       "wrong ID: response ID (5) does not match request ID (0)"},
      {"text id", R"({"jsonrpc":"2.0","id":"0","result":{}})", 200,
       "wrong ID: expected JSONRPCIntID, but got: types.JSONRPCStringID"},
      {"no id", R"({"jsonrpc":"2.0","result":{}})", 200, "wrong ID: no ID"},
      {"error wins over a wrong id",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Internal error","data":"x"}})",
       200, "RPC error -32603 - Internal error: x"},
      {"html error page", "<html>bad gateway</html>", 502,
       "error unmarshalling: invalid character '<' looking for beginning of value"},
      {"result of the wrong type", R"({"jsonrpc":"2.0","id":0,"result":{"height":5}})", 200,
       "error unmarshalling result: "},
  };
  for (const auto& c : cases) {
    FakeServer fs([&](const std::string&) { return c.reply; }, c.status);
    auto cl = JSONRPCClient::New(fs.Remote());
    ASSERT_TRUE(cl);
    ResultEcho out;
    auto r = (*cl)->Call("echo", {}, Into(out));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(out.Value, "x");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.name << ": " << r.error().Text();
    }
    EXPECT_EQ(fs.LastType(), "text/json");
    EXPECT_EQ(fs.LastBody(), R"({"jsonrpc":"2.0","id":0,"method":"echo","params":{}})");
  }
}

TEST(JSONRPCClient, BasicAuthAndUnreachableServer) {
  FakeServer fs([](const std::string&) { return R"({"jsonrpc":"2.0","id":0,"result":{}})"; });
  auto cl = JSONRPCClient::New(fs.Remote("user:pass@"));
  ASSERT_TRUE(cl);
  ASSERT_TRUE((*cl)->Call("health", {}, nullptr));
  EXPECT_EQ(fs.LastAuth(), "Basic dXNlcjpwYXNz");

  auto ws = JSONRPCClient::New("ws://127.0.0.1:1");
  ASSERT_TRUE(ws);
  auto r = (*ws)->Call("health", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Post failed: ")) << r.error().Text();
}

TEST(JSONRPCClient, BatchReplyChecks) {
  // Two calls of a new client carry the ids 0 and 1.
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"reordered", R"([{"id":1,"result":{"value":"b"}},{"id":0,"result":{"value":"a"}}])", ""},
      {"one short", R"([{"id":0,"result":{}}])",
       "expected 1 result objects into which to inject responses, but got 2"},
      {"repeated id", R"([{"id":0,"result":{}},{"id":0,"result":{}}])",
       "wrong IDs: unsolicited ID #1: 0"},
      {"unknown id", R"([{"id":0,"result":{}},{"id":7,"result":{}}])",
       "wrong IDs: unsolicited ID #1: 7"},
      {"text id", R"([{"id":0,"result":{}},{"id":"1","result":{}}])",
       "expected JSONRPCIntID, got types.JSONRPCStringID"},
      {"single object", R"({"id":0,"result":{}})", "error unmarshalling: "},
      {"error member", R"([{"id":0,"result":{}},{"id":1,"error":{"code":-32603,"message":"Internal error"}}])",
       "error unmarshalling #1 result: RPC error -32603 - Internal error"},
  };
  for (const auto& c : cases) {
    FakeServer fs([&](const std::string&) { return c.reply; });
    auto cl = JSONRPCClient::New(fs.Remote());
    ASSERT_TRUE(cl);
    auto b = (*cl)->NewRequestBatch();
    ResultEcho r0, r1;
    ASSERT_TRUE(b->Call("echo", {}, Into(r0)));
    ASSERT_TRUE(b->Call("echo", {}, Into(r1)));
    auto r = b->Send();
    EXPECT_EQ(b->Count(), 0u) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      // Filled by position, whatever the ids say.
      EXPECT_EQ(r0.Value, "b");
      EXPECT_EQ(r1.Value, "a");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.name << ": " << r.error().Text();
    }
  }
  FakeServer empty([](const std::string&) { return "[]"; });
  auto cl = JSONRPCClient::New(empty.Remote());
  ASSERT_TRUE(cl);
  ASSERT_TRUE((*cl)->NewRequestBatch()->Send());
  EXPECT_EQ(empty.LastBody(), "[]");
}

// A unix remote reaches the server listening on that socket, in both request forms, and the
// websocket client reaches it as well.
TEST(JSONRPCClient, CallsAServerOnAUnixSocket) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "rpc.sock").string();
  testing::TestServer s(testing::TestRoutes(), {}, {}, "unix://" + path);
  EXPECT_EQ(s.Port(), 0);

  auto c = JSONRPCClient::New("unix://" + path);
  ASSERT_TRUE(c);
  testing::ResultSum sum;
  auto r = (*c)->Call("sum", {{"a", Param(int32_t{2})}, {"b", Param(int32_t{5})}}, Into(sum));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(sum.Sum, 7);

  // The URI form, with the HTTP client the unix remote gets.
  auto hc = DefaultHTTPClient("unix://" + path);
  ASSERT_TRUE(hc);
  auto u = (*hc)->Get("http://" + NewParsedURL("unix://" + path)->GetTrimmedHostWithPath() +
                      "/sum?a=3&b=4");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->status, 200);
  EXPECT_NE(u->body.find("\"sum\": 7"), std::string::npos) << u->body;

  auto wc = WSClient::New("unix://" + path, "/websocket");
  ASSERT_TRUE(wc);
  auto started = (*wc)->Start();
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE((*wc)->Call(cc::Background(), "ws_only", {{"value", Param(std::string("u"))}}));
  auto reply = (*wc)->ResponsesCh().Recv();
  ASSERT_TRUE(reply.ok);
  EXPECT_NE(reply.value.Result.find("u@ws"), std::string::npos) << reply.value.Result;
  ASSERT_TRUE((*wc)->Stop());

  // Nothing listens once the server is gone.
  auto missing = JSONRPCClient::New("unix://" + (dir.path / "none.sock").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE((*missing)->Call("health", {}, nullptr));
}

}  // namespace
}  // namespace engine::rpc::jsonrpc::client
