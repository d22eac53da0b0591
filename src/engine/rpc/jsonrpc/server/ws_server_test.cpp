#include "engine/rpc/jsonrpc/server/ws_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/rpc/jsonrpc/testing/test_server.h"
#include "platform/concurrency/chan.h"
#include "platform/http/client.h"
#include "platform/http/test_util.h"
#include "platform/testing/idle_websockets.h"
#include "platform/websocket/websocket.h"

namespace engine::rpc::jsonrpc::server {
namespace {

using testing::TestServer;
namespace ws = platform::websocket;

std::unique_ptr<ws::Conn> DialWS(const TestServer& s) {
  auto c = ws::Dial("ws://127.0.0.1:" + std::to_string(s.Port()) + "/websocket");
  if (!c) throw platform::ErrorPanic(c.error());
  return std::move(*c);
}

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

types::RPCResponse Exchange(ws::Conn& c, std::string_view msg) {
  if (auto w = c.WriteText(msg); !w) throw platform::ErrorPanic(w.error());
  auto m = c.ReadMessage();
  if (!m) throw platform::ErrorPanic(m.error());
  auto r = types::UnmarshalRPCResponse(m->data);
  if (!r) throw platform::ErrorPanic(r.error());
  return *r;
}

TEST(WebsocketServer, RequestsOnOneConnection) {
  TestServer s;
  auto c = DialWS(s);
  struct Case {
    const char* name;
    std::string msg;
    std::optional<types::JSONRPCID> id;
    int code;  // 0 for success
    std::string fragment;  // of the result or the error's data
  };
  const Case cases[] = {
      {"websocket-only route", R"({"jsonrpc":"2.0","id":1,"method":"ws_only","params":{"value":"v"}})",
       types::JSONRPCID::Int(1), 0, "\"value\": \"v@ws\""},
      {"ordinary route", R"({"jsonrpc":"2.0","id":"s","method":"height","params":["3"]})",
       types::JSONRPCID::String("s"), 0, "\"height\": \"3\""},
      {"array message", R"([{"jsonrpc":"2.0","id":1,"method":"health"}])", std::nullopt, -32700,
       "error unmarshaling request: json: cannot unmarshal array"},
      {"garbage", "{{", std::nullopt, -32700, "error unmarshaling request: invalid character"},
      {"bad params are an internal error here", R"({"id":2,"method":"height","params":{"height":5}})",
       types::JSONRPCID::Int(2), -32603,
       "error converting json params to arguments: invalid character -- Amino:JSON"},
      {"missing params", R"({"id":3,"method":"height"})", types::JSONRPCID::Int(3), -32603,
       "takes 1 arguments"},
      {"handler failure", R"({"id":4,"method":"throws"})", types::JSONRPCID::Int(4), -32603,
       "kaboom"},
      {"route error", R"({"id":5,"method":"fail"})", types::JSONRPCID::Int(5), -32603, "boom"},
      {"unknown method", R"({"id":6,"method":"nope"})", types::JSONRPCID::Int(6), -32601, ""},
  };
  for (const auto& k : cases) {
    auto r = Exchange(*c, k.msg);
    EXPECT_EQ(r.ID, k.id) << k.name;
    if (k.code == 0) {
      EXPECT_FALSE(r.Error) << k.name;
      EXPECT_NE(r.Result.find(k.fragment), std::string::npos) << k.name << ": " << r.Result;
    } else {
      ASSERT_TRUE(r.Error) << k.name;
      EXPECT_EQ(r.Error->Code, k.code) << k.name;
      EXPECT_NE(r.Error->Data.find(k.fragment), std::string::npos) << k.name << ": " << r.Error->Data;
    }
  }
  // A notification gets no reply: the next message read answers the request after it.
  ASSERT_TRUE(c->WriteText(R"({"jsonrpc":"2.0","method":"health"})"));
  auto next = Exchange(*c, R"({"jsonrpc":"2.0","id":9,"method":"health"})");
  EXPECT_EQ(next.ID, types::JSONRPCID::Int(9));
}

// A handler that throws something other than an exception type costs its request an internal
// error; the connection and the process go on.
TEST(WebsocketServer, NonExceptionThrowIsAnsweredAndReadingGoesOn) {
  auto routes = testing::TestRoutes();
  routes["throws_value"] = NewRPCFunc(
      std::function<platform::Result<testing::ResultEmpty>(Context&)>(
          [](Context&) -> platform::Result<testing::ResultEmpty> { throw 42; }),
      "");
  TestServer s(std::move(routes));
  auto c = DialWS(s);
  auto r = Exchange(*c, R"({"jsonrpc":"2.0","id":4,"method":"throws_value"})");
  EXPECT_EQ(r.ID, types::JSONRPCID::Int(4));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, -32603);
  EXPECT_EQ(r.Error->Data, "WSJSONRPC: unknown failure");
  EXPECT_EQ(Exchange(*c, R"({"jsonrpc":"2.0","id":5,"method":"health"})").ID,
            types::JSONRPCID::Int(5));
}

TEST(WebsocketServer, RepliesAreIndented) {
  TestServer s;
  auto c = DialWS(s);
  ASSERT_TRUE(c->WriteText(R"({"jsonrpc":"2.0","id":1,"method":"health"})"));
  auto m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {}\n}");
}

TEST(WebsocketServer, PingIsAnsweredWithItsPayload) {
  TestServer s;
  auto c = DialWS(s);
  auto got = platform::concurrency::Chan<std::string>::Make(1);
  c->SetPongHandler([got](std::string_view p) { got.TrySend(std::string(p)); });
  ASSERT_TRUE(c->Ping("abc"));
  // The pong is handled while the reply to the next request is read.
  Exchange(*c, R"({"id":1,"method":"health"})");
  auto p = got.TryRecv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value, "abc");
}

TEST(WebsocketServer, ReadLimitEndsTheConnection) {
  TestServer s(testing::TestRoutes(), Config{}, {ReadLimit(100)});
  auto c = DialWS(s);
  // A message of exactly the limit is served.
  std::string ok = R"({"id":1,"method":"health","params":{"pad":")";
  ok += std::string(100 - ok.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(ok.size(), 100u);
  EXPECT_EQ(Exchange(*c, ok).ID, types::JSONRPCID::Int(1));
  ASSERT_TRUE(c->WriteText(ok + " "));
  auto m = c->ReadMessage();
  ASSERT_FALSE(m);
  auto cs = c->CloseStatus();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->first, ws::kCloseMessageTooBig);
}

TEST(WebsocketServer, OriginCheckAndUpgradeHead) {
  TestServer s;
  const std::string host = "127.0.0.1:" + std::to_string(s.Port());
  auto upgrade = [&](const std::string& origin) {
    platform::http::testing::RawConn c(s.Port());
    std::string req = "GET /websocket HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    c.Send(req);
    return c.ReadUntil("\r\n\r\n");
  };
  const std::string foreign = upgrade("http://evil.example");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403")) << foreign;
  const std::string same = upgrade("HTTP://" + host);
  EXPECT_TRUE(same.starts_with("HTTP/1.1 101")) << same;
  // The upgrade reply is written on the handed-over connection, without the server's headers.
  EXPECT_EQ(same.find("X-Server-Time"), std::string::npos) << same;
  const std::string none = upgrade("");
  EXPECT_TRUE(none.starts_with("HTTP/1.1 101")) << none;
}

TEST(WebsocketServer, DisconnectHookAndWritesAfterTheClientLeft) {
  auto disconnected = platform::concurrency::Chan<std::string>::Make(1);
  auto routes = testing::TestRoutes();
  auto kept = platform::concurrency::Chan<std::shared_ptr<types::WSRPCConnection>>::Make(1);
  routes["keep"] = NewWSRPCFunc(
      std::function<platform::Result<testing::ResultEmpty>(Context&)>(
          [kept](Context& ctx) -> platform::Result<testing::ResultEmpty> {
            kept.TrySend(ctx.WSConn);
            return testing::ResultEmpty{};
          }),
      "");
  TestServer s(std::move(routes), Config{},
               {OnDisconnect([disconnected](const std::string& a) { disconnected.TrySend(a); })});
  auto c = DialWS(s);
  Exchange(*c, R"({"id":1,"method":"keep"})");
  auto conn = kept.Recv().value;
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->GetRemoteAddr().starts_with("127.0.0.1:"));
  auto ctx = conn->Context();
  ASSERT_TRUE(c->WriteClose(ws::kCloseNormalClosure));
  c.reset();
  EXPECT_EQ(disconnected.Recv().value, conn->GetRemoteAddr());
  ctx.Done().Recv();  // the connection's context ends with it
  EXPECT_FALSE(conn->TryWriteRPCResponse(types::NewRPCSuccessResponse(types::JSONRPCID::Int(1), "{}")));
  conn->WriteRPCResponse(types::NewRPCSuccessResponse(types::JSONRPCID::Int(1), "{}"));  // returns
}

// Idle websocket clients cost no thread: a thousand of them add a few threads at most (the
// pools that serve every connection), and other callers are answered while they are held.
TEST(WebsocketServer, IdleClientsHoldNoThread) {
  constexpr int kClients = 1000;
  ASSERT_TRUE(platform::testing::RaiseDescriptorLimit(4 * kClients + 512)) << "needs more descriptors";
  TestServer s;
  {
    // The pools that serve connections start with the first ones.
    platform::testing::IdleWebsockets warm;
    std::string error;
    ASSERT_TRUE(warm.Open(s.Port(), "/websocket", 50, &error)) << error;
    auto c = DialWS(s);
    EXPECT_FALSE(Exchange(*c, R"({"jsonrpc":"2.0","id":1,"method":"health"})").Error);
  }
  const int before = platform::testing::ThreadCount();
  platform::testing::IdleWebsockets idle;
  std::string error;
  ASSERT_TRUE(idle.Open(s.Port(), "/websocket", kClients, &error)) << error;
  const int during = platform::testing::ThreadCount();
  EXPECT_LE(during - before, 20) << "threads before " << before << ", with " << kClients << " websockets " << during;

  // Other callers are served meanwhile, over HTTP and over a further websocket.
  platform::http::Client http;
  auto health = http.Get(s.URL() + "/health");
  ASSERT_TRUE(health.has_value()) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  auto c = DialWS(s);
  auto r = Exchange(*c, R"({"jsonrpc":"2.0","id":2,"method":"health"})");
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.ID, types::JSONRPCID::Int(2));
}

// Upgraded websockets leave the HTTP server's count of connections, so the manager's own cap is
// what bounds them: one past it is refused before its upgrade, and a place that frees is taken
// again.
TEST(WebsocketServer, WebsocketsPastTheCapAreRefused) {
  TestServer s;
  s.Manager().SetMaxConnections(2);
  auto a = DialWS(s);
  auto b = DialWS(s);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return s.Manager().Connections() == 2; }));
  EXPECT_FALSE(ws::Dial("ws://127.0.0.1:" + std::to_string(s.Port()) + "/websocket").has_value());
  platform::http::Client http;
  auto refused = http.Get(s.URL() + "/websocket");
  ASSERT_TRUE(refused.has_value()) << refused.error().Text();
  EXPECT_EQ(refused->status, 503);
  a.reset();
  ASSERT_TRUE(Eventually([&] { return s.Manager().Connections() == 1; }));
  auto c = DialWS(s);
  EXPECT_FALSE(Exchange(*c, R"({"jsonrpc":"2.0","id":3,"method":"health"})").Error);
}

// A route that answers later, as a commit broadcast does: "later" answers once the test opens
// its gate or its call's context ends, and counts both.
struct LaterRoute {
  platform::concurrency::Chan<platform::concurrency::Empty> gate =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make();
  std::atomic<int> started{0};
  std::atomic<int> abandoned{0};  // ended by their context
  std::mutex mu;
  std::vector<std::thread> waits;  // guarded by mu; joined by the owner of the route

  void AddTo(FuncMap& m) {
    m["later"] = NewRPCFunc(std::function<platform::Result<testing::ResultEcho>(Context&)>(
                                [](Context&) -> platform::Result<testing::ResultEcho> {
                                  return testing::ResultEcho{"now", 0, {}, {}};
                                }),
                            "");
    m["later"].start = [this](Context& c, Args&, std::function<void(platform::Result<RouteResult>)> done) {
      std::lock_guard lock(mu);
      ++started;
      waits.emplace_back([this, ctx = c.CallContext(), done = std::move(done)] {
        bool ended = false;
        platform::concurrency::Select()
            .Recv(gate, [] {})
            .Done(ctx, [&] { ended = true; })
            .Run();
        if (ended) ++abandoned;
        done(detail::MakeRouteResult(testing::ResultEcho{ended ? "abandoned" : "later", 0, {}, {}}));
      });
    };
  }
  void Join() {
    std::lock_guard lock(mu);
    for (auto& t : waits) t.join();
  }
};

// A call that answers later holds its connection's next calls until it answers (they are
// answered in order, after it), and a client that goes away while it waits ends its wait at
// once: the connection closes without waiting for the route on its own.
TEST(WebsocketServer, CallsThatAnswerLaterKeepOrderAndEndWithTheirClient) {
  LaterRoute later;
  auto routes = testing::TestRoutes();
  later.AddTo(routes);
  {
    TestServer s(std::move(routes));
    {
      auto c = DialWS(s);
      ASSERT_TRUE(c->WriteText(R"({"jsonrpc":"2.0","id":1,"method":"later"})"));
      ASSERT_TRUE(Eventually([&] { return later.started.load() == 1; }));
      ASSERT_TRUE(c->WriteText(R"({"jsonrpc":"2.0","id":2,"method":"health"})"));
      c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      EXPECT_FALSE(c->ReadMessage().has_value()) << "a call was answered before the one waiting ahead of it";
    }
    // The client left while its call waited: the wait ended with it, and so did the connection,
    // long before any ping would have found the client gone.
    ASSERT_TRUE(Eventually([&] { return later.abandoned.load() == 1; })) << "the wait outlived its client";
    ASSERT_TRUE(Eventually([&] { return s.Manager().Connections() == 0; }));
    {
      auto c = DialWS(s);
      ASSERT_TRUE(c->WriteText(R"({"jsonrpc":"2.0","id":1,"method":"later"})"));
      ASSERT_TRUE(Eventually([&] { return later.started.load() == 2; }));
      ASSERT_TRUE(c->WriteText(R"({"jsonrpc":"2.0","id":2,"method":"health"})"));
      later.gate.Close();
      auto first = c->ReadMessage();
      ASSERT_TRUE(first.has_value());
      auto r1 = types::UnmarshalRPCResponse(first->data);
      ASSERT_TRUE(r1.has_value());
      EXPECT_EQ(r1->ID, types::JSONRPCID::Int(1));
      EXPECT_NE(r1->Result.find("\"later\""), std::string::npos) << r1->Result;
      auto second = c->ReadMessage();
      ASSERT_TRUE(second.has_value());
      auto r2 = types::UnmarshalRPCResponse(second->data);
      ASSERT_TRUE(r2.has_value());
      EXPECT_EQ(r2->ID, types::JSONRPCID::Int(2));
      EXPECT_FALSE(r2->Error);
    }
    ASSERT_TRUE(Eventually([&] { return s.Manager().Connections() == 0; }));
    EXPECT_EQ(later.abandoned.load(), 1);
  }
  later.Join();
}

// A client that opens and closes websockets in a loop makes every close the last one: the heap
// is trimmed after its last close, yet not once per close, as trims start a second apart.
TEST(WebsocketServer, ClosesInALoopTrimTheHeapPacedAndAfterTheLastClose) {
  TestServer s;
  constexpr int kCloses = 300;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kCloses; ++i) {
    auto c = DialWS(s);
    // Answered, so the server had the connection before it closes.
    EXPECT_FALSE(Exchange(*c, R"({"jsonrpc":"2.0","id":1,"method":"health"})").Error);
  }
  ASSERT_TRUE(Eventually([&] { return s.Manager().Connections() == 0; }));
  // Every trim asked for, the last close's included, is followed by one that started after it.
  ASSERT_TRUE(Eventually([&] {
    const auto t = s.Manager().HeapTrims();
    return t.requests > 0 && t.covered == t.requests;
  })) << "no trim came after the last close";
  const auto t = s.Manager().HeapTrims();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("[ trims ] %d closes in %.1f s asked for %llu trims, %llu done\n", kCloses, seconds,
              static_cast<unsigned long long>(t.requests), static_cast<unsigned long long>(t.trims));
  EXPECT_LE(static_cast<double>(t.trims), seconds + 1) << "trims started less than a second apart";
  EXPECT_LE(t.trims, t.requests);
}

}  // namespace
}  // namespace engine::rpc::jsonrpc::server
