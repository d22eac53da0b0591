#include "platform/websocket/websocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/http/server.h"
#include "platform/http/test_util.h"
#include "platform/testing/temp_dir.h"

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

// Two ends of a connected socket: `ours` is read through a Conn, `peer` speaks raw frames.
struct SocketPair {
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    ours = sv[0];
    peer = sv[1];
  }
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  void Send(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::send(peer, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // What the Conn sent back, read until it closed or went quiet.
  std::string Received() const {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int ours = -1;  // owned by the Conn made over it
  int peer = -1;
};

// A frame as a client sends it (masked), with the payload length in the shortest form unless
// `declared` overrides it.
std::string ClientFrame(uint8_t b0, std::string_view payload, std::optional<uint64_t> declared = {}) {
  uint64_t len = declared.value_or(payload.size());
  std::string f{static_cast<char>(b0)};
  if (len < 126) {
    f.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(len >> (8 * i)));
  }
  const char key[4] = {9, 8, 7, 6};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// Lowers this process's peak resident memory to its current use.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Peak and current resident memory, in bytes.
size_t PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
size_t CurrentMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A header that declares 15 MiB (within both caps) and brings 100 bytes: the reader's memory
// follows the bytes that arrived, not the length declared.
TEST(WebsocketTest, MemoryFollowsBytesReceivedNotDeclaredLengths) {
  SocketPair sp;
  auto conn = internal::OverSocket(sp.ours, false, ConnLimits{});
  sp.Send(ClientFrame(0x82, std::string(100, 'x'), 15u << 20));
  ::shutdown(sp.peer, SHUT_WR);
  ResetPeakMemory();
  const size_t before = CurrentMemory();
  auto r = conn->ReadMessage();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_LT(PeakMemory() - before, size_t{4} << 20);
}

// Truncated, oversized and malformed input: each read fails with its own error, and a peer that
// broke the protocol is sent the close code that says why.
TEST(WebsocketTest, BadFramesFailTheRead) {
  const std::string big(3000, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
    int close_code;  // 0: nothing sent back
  };
  const Case cases[] = {
      {"truncated header", std::string("\x82", 1), "websocket: close 1006 (abnormal closure): unexpected EOF", 0},
      {"truncated length", std::string("\x82\xfe\x01", 3), "websocket: close 1006 (abnormal closure): unexpected EOF", 0},
      {"truncated payload", ClientFrame(0x81, "hello").substr(0, 8), "websocket: close 1006 (abnormal closure): unexpected EOF", 0},
      {"frame over the frame cap", ClientFrame(0x82, "", uint64_t{2048}), "websocket: frame too large", kCloseMessageTooBig},
      {"message over the read limit in pieces", ClientFrame(0x02, std::string(900, 'a')) + ClientFrame(0x80, std::string(900, 'a')),
       "websocket: read limit exceeded", kCloseMessageTooBig},
      {"length with the top bit set", ClientFrame(0x82, "", uint64_t{1} << 63), "websocket: invalid frame length", kCloseProtocolError},
      {"unmasked", std::string("\x81\x02hi", 4), "websocket: received unmasked frame from client", kCloseProtocolError},
      {"reserved bits", ClientFrame(0xc1, "hi"), "websocket: unexpected reserved bits 0x40", kCloseProtocolError},
      {"unknown opcode", ClientFrame(0x83, "hi"), "websocket: unknown opcode 3", kCloseProtocolError},
      {"fragmented ping", ClientFrame(0x09, "p"), "websocket: invalid control frame", kCloseProtocolError},
      {"long ping", ClientFrame(0x89, big.substr(0, 126)), "websocket: invalid control frame", kCloseProtocolError},
      {"lone continuation", ClientFrame(0x80, "x"), "websocket: continuation after final message frame", kCloseProtocolError},
      {"text not UTF-8", ClientFrame(0x81, "\xc3\x28"), "websocket: invalid utf8 in text message", kCloseInvalidFramePayloadData},
      {"one-byte close", ClientFrame(0x88, "x"), "websocket: invalid close frame", kCloseProtocolError},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    ConnLimits limits;
    limits.read_limit = 1024;
    limits.frame_limit = 1000;
    auto conn = internal::OverSocket(sp.ours, false, limits);
    sp.Send(c.bytes);
    ::shutdown(sp.peer, SHUT_WR);
    auto r = conn->ReadMessage();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    conn.reset();  // closes the socket: what it sent back ends there
    std::string back = sp.Received();
    if (c.close_code == 0) {
      EXPECT_EQ(back, "") << c.name;
    } else {
      ASSERT_EQ(back.size(), 4u) << c.name;
      EXPECT_EQ(back.substr(0, 2), std::string("\x88\x02", 2)) << c.name;
      EXPECT_EQ((static_cast<uint8_t>(back[2]) << 8) | static_cast<uint8_t>(back[3]), c.close_code) << c.name;
    }
  }
}

TEST(WebsocketTest, ReadTimeoutEndsASilentPeerAndPongsKeepAQuietOneAlive) {
  ConnLimits limits;
  limits.read_timeout = std::chrono::milliseconds(300);
  {
    SocketPair sp;
    auto silent = internal::OverSocket(sp.ours, false, limits);
    auto r = silent->ReadMessage();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "websocket: read: i/o timeout");
  }
  SocketPair sp;
  int client_fd = sp.peer;
  sp.peer = -1;  // the client Conn owns it now
  ::fcntl(client_fd, F_SETFL, ::fcntl(client_fd, F_GETFL) | O_NONBLOCK);
  auto server = internal::OverSocket(sp.ours, false, limits);
  auto client = internal::OverSocket(client_fd, true, ConnLimits{});
  std::atomic<int> pongs{0};
  server->SetPongHandler([&](std::string_view) { ++pongs; });
  std::atomic<bool> stop{false};
  // The client only reads (and so answers pings); the server pings far more often than its
  // time-out while the client sends nothing.
  std::thread client_reader([&] {
    while (client->ReadMessage()) {
    }
  });
  std::thread pinger([&] {
    while (!stop) {
      (void)server->Ping("alive?");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Result<Message> got = Err("not read");
  std::atomic<bool> read_ended{false};
  std::thread server_reader([&] {
    got = server->ReadMessage();
    read_ended = true;
  });
  // Quiet for several time-outs, with only pongs arriving (a read that timed out anyway ends
  // the wait: the pongs stop with it).
  while (pongs < 60 && !read_ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(client->WriteText("still here").has_value());
  server_reader.join();
  stop = true;
  pinger.join();
  (void)server->WriteClose(kCloseNormalClosure);
  client_reader.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->data, "still here");
}

// The dial goes through the given unix socket; the URL's host only fills the Host header.
TEST(WebsocketTest, DialsThroughAUnixSocket) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "ws.sock").string();
  http::Server server([](http::Request& r, http::ResponseWriter& w) {
    auto conn = Upgrade(r, w);
    if (!conn) return;
    while (auto m = (*conn)->ReadMessage()) (void)(*conn)->WriteText(r.host + ":" + m->data);
  });
  ASSERT_TRUE(server.ListenUnix(path).has_value());
  DialOptions opt;
  opt.unix_socket = path;
  auto conn = Dial("ws://.ws.sock/websocket", {}, opt);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  ASSERT_TRUE((*conn)->WriteText("hi").has_value());
  auto m = (*conn)->ReadMessage();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->data, ".ws.sock:hi");

  opt.unix_socket = (dir.path / "none.sock").string();
  auto missing = Dial("ws://.ws.sock/websocket", {}, opt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("dial unix"), std::string::npos) << missing.error().Text();
}

}  // namespace
}  // namespace platform::websocket
