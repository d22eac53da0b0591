#include "engine/rpc/core/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/rpc/jsonrpc/testing/test_server.h"
#include "platform/testing/temp_dir.h"
#include "platform/websocket/websocket.h"

namespace engine::rpc::core {
namespace {

namespace ws = platform::websocket;
namespace cc = platform::concurrency;
using jsonrpc::types::JSONRPCID;
using jsonrpc::types::RPCResponse;

// A node-like setup: the event bus, the event routes beside the test routes, and the
// disconnect hook, on a real server.
struct Fixture {
  engine::types::EventBus bus;
  std::unique_ptr<EventRoutes> routes;
  cc::Chan<std::string> disconnected = cc::Chan<std::string>::Make(16);
  std::unique_ptr<jsonrpc::testing::TestServer> server;

  std::string unixPath;  // the socket the server listens on, when not TCP
  std::atomic<int> lateWaiting{0};  // subscribe_after_close calls waiting for their close

  explicit Fixture(EventRoutesConfig config = {}, std::string unixSocket = "") : unixPath(std::move(unixSocket)) {
    EXPECT_TRUE(bus.Start());
    routes = std::make_unique<EventRoutes>(bus, config, nullptr);
    auto table = jsonrpc::testing::TestRoutes();
    routes->AddTo(table);
    // A subscribe still running when its connection closes, finishing only once the connection
    // has dropped its subscriptions (its context ends after that): the order a slow subscribe
    // meets a closing client in.
    table["subscribe_after_close"] = jsonrpc::server::NewWSRPCFunc(
        std::function<platform::Result<types::ResultSubscribe>(jsonrpc::server::Context&, std::string)>(
            [this](jsonrpc::server::Context& c, std::string q) {
              ++lateWaiting;
              (void)c.CallContext().Done().Recv();
              return routes->Subscribe(c, std::move(q));
            }),
        "query");
    server = std::make_unique<jsonrpc::testing::TestServer>(
        std::move(table), jsonrpc::server::Config{},
        std::vector<jsonrpc::server::WSConnOption>{jsonrpc::server::OnDisconnect(
            [this](const std::string& a) {
              routes->OnDisconnect(a);
              disconnected.TrySend(a);
            })},
        unixPath.empty() ? "tcp://127.0.0.1:0" : "unix://" + unixPath);
  }
  ~Fixture() {
    server.reset();
    routes->Stop();
    (void)bus.Stop();
  }
  std::unique_ptr<ws::Conn> Dial() {
    ws::DialOptions opt;
    opt.unix_socket = unixPath;
    auto c = unixPath.empty()
                 ? ws::Dial("ws://127.0.0.1:" + std::to_string(server->Port()) + "/websocket")
                 : ws::Dial("ws://localhost/websocket", {}, opt);
    if (!c) throw platform::ErrorPanic(c.error());
    return std::move(*c);
  }
};

RPCResponse Read(ws::Conn& c) {
  auto m = c.ReadMessage();
  if (!m) throw platform::ErrorPanic(m.error());
  auto r = jsonrpc::types::UnmarshalRPCResponse(m->data);
  if (!r) throw platform::ErrorPanic(r.error());
  return *r;
}

RPCResponse Call(ws::Conn& c, int id, const std::string& method, const std::string& params) {
  std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) msg += ",\"params\":" + params;
  msg += "}";
  if (auto w = c.WriteText(msg); !w) throw platform::ErrorPanic(w.error());
  return Read(c);
}

std::string ErrorData(const RPCResponse& r) { return r.Error ? r.Error->Data : "(no error)"; }

TEST(EventRoutes, EventsCarryTheSubscribeID) {
  Fixture f;
  auto c = f.Dial();
  auto sub = Call(*c, 7, "subscribe", R"({"query":"tm.event='Custom'"})");
  ASSERT_FALSE(sub.Error) << ErrorData(sub);
  EXPECT_EQ(sub.Result, "{}");
  // Later requests with other ids do not change the id of the events.
  EXPECT_EQ(Call(*c, 8, "health", "").ID, JSONRPCID::Int(8));
  auto ev = std::make_shared<engine::types::EventDataString>();
  ev->Value = "hello";
  ASSERT_TRUE(f.bus.Publish("Custom", ev));
  auto got = Read(*c);
  EXPECT_EQ(got.ID, JSONRPCID::Int(7));
  EXPECT_FALSE(got.Error);
  EXPECT_EQ(got.Result,
            "{\n    \"query\": \"tm.event='Custom'\",\n    \"data\": {\n      \"type\": "
            "\"zidudodaro/event/ProposalString\",\n      \"value\": \"hello\"\n    },\n    "
            "\"events\": {\n      \"tm.event\": [\n        \"Custom\"\n      ]\n    }\n  }");
  // Events that do not match are not sent: the next message is the reply to a request.
  ASSERT_TRUE(f.bus.Publish("Other", ev));
  EXPECT_EQ(Call(*c, 9, "health", "").ID, JSONRPCID::Int(9));
}

TEST(EventRoutes, LimitsAndErrors) {
  Fixture f;
  auto c = f.Dial();
  for (int i = 0; i < 5; ++i) {
    auto r = Call(*c, i, "subscribe", R"({"query":"tm.event='E)" + std::to_string(i) + R"('"})");
    ASSERT_FALSE(r.Error) << i << ": " << ErrorData(r);
  }
  auto sixth = Call(*c, 5, "subscribe", R"({"query":"tm.event='E5'"})");
  EXPECT_EQ(ErrorData(sixth), "max_subscriptions_per_client 5 reached");
  auto un = Call(*c, 6, "unsubscribe", R"({"query":"tm.event='E0'"})");
  EXPECT_FALSE(un.Error) << ErrorData(un);
  EXPECT_FALSE(Call(*c, 7, "subscribe", R"({"query":"tm.event='E5'"})").Error);

  struct Case {
    std::string method, params, data;
  };
  const Case cases[] = {
      {"subscribe", R"({"query":"tm.event='E5'"})", "max_subscriptions_per_client 5 reached"},
      {"unsubscribe", R"({"query":"tm.event='never'"})", "subscription not found"},
      {"unsubscribe", R"({"query":"tm.event=="})", "failed to parse query: "},
  };
  for (const auto& k : cases) {
    auto r = Call(*c, 10, k.method, k.params);
    EXPECT_TRUE(ErrorData(r).starts_with(k.data)) << k.method << " " << k.params << ": " << ErrorData(r);
  }
  EXPECT_FALSE(Call(*c, 11, "unsubscribe_all", "").Error);
  EXPECT_EQ(ErrorData(Call(*c, 12, "unsubscribe_all", "")), "subscription not found");
  auto bad = Call(*c, 13, "subscribe", R"({"query":"tm.event=="})");
  EXPECT_TRUE(ErrorData(bad).starts_with("failed to parse query: ")) << ErrorData(bad);
}

TEST(EventRoutes, ClientLimitCountsConnections) {
  EventRoutesConfig config;
  config.MaxSubscriptionClients = 1;
  Fixture f(config);
  auto first = f.Dial();
  auto second = f.Dial();
  ASSERT_FALSE(Call(*first, 1, "subscribe", R"({"query":"tm.event='A'"})").Error);
  EXPECT_EQ(ErrorData(Call(*second, 1, "subscribe", R"({"query":"tm.event='A'"})")),
            "max_subscription_clients 1 reached");
  // The limit is on clients, not on queries: the first connection is already one of them, but
  // the check does not tell it apart, so it is refused as well.
  EXPECT_EQ(ErrorData(Call(*first, 2, "subscribe", R"({"query":"tm.event='B'"})")),
            "max_subscription_clients 1 reached");
  ASSERT_FALSE(Call(*first, 3, "unsubscribe_all", "").Error);
  EXPECT_FALSE(Call(*second, 2, "subscribe", R"({"query":"tm.event='A'"})").Error);
}

TEST(EventRoutes, UnsubscribedQueriesSendNothing) {
  Fixture f;
  auto c = f.Dial();
  ASSERT_FALSE(Call(*c, 1, "subscribe", R"({"query":"tm.event='Custom'"})").Error);
  ASSERT_FALSE(Call(*c, 2, "unsubscribe", R"({"query":"tm.event='Custom'"})").Error);
  auto ev = std::make_shared<engine::types::EventDataString>();
  ev->Value = "late";
  ASSERT_TRUE(f.bus.Publish("Custom", ev));
  // Neither the event nor a cancellation notice comes before the next reply.
  auto next = Call(*c, 3, "health", "");
  EXPECT_EQ(next.ID, JSONRPCID::Int(3));
  EXPECT_FALSE(next.Error);
}

TEST(EventRoutes, ClosingTheConnectionDropsItsSubscriptions) {
  Fixture f;
  auto c = f.Dial();
  ASSERT_FALSE(Call(*c, 1, "subscribe", R"({"query":"tm.event='A'"})").Error);
  ASSERT_FALSE(Call(*c, 2, "subscribe", R"({"query":"tm.event='B'"})").Error);
  EXPECT_EQ(f.bus.NumClients(), 1);
  ASSERT_TRUE(c->WriteClose(ws::kCloseNormalClosure));
  c.reset();
  f.disconnected.Recv();
  EXPECT_EQ(f.bus.NumClients(), 0);
}

// The subscribe finds its connection's context already cancelled, which may fail it or not;
// several connections make sure some go through. None may leave a subscription or a forwarder
// (holding the connection) behind.
TEST(EventRoutes, ASubscribeEndingAfterItsConnectionClosedLeavesNothingBehind) {
  Fixture f;
  constexpr int kConns = 8;  // each holds one of the blocking pool's 16 threads meanwhile
  std::vector<std::unique_ptr<ws::Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(f.Dial());
    ASSERT_FALSE(Call(*conns.back(), 1, "subscribe", R"({"query":"tm.event='Early'"})").Error);
    const std::string msg = R"({"jsonrpc":"2.0","id":2,"method":"subscribe_after_close","params":{"query":"tm.event='Late'"}})";
    ASSERT_TRUE(conns.back()->WriteText(msg));
  }
  // Each connection's reader is inside its late subscribe; ending the server ends them.
  while (f.lateWaiting.load() < kConns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.server.reset();
  conns.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((f.bus.NumClients() != 0 || f.routes->Forwarders() != 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.bus.NumClients(), 0);
  EXPECT_EQ(f.routes->Forwarders(), 0u);
}

TEST(EventRoutes, StoppingTheBusCancelsWithAReason) {
  Fixture f;
  auto c = f.Dial();
  ASSERT_FALSE(Call(*c, 4, "subscribe", R"({"query":"tm.event='A'"})").Error);
  ASSERT_TRUE(f.bus.Stop());
  auto r = Read(*c);
  EXPECT_EQ(r.ID, JSONRPCID::Int(4));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, -32000);
  EXPECT_EQ(r.Error->Data, "subscription was cancelled (reason: Zidudodaro exited)");
}

// Every client of a unix socket has the same empty peer address; their subscriptions are still
// their own: two clients may subscribe to the same query, and one leaving drops only its own.
TEST(EventRoutes, UnixSocketClientsHaveSubscriptionsOfTheirOwn) {
  platform::testing::TempDir dir;
  Fixture f({}, (dir.path / "rpc.sock").string());
  auto first = f.Dial();
  auto second = f.Dial();
  ASSERT_FALSE(Call(*first, 1, "subscribe", R"({"query":"tm.event='A'"})").Error);
  auto sub = Call(*second, 1, "subscribe", R"({"query":"tm.event='A'"})");
  ASSERT_FALSE(sub.Error) << ErrorData(sub);
  EXPECT_EQ(f.bus.NumClients(), 2);

  ASSERT_TRUE(first->WriteClose(ws::kCloseNormalClosure));
  first.reset();
  EXPECT_FALSE(f.disconnected.Recv().value.empty());
  EXPECT_EQ(f.bus.NumClients(), 1);
  auto ev = std::make_shared<engine::types::EventDataString>();
  ev->Value = "still here";
  ASSERT_TRUE(f.bus.Publish("A", ev));
  auto got = Read(*second);
  EXPECT_EQ(got.ID, JSONRPCID::Int(1));
  EXPECT_NE(got.Result.find("still here"), std::string::npos);
}

}  // namespace
}  // namespace engine::rpc::core
