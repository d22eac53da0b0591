#include "engine/rpc/jsonrpc/client/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/rpc/jsonrpc/testing/test_server.h"
#include "engine/rpc/jsonrpc/types/param.h"
#include "platform/http/server.h"
#include "platform/websocket/websocket.h"

namespace engine::rpc::jsonrpc::client {
namespace {

namespace cc = platform::concurrency;
namespace ws = platform::websocket;
using types::JSONRPCID;

TEST(WSClient, CallsAndStop) {
  testing::TestServer s;
  auto c = WSClient::New("tcp://127.0.0.1:" + std::to_string(s.Port()), "/websocket");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->String(), "WSClient{127.0.0.1:" + std::to_string(s.Port()) + " (/websocket)}");
  ASSERT_TRUE((*c)->Start());
  EXPECT_TRUE((*c)->IsActive());
  ASSERT_TRUE((*c)->Call(cc::Background(), "ws_only", {{"value", types::Param(std::string("a"))}}));
  ASSERT_TRUE((*c)->CallWithArrayParams(cc::Background(), "height", {types::Param(int64_t{4})}));
  auto r0 = (*c)->ResponsesCh().Recv();
  ASSERT_TRUE(r0.ok);
  EXPECT_EQ(r0.value.ID, JSONRPCID::Int(0));
  EXPECT_NE(r0.value.Result.find("a@ws"), std::string::npos);
  auto r1 = (*c)->ResponsesCh().Recv();
  EXPECT_EQ(r1.value.ID, JSONRPCID::Int(1));
  EXPECT_NE(r1.value.Result.find("\"height\": \"4\""), std::string::npos);
  ASSERT_TRUE((*c)->Stop());
  EXPECT_FALSE((*c)->ResponsesCh().Recv().ok);  // closed by Stop
  EXPECT_FALSE((*c)->Stop());                    // a second stop is refused, harmlessly
  EXPECT_FALSE((*c)->Call(cc::Background(), "health", {}));
}

TEST(WSClient, FirstDialFailureIsReturned) {
  testing::TestServer s;
  const uint16_t port = s.Port();
  auto c = WSClient::New("tcp://127.0.0.1:" + std::to_string(port), "/no-websocket-here");
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Start());
  EXPECT_FALSE((*c)->IsRunning());
}

// A websocket server that ends its first connection with the given close code and answers
// every request of later connections with {"method": <the request's method>} under its id.
class FlakyServer {
 public:
  explicit FlakyServer(int firstClose)
      : server_([this, firstClose](platform::http::Request& r, platform::http::ResponseWriter& w) {
          // Counted before the handshake is answered, so a client that sees its dial succeed
          // also sees the count.
          const int n = connections_++;
          auto conn = ws::Upgrade(r, w);
          if (!conn) return;
          if (n == 0) {
            (void)(*conn)->WriteClose(firstClose, "restart");
            // Returns once the client has answered the close.
            (void)(*conn)->ReadMessage();
            firstDone_.TrySend({});
            return;
          }
          while (true) {
            auto m = (*conn)->ReadMessage();
            if (!m) return;
            auto req = types::UnmarshalRPCRequest(m->data);
            if (!req) continue;
            auto reply = types::NewRPCSuccessResponse(req->ID, R"({"method":")" + req->Method + "\"}");
            if (!(*conn)->WriteText(types::MarshalRPCResponse(reply))) return;
          }
        }) {
    if (auto l = server_.Listen("127.0.0.1", 0); !l) throw platform::ErrorPanic(l.error());
  }
  uint16_t Port() const { return server_.Port(); }
  int Connections() const { return connections_; }
  // Fires once the client has answered the first connection's close.
  const cc::Chan<cc::Empty>& FirstDone() const { return firstDone_; }

 private:
  cc::Chan<cc::Empty> firstDone_ = cc::Chan<cc::Empty>::Make(1);
  std::atomic<int> connections_{0};
  platform::http::Server server_;
};

TEST(WSClient, RedialsAfterAnAbnormalClose) {
  FlakyServer s(ws::kCloseGoingAway);
  auto reconnected = cc::Chan<cc::Empty>::Make(1);
  auto c = WSClient::New("tcp://127.0.0.1:" + std::to_string(s.Port()), "/websocket",
                         {OnReconnect([reconnected] { reconnected.TrySend({}); })});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Start());
  reconnected.Recv();  // after a back-off of one to two seconds
  EXPECT_EQ(s.Connections(), 2);
  ASSERT_TRUE((*c)->Call(cc::Background(), "status", {}));
  auto r = (*c)->ResponsesCh().Recv();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.ID, JSONRPCID::Int(0));
  EXPECT_EQ(r.value.Result, R"({"method":"status"})");
  ASSERT_TRUE((*c)->Stop());
}

// After a normal close the client redials only when a write fails; that request is written
// first on the new connection.
TEST(WSClient, RequestWhoseWriteFailedIsResentAfterTheRedial) {
  FlakyServer s(ws::kCloseNormalClosure);
  auto c = WSClient::New("tcp://127.0.0.1:" + std::to_string(s.Port()), "/websocket");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Start());
  s.FirstDone().Recv();
  EXPECT_EQ(s.Connections(), 1);  // no redial after a normal close by itself
  ASSERT_TRUE((*c)->Call(cc::Background(), "second", {}));
  auto r = (*c)->ResponsesCh().Recv();  // after a back-off of one to two seconds
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.ID, JSONRPCID::Int(0));
  EXPECT_EQ(r.value.Result, R"({"method":"second"})");
  EXPECT_EQ(s.Connections(), 2);
  ASSERT_TRUE((*c)->Stop());
}

}  // namespace
}  // namespace engine::rpc::jsonrpc::client
