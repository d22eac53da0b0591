// The websocket connection of the dialing transport over loopback TCP: the handshake, data
// both ways across message boundaries, control frames, closes, refused frames, a declared
// length far beyond what arrives, and the addresses it dials.
#include "p2p/transport/websocket/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/testing.h"
#include "p2p/transport/testing.h"
#include "p2p/transport/websocket/testing.h"
#include "platform/concurrency/executor.h"

namespace p2p::transport::websocket {
namespace {

namespace cc = platform::concurrency;
namespace frame = platform::websocket::frame;
using core::transport::RawConnPtr;
using platform::Bytes;

struct Pair {
  RawConnPtr client, server;        // websocket connections
  RawConnPtr rawClient, rawServer;  // the TCP connections under them
};

Pair Connect() {
  auto [a, b] = testing::RawPair();
  Pair p{nullptr, nullptr, a, b};
  std::thread server([&] {
    auto s = AcceptHandshake(b);
    ASSERT_TRUE(s) << s.error().Text();
    p.server = *s;
  });
  auto c = cc::BlockOn(ClientHandshake(a, "127.0.0.1:1"));
  server.join();
  EXPECT_TRUE(c) << c.error().Text();
  if (c) p.client = *c;
  return p;
}

Bytes ReadN(core::transport::RawConn& c, size_t n) {
  auto r = core::transport::testing::ReadExactly(c, n);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Bytes{};
}

// An unmasked frame as a server sends it.
Bytes ServerFrame(uint8_t op, std::string_view payload, bool fin = true, bool mask = false) {
  uint8_t head[frame::kMaxHeaderSize];
  const uint8_t key[4] = {1, 2, 3, 4};
  size_t n = frame::EncodeHeader(head, op, payload.size(), mask ? key : nullptr);
  if (!fin) head[0] &= 0x7f;
  Bytes out(head, head + n);
  size_t at = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  if (mask) frame::ApplyMask(out.data() + at, payload.size(), key, 0);
  return out;
}

// Reads one client frame from the raw side: its opcode and unmasked payload.
std::pair<uint8_t, std::string> ReadClientFrame(core::transport::RawConn& raw) {
  Bytes head = ReadN(raw, 2);
  Bytes buf = head;
  for (;;) {
    auto parsed = frame::ParseHeader(buf, /*client=*/false, 0);
    if (auto* h = std::get_if<frame::Header>(&parsed)) {
      Bytes payload = ReadN(raw, h->length);
      frame::ApplyMask(payload.data(), payload.size(), h->key, 0);
      return {h->op, platform::ToString(payload)};
    }
    if (std::get_if<frame::HeaderError>(&parsed)) {
      ADD_FAILURE() << "bad client frame";
      return {};
    }
    Bytes more = ReadN(raw, 1);
    buf.insert(buf.end(), more.begin(), more.end());
  }
}

TEST(Websocket, CarriesBytesBothWaysAcrossMessages) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  Bytes big(300 * 1024);  // several messages of the writer
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 10));
  std::thread writer([&] { ASSERT_TRUE(p.client->Write(big)); });
  EXPECT_EQ(ReadN(*p.server, big.size()), big);
  writer.join();
  ASSERT_TRUE(p.server->Write(platform::AsBytes(std::string("back"))));
  EXPECT_EQ(platform::ToString(ReadN(*p.client, 4)), "back");
  EXPECT_EQ(p.client->RemoteMultiaddr().String().substr(0, 19), "/ip4/127.0.0.1/tcp/");
  EXPECT_TRUE(p.client->RemoteMultiaddr().String().ends_with("/ws"));
}

TEST(Websocket, FragmentsTextAndPingsMakeOneStreamAndPingsGetPongs) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  Bytes wire;
  for (const auto& f : {ServerFrame(frame::kOpText, "hel", false), ServerFrame(frame::kOpPing, "are you there"),
                        ServerFrame(frame::kOpCont, "lo ", true), ServerFrame(frame::kOpBinary, ""),
                        ServerFrame(frame::kOpPong, "unasked"), ServerFrame(frame::kOpBinary, "world")}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(p.rawServer->Write(wire));
  EXPECT_EQ(platform::ToString(ReadN(*p.client, 11)), "hello world");
  auto [op, payload] = ReadClientFrame(*p.rawServer);
  EXPECT_EQ(op, frame::kOpPong);
  EXPECT_EQ(payload, "are you there");
}

TEST(Websocket, ClosesAndRefusedFrames) {
  struct Case {
    std::string name;
    Bytes frames;
    std::string readError;  // "EOF" for the end of data
    int closeSent;          // the code of the client's close frame; 0: the TCP side just ends
  };
  auto cat = [](std::initializer_list<Bytes> fs) {
    Bytes out;
    for (const auto& f : fs) out.insert(out.end(), f.begin(), f.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"normal close", ServerFrame(frame::kOpClose, std::string("\x03\xe8", 2)), "EOF", 1000},
      {"close without code", ServerFrame(frame::kOpClose, ""), "EOF", -1},
      {"going away", ServerFrame(frame::kOpClose, std::string("\x03\xe9") + "bye"), "websocket: close 1001 (going away): bye", 1001},
      {"masked by the server", ServerFrame(frame::kOpBinary, "x", true, true),
       "websocket: received masked frame from server", 1002},
      {"reserved bits", Bytes{0xc2, 0x00}, "websocket: unexpected reserved bits 0x40", 1002},
      {"unknown opcode", Bytes{0x83, 0x00}, "websocket: unknown opcode 3", 1002},
      {"long ping", cat({Bytes{0x89, 0x7e, 0x00, 0x80}, Bytes(128, 'p')}), "websocket: invalid control frame", 1002},
      {"stray continuation", ServerFrame(frame::kOpCont, "x"), "websocket: continuation after final message frame", 1002},
      {"new message inside a fragmented one",
       cat({ServerFrame(frame::kOpBinary, "a", false), ServerFrame(frame::kOpBinary, "b")}),
       "websocket: data frame inside a fragmented message", 1002},
      {"bad close code", ServerFrame(frame::kOpClose, std::string("\x03\xed", 2)), "websocket: invalid close code", 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Connect();
    ASSERT_TRUE(p.client);
    ASSERT_TRUE(p.rawServer->Write(c.frames));
    uint8_t buf[256];
    platform::Result<size_t> r;
    std::string data;
    while ((r = p.client->Read(buf))) data.append(reinterpret_cast<char*>(buf), *r);
    EXPECT_EQ(r.error().Text(), c.readError);
    // Later reads keep failing the same way.
    EXPECT_EQ(p.client->Read(buf).error().Text(), c.readError);
    auto [op, payload] = ReadClientFrame(*p.rawServer);
    EXPECT_EQ(op, frame::kOpClose);
    if (c.closeSent > 0) {
      ASSERT_GE(payload.size(), 2u);
      EXPECT_EQ(uint8_t(payload[0]) << 8 | uint8_t(payload[1]), c.closeSent);
    } else {
      EXPECT_TRUE(payload.empty());
    }
  }
}

TEST(Websocket, DeclaredLengthDoesNotBecomeMemoryAndAnAbruptEndIsAnError) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  // A frame declaring 2^40 bytes, of which 5 arrive before the socket ends.
  Bytes wire{0x82, 0x7f, 0, 0, 0x01, 0, 0, 0, 0, 0};
  for (char ch : std::string("hello")) wire.push_back(uint8_t(ch));
  ASSERT_TRUE(p.rawServer->Write(wire));
  EXPECT_EQ(platform::ToString(ReadN(*p.client, 5)), "hello");
  ASSERT_TRUE(p.rawServer->Close());
  uint8_t buf[64];
  auto r = p.client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(Websocket, HandshakeRefusals) {
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n",
      "garbage\r\n\r\n",
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a);
    auto [c, s] = testing::RawPair();
    ASSERT_TRUE(s->Write(platform::AsBytes(a)));
    auto r = cc::BlockOn(ClientHandshake(c, "127.0.0.1:1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("websocket: bad handshake")) << r.error().Text();
  }
  // A server that never ends its header stops the read at 64 KiB.
  auto [c, s] = testing::RawPair();
  std::thread flood([&] {
    std::string line = "HTTP/1.1 101 Switching Protocols\r\n";
    (void)s->Write(platform::AsBytes(line));
    std::string filler = "X-Filler: " + std::string(1000, 'x') + "\r\n";
    for (int i = 0; i < 100; ++i)
      if (!s->Write(platform::AsBytes(filler))) break;
  });
  auto r = cc::BlockOn(ClientHandshake(c, "127.0.0.1:1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("websocket: bad handshake")) << r.error().Text();
  (void)c->Close();
  flood.join();
}

TEST(Websocket, TransportDialsWsAddressesOnlyAndDoesNotListen) {
  WebsocketTransport t(nullptr);
  EXPECT_TRUE(t.CanDial(multiaddr::StringCast("/ip4/127.0.0.1/tcp/4001/ws")));
  EXPECT_TRUE(t.CanDial(multiaddr::StringCast("/ip6/::1/tcp/4001/ws")));
  EXPECT_FALSE(t.CanDial(multiaddr::StringCast("/ip4/127.0.0.1/tcp/4001")));
  EXPECT_FALSE(t.CanDial(multiaddr::StringCast("/ip4/127.0.0.1/udp/4001/ws")));
  EXPECT_FALSE(t.CanDial(multiaddr::StringCast("/dns4/example.com/tcp/80/ws")));
  EXPECT_FALSE(t.CanDial(multiaddr::StringCast("/ip4/127.0.0.1/tcp/1/ws/p2p-circuit")));
  EXPECT_TRUE(t.Listen(multiaddr::StringCast("/ip4/127.0.0.1/tcp/0/ws")).error().Is(ErrNoListen()));
  EXPECT_EQ(t.Protocols(), std::vector<int>{multiaddr::P_WS});
}

}  // namespace
}  // namespace p2p::transport::websocket
