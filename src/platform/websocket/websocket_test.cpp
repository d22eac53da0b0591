#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/http/server.h"
#include "platform/http/test_util.h"

namespace platform::websocket {
namespace {

// An echo server: text and binary messages come back as they were sent; "close:<code>" makes
// the server close with that code.
struct EchoServer {
  EchoServer()
      : server([this](http::Request& r, http::ResponseWriter& w) {
          UpgradeOptions opt;
          opt.read_limit = 1024;
          auto conn = Upgrade(r, w, opt);
          if (!conn) {
            SetError(conn.error().Text());
            return;
          }
          while (true) {
            auto m = (*conn)->ReadMessage();
            if (!m) {
              SetError(m.error().Text());
              return;
            }
            if (m->data.starts_with("close:")) {
              (void)(*conn)->WriteClose(std::stoi(m->data.substr(6)), "bye");
              continue;  // read until the client answers the close
            }
            (void)(*conn)->WriteMessage(m->type, m->data);
          }
        }) {
    EXPECT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server.Port()) + "/websocket"; }
  void SetError(std::string e) {
    std::lock_guard lock(mu);
    last_error = std::move(e);
  }
  std::string LastError() {
    std::lock_guard lock(mu);
    return last_error;
  }
  // Declared before the server, so they outlive its handler threads.
  std::mutex mu;
  std::string last_error;  // guarded by mu
  http::Server server;
};

TEST(WebsocketTest, EchoTextBinaryPingAndClose) {
  EchoServer es;
  auto conn = Dial(es.Url());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto& c = **conn;
  std::string pong;
  c.SetPongHandler([&](std::string_view p) { pong = p; });
  ASSERT_TRUE(c.WriteText("hello 世界").has_value());
  auto m = c.ReadMessage();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, "hello 世界");

  std::string binary("\x00\xff\x01", 3);
  binary += std::string(500, 'b');  // a 16-bit length
  ASSERT_TRUE(c.Ping("are you there").has_value());
  ASSERT_TRUE(c.WriteMessage(MessageType::kBinary, binary).has_value());
  m = c.ReadMessage();  // the pong is handled on the way
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->data, binary);
  EXPECT_EQ(pong, "are you there");

  EXPECT_FALSE(c.WriteText(std::string("\xff\xfe", 2)).has_value());  // not UTF-8

  ASSERT_TRUE(c.WriteText("close:4001").has_value());
  auto closed = c.ReadMessage();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "websocket: close 4001: bye");
  EXPECT_EQ(c.CloseStatus()->first, 4001);
}

TEST(WebsocketTest, ReadLimitClosesWithMessageTooBig) {
  EchoServer es;
  {
    auto conn = Dial(es.Url());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->WriteText(std::string(2000, 'x')).has_value());  // over the server's 1024
    auto r = (*conn)->ReadMessage();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ((*conn)->CloseStatus()->first, kCloseMessageTooBig);
  }
  es.server.Shutdown();
  EXPECT_EQ(es.LastError(), "websocket: read limit exceeded");
}

// A hand-made client checks the wire: the 101 answer, and a fragmented masked message with a
// ping between its fragments.
TEST(WebsocketTest, HandshakeAndFragmentsOnTheWire) {
  EchoServer es;
  http::testing::RawConn raw(es.server.Port());
  ASSERT_TRUE(raw.Send("GET /websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head = raw.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  auto frame = [](uint8_t b0, std::string payload) {
    std::string f{static_cast<char>(b0), static_cast<char>(0x80 | payload.size())};
    const char key[4] = {1, 2, 3, 4};
    f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
  };
  ASSERT_TRUE(raw.Send(frame(0x01, "Hel") + frame(0x89, "p") + frame(0x80, "lo")));
  std::string out = raw.ReadUntil("Hello");
  // Server frames are unmasked: the pong, then the echoed text.
  EXPECT_EQ(out, std::string("\x8a\x01p\x81\x05Hello", 10));
}

TEST(WebsocketTest, RefusedHandshakes) {
  EchoServer es;
  struct Case {
    const char* name;
    std::string extra;
    const char* status;
  };
  const Case cases[] = {
      {"not an upgrade", "Connection: keep-alive\r\nUpgrade: websocket\r\n", "HTTP/1.1 400"},
      {"bad version", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n", "HTTP/1.1 400"},
      {"foreign origin",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.test\r\n",
       "HTTP/1.1 403"},
      {"bad key", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    http::testing::RawConn raw(es.server.Port());
    ASSERT_TRUE(raw.Send("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extra + "\r\n"));
    EXPECT_TRUE(raw.ReadUntil("\r\n").starts_with(c.status)) << c.name;
  }
  EXPECT_FALSE(Dial("wss://127.0.0.1:1/").has_value());
  http::Server plain([](http::Request&, http::ResponseWriter& w) { (void)w.Write("not a websocket"); });
  ASSERT_TRUE(plain.Listen("127.0.0.1", 0).has_value());
  auto refused = Dial("ws://127.0.0.1:" + std::to_string(plain.Port()) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("bad handshake"), std::string::npos);
}

TEST(WebsocketTest, ReaderAndWriterOnDifferentThreads) {
  EchoServer es;
  auto conn = Dial(es.Url());
  ASSERT_TRUE(conn.has_value());
  auto& c = **conn;
  constexpr int kMessages = 200;
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(c.WriteText(std::to_string(i)).has_value());
  });
  for (int i = 0; i < kMessages; ++i) {
    auto m = c.ReadMessage();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, std::to_string(i));
  }
  writer.join();
}

}  // namespace
}  // namespace platform::websocket
