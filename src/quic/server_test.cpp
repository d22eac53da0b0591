#include "quic/server.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/concurrency/executor.h"
#include "quic/libp2ptls/certificate.h"
#include "quic/session_test_util.h"
#include "quic/stream_test_util.h"

namespace quic {

struct serverQueueAccess {
  static platform::concurrency::SerialQueue& queue(baseServer& s) { return *s.queue_; }
  static bool closed(baseServer& s) {
    std::lock_guard l(s.mutex_);
    return s.closed_;
  }
  // What serving an Initial does once it has passed every check.
  static std::shared_ptr<quicSession> makeSession(baseServer& s, const Addr& from) {
    return s.createNewSession(from, std::nullopt, ConnectionID(Bytes(8, 1)), ConnectionID(Bytes(8, 2)),
                              ConnectionID(Bytes(8, 3)), protocol::VersionTLS);
  }
};

namespace {

using namespace std::chrono_literals;
using namespace protocol;  // NOLINT
using platform::concurrency::Background;
using platform::concurrency::ExecutorPool;
using platform::concurrency::RunSync;
using platform::net::UdpEndpoint;
using platform::net::UdpSocket;
using testing::bindLoopback;
using testing::Endpoints;
using testing::eventually;

// Log lines of one logger, for the checks on what the server reports.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<utils::Logger> logger =
      utils::NewLogger(utils::LogLevelDebug, "server", &LogCapture::sink, this);
  static void sink(const std::string& line, void* ctx) {
    auto* c = static_cast<LogCapture*>(ctx);
    std::lock_guard l(c->mu);
    c->lines.push_back(line);
  }
  bool has(const std::string& s) {
    std::lock_guard l(mu);
    for (auto& line : lines)
      if (line.find(s) != std::string::npos) return true;
    return false;
  }
};

void sendRaw(UdpSocket& s, const Bytes& b, const UdpEndpoint& to) {
  auto r = RunSync(ExecutorPool::Network().Executor(), s.SendTo(b, to));
  ASSERT_TRUE(r.has_value());
}

std::optional<Bytes> recvRaw(UdpSocket& s, std::chrono::milliseconds wait) {
  Bytes buf(2000);
  auto r = RunSync(ExecutorPool::Network().Executor(),
                   s.ReceiveFrom(buf, std::chrono::steady_clock::now() + wait));
  if (!r) return std::nullopt;
  buf.resize(r->first);
  return buf;
}

// A long-header datagram of `total` bytes with a consistent Length field; an Initial carries a
// token of `tokenLen` bytes.
Bytes longHeader(uint8_t first, uint32_t version, size_t dcidLen, size_t total, size_t tokenLen = 0) {
  Bytes b = {first, static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
             static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version), static_cast<uint8_t>(dcidLen)};
  for (size_t i = 0; i < dcidLen; i++) b.push_back(static_cast<uint8_t>(0x10 + i));
  b.push_back(8);
  for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(0x20 + i));
  if ((first & 0x30) == 0) {  // Initial: the token
    b.push_back(static_cast<uint8_t>(tokenLen));
    for (size_t i = 0; i < tokenLen; i++) b.push_back(static_cast<uint8_t>(0x30 + i));
  }
  size_t length = total - b.size() - 2;
  b.push_back(static_cast<uint8_t>(0x40 | (length >> 8)));
  b.push_back(static_cast<uint8_t>(length));
  b.resize(total, 0);
  return b;
}

TEST(Server, AnswersUnknownDatagramsOnlyAsTheProtocolAllows) {
  struct Case {
    const char* name;
    Bytes datagram;
    size_t reply;  // 0: no answer
    std::string log;
  };
  const std::vector<Case> cases = {
      {"version 1 Initial of 1200 bytes", longHeader(0xc3, 0x1, 8, 1200), 31, "sending Version Negotiation"},
      {"version 1 Initial of 1000 bytes", longHeader(0xc3, 0x1, 8, 1000), 0,
       "Dropping a packet that is too small to be a valid Initial (1000 bytes)"},
      {"draft-24 Initial of 1199 bytes", longHeader(0xc3, VersionTLS, 8, 1199), 0,
       "Dropping a packet that is too small to be a valid Initial (1199 bytes)"},
      {"7-byte destination ID", longHeader(0xc3, VersionTLS, 7, 1200), 0,
       "Error occurred handling initial packet: too short connection ID"},
      {"Handshake packet", longHeader(0xe3, VersionTLS, 8, 1200), 0, ""},
      // A token does not make an Initial authentic: its keys come from the destination ID.
      {"Initial with a token that does not open", longHeader(0xc3, VersionTLS, 8, 1200, 4), 0,
       "Dropping an Initial packet that could not be opened"},
      {"Initial with a token and a 7-byte destination ID that does not open",
       longHeader(0xc3, VersionTLS, 7, 1200, 4), 0, "Dropping an Initial packet that could not be opened"},
      {"Length beyond the datagram",
       [] {
         Bytes b = longHeader(0xc3, VersionTLS, 8, 1200);
         b[24] = 0x7f;
         b[25] = 0xff;
         return b;
       }(),
       0, "Error parsing packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints e;
    LogCapture logs;
    e.server->setLogger(logs.logger);
    auto raw = bindLoopback();
    sendRaw(*raw, c.datagram, e.serverSock->LocalEndpoint());
    auto got = recvRaw(*raw, c.reply ? 10000ms : 300ms);
    if (c.reply) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), c.reply);
      EXPECT_TRUE(wire::IsVersionNegotiationPacket(*got));
    } else {
      EXPECT_FALSE(got.has_value());
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(eventually([&] { return logs.has(c.log); })) << c.log;
    }
    // None of these datagrams may leave a session behind.
    EXPECT_EQ(e.server->handshaking(), 0);
    raw->Close();
  }
}

TEST(Server, DialFailsForAWrongPeerAndTimesOutWithoutAServer) {
  {
    Endpoints e;
    auto r = e.dial(nullptr, 20s, testing::newHostKey());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("CRYPTO_ERROR"), std::string::npos) << r.error().Text();
  }
  {
    // Nobody answers: the handshake time-out ends the dial.
    auto silent = bindLoopback();
    auto sock = bindLoopback();
    Config conf;
    conf.HandshakeTimeout = 1s;
    auto key = testing::newHostKey();
    auto tls = testing::tlsFor(key, key);
    auto conn = newUDPPacketConn(sock);
    auto r = DialContext(Background(), conn, addrFromEndpoint(silent->LocalEndpoint()), "silent", &tls, &conf);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("Handshake did not complete in time"), std::string::npos)
        << r.error().Text();
    testing::closeAndWait(*conn);
    silent->Close();
  }
}

// A handshake that one side refuses fails on both: the refusing side closes with its TLS alert
// and the other hears it in the CONNECTION_CLOSE, whichever side it is and however far its own
// handshake went (a client whose certificate the server refuses has already sent its Finished).
TEST(Server, RefusedHandshakesFailOnBothEnds) {
  using handshake::TLSConfig;
  auto withoutSignedKey = [](TLSConfig& t) {
    auto cert = libp2ptls::makeCertificate(t.identity.privateKeyDER, {}, -3600, 3600);
    ASSERT_TRUE(cert.has_value());
    t.identity.certificateDER = *cert;
  };
  struct Case {
    const char* name;
    std::function<void(TLSConfig&)> server;
    std::function<void(TLSConfig&)> client;
    bool serverRefuses;  // else the client refuses
    uint64_t code;
  };
  const Case cases[] = {
      {"client expects another peer", nullptr,
       [](TLSConfig& t) { t.expectedPeer = *p2p::core::peer::IDFromPrivateKey(*testing::newHostKey()); },
       false, 0x100 + 42},
      {"server certificate without the signed key", withoutSignedKey, nullptr, false, 0x100 + 42},
      {"client certificate without the signed key", nullptr, withoutSignedKey, true, 0x100 + 42},
      {"client offers no ALPN", nullptr, [](TLSConfig& t) { t.NextProtos.clear(); }, true, 0x100 + 120},
      {"server selects none of the client's", [](TLSConfig& t) { t.NextProtos = {"h3"}; }, nullptr, true,
       0x100 + 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Endpoints e({}, [&](TLSConfig& t) {
      if (c.server) c.server(t);
    });
    e.server->setLogger(logs.logger);
    auto tls = testing::tlsFor(e.clientKey, e.serverKey);
    if (c.client) c.client(tls);
    auto dialed = e.dialWith(tls);
    // The client: the dial fails, or (when only the server refuses, after the client's
    // Finished) the session it gave ends with the server's alert.
    std::optional<Error> clientErr;
    if (!dialed) {
      clientErr = dialed.error();
    } else {
      auto qs = std::dynamic_pointer_cast<quicSession>(*dialed);
      ASSERT_TRUE(qs);
      ASSERT_TRUE(eventually([&] { return qs->Context().Err().has_value(); }));
      clientErr = qs->runError();
    }
    ASSERT_TRUE(clientErr.has_value());
    ASSERT_TRUE(clientErr->Quic()) << clientErr->Text();
    EXPECT_EQ(clientErr->Quic()->ErrorCode_, c.code) << clientErr->Text();
    // The server: its session ends with the same alert, as its own or as the peer's, and never
    // reaches the accept queue.
    const std::string line = c.serverRefuses ? "Closing session with error: CRYPTO_ERROR"
                                             : "Peer closed session with error: CRYPTO_ERROR";
    EXPECT_TRUE(eventually([&] { return logs.has(line); })) << line;
    EXPECT_TRUE(eventually([&] { return e.server->handshaking() == 0; }));
    EXPECT_EQ(e.server->sessionQueueLen(), 0);
    auto [ctx, cancel] = platform::concurrency::WithTimeout(Background(), 200ms);
    EXPECT_FALSE(e.server->Accept(ctx).has_value());
    cancel();
  }
}

TEST(Server, ClientGivesUpWithoutACommonVersion) {
  auto fake = bindLoopback();
  auto sock = bindLoopback();
  auto key = testing::newHostKey();
  auto conn = newUDPPacketConn(sock);
  std::optional<Result<std::shared_ptr<Session>>> r;
  std::thread dialer([&] {
    auto tls = testing::tlsFor(key, key);
    r = DialContext(Background(), conn, addrFromEndpoint(fake->LocalEndpoint()), "fake", &tls, nullptr);
  });
  // Answer the first Initial with a Version Negotiation packet offering only version 1.
  Bytes buf(2000);
  auto got = RunSync(ExecutorPool::Network().Executor(),
                     fake->ReceiveFrom(buf, std::chrono::steady_clock::now() + 20s));
  ASSERT_TRUE(got.has_value());
  auto parsed = wire::ParsePacket(ByteView(buf.data(), got->first), 4);
  ASSERT_TRUE(parsed.has_value());
  Bytes vn = wire::ComposeVersionNegotiation(parsed->hdr.SrcConnectionID, parsed->hdr.DestConnectionID, {0x1});
  sendRaw(*fake, vn, got->second);
  dialer.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().Text().find("No compatible QUIC version found. We support"), std::string::npos)
      << r->error().Text();
  testing::closeAndWait(*conn);
  fake->Close();
}

TEST(Server, SilentPeerIsTimedOutAndKeepAliveNeverSpins) {
  struct Case {
    bool keepAlive;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.keepAlive ? "keep-alive" : "plain");
    Config sconf;
    sconf.IdleTimeout = 2s;
    Endpoints e(sconf);
    std::thread acceptor([&] { (void)e.server->Accept(Background()); });
    Config conf;
    conf.IdleTimeout = 2s;
    conf.KeepAlive = c.keepAlive;
    auto s = e.dial(&conf);
    acceptor.join();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto qs = std::dynamic_pointer_cast<quicSession>(*s);
    const uint64_t before = statsOf(*qs).loopIterations;
    // The server vanishes without a word.
    e.serverSock->Close();
    ASSERT_TRUE(eventually([&] { return qs->Context().Err().has_value(); }));
    auto err = qs->runError();
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->Text().find("No recent network activity"), std::string::npos) << err->Text();
    // A keep-alive PING that goes unanswered must not turn the wait into a busy loop.
    EXPECT_LT(statsOf(*qs).loopIterations - before, 500u);
  }
}

TEST(Server, FullAcceptQueueAnswersServerBusy) {
  Endpoints e;
  std::vector<std::shared_ptr<Session>> dialed;
  for (int i = 0; i < MaxAcceptQueueSize; i++) {
    auto s = e.dial();
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().Text();
    dialed.push_back(*s);
  }
  ASSERT_TRUE(eventually([&] { return e.server->sessionQueueLen() == MaxAcceptQueueSize; }));
  auto busy = e.dial();
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().Text().find("SERVER_BUSY"), std::string::npos) << busy.error().Text();
  ASSERT_TRUE(e.server->Accept(Background()).has_value());
  auto next = e.dial();
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  for (auto& s : dialed) (void)s->Close();
  (void)(*next)->Close();
}

TEST(Server, CloseAndSocketFailureAtOnceNeverWaitOnEachOther) {
  for (int i = 0; i < 20; i++) {
    Endpoints e;
    std::thread closer([&] { e.serverSock->Close(); });
    EXPECT_TRUE(e.server->Close().has_value());
    closer.join();
    auto r = e.server->Accept(Background());
    ASSERT_FALSE(r.has_value());
  }
  Endpoints e;
  ASSERT_TRUE(e.server->Close().has_value());
  ASSERT_TRUE(e.server->Close().has_value());
  auto r = e.server->Accept(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "server closed");
}

// A datagram being served while the server closes may make its session after Close has begun:
// Close must end that session too, not leave it to wait for its handshake's time-out.
TEST(Server, ASessionMadeWhileTheServerClosesIsClosedWithTheOthers) {
  auto conn = std::make_shared<testing::readWatchingConn>(newUDPPacketConn(bindLoopback()));
  const auto tls = testing::tlsFor(testing::newHostKey());
  Config conf;
  conf.HandshakeTimeout = std::chrono::seconds(120);
  conf.IdleTimeout = std::chrono::seconds(120);
  auto server = Listen(conn, &tls, &conf);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  baseServer& b = **server;
  auto raw = bindLoopback();
  const Addr from = addrFromEndpoint(raw->LocalEndpoint());
  std::mutex mu;
  std::shared_ptr<quicSession> made;
  std::atomic<bool> serving{false};
  auto serve = [](baseServer* b, Addr from, std::mutex* mu, std::shared_ptr<quicSession>* made,
                  std::atomic<bool>* serving) -> Task<void> {
    serving->store(true);
    // The close has begun; a close that does not wait for this task has swept its sessions
    // well within the pause.
    while (!serverQueueAccess::closed(*b)) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    auto s = serverQueueAccess::makeSession(*b, from);
    std::lock_guard l(*mu);
    *made = std::move(s);
    co_return;
  };
  ASSERT_TRUE(serverQueueAccess::queue(b).TrySpawn(serve(&b, from, &mu, &made, &serving)));
  ASSERT_TRUE(eventually([&] { return serving.load(); }));
  ASSERT_TRUE(b.Close().has_value());
  std::shared_ptr<quicSession> s;
  {
    std::lock_guard l(mu);
    s = made;
  }
  // Refused by the closed map or made and then closed: either way it is over within moments.
  if (s) {
    EXPECT_TRUE(eventually([&] { return s->Context().Err().has_value(); }));
    (void)s->Close();
  }
  raw->Close();
  testing::closeAndWait(*conn);
}

// ---- closing ----

struct countingConn : connection {
  std::mutex mu;
  std::vector<Bytes> writes;
  bool fail = false;
  Task<Result<void>> Write(ByteView b) override {
    std::lock_guard l(mu);
    writes.emplace_back(b.begin(), b.end());
    if (fail) co_return Fail("write failed");
    co_return Result<void>{};
  }
  void SetCurrentRemoteAddr(Addr) override {}
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  size_t count() {
    std::lock_guard l(mu);
    return writes.size();
  }
};

receivedPacket dummyPacket() {
  receivedPacket p;
  p.buffer = getPacketBuffer();
  p.buffer->Slice.assign(30, 0x40);
  p.data = p.buffer->Slice;
  return p;
}

TEST(ClosedSession, RepeatsItsConnectionCloseOnPowersOfTwo) {
  auto c = std::make_shared<countingConn>();
  const Bytes packet = {1, 2, 3, 4};
  auto cs = std::make_shared<closedLocalSession>(c, packet, PerspectiveServer, utils::DefaultLogger());
  std::vector<size_t> answered;
  for (int n = 1; n <= 16; n++) {
    cs->handlePacket(dummyPacket());
    ASSERT_TRUE(eventually([&] {
      size_t want = 0;
      for (int k = 1; k <= n; k *= 2) want++;
      return c->count() == want;
    })) << n;
  }
  for (auto& w : c->writes) EXPECT_EQ(w, packet);
  ASSERT_TRUE(cs->Close().has_value());
  cs->handlePacket(dummyPacket());  // the 32nd would be answered; a closed handler stays silent
  for (int n = 18; n <= 32; n++) cs->handlePacket(dummyPacket());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c->count(), 5u);

  closedRemoteSession rs(PerspectiveClient);
  const size_t free = freePacketBuffers();
  rs.handlePacket(dummyPacket());
  EXPECT_EQ(freePacketBuffers(), free);
}

TEST(Server, ClosingGivesBackTheBuffersOfDatagramsNotYetServed) {
  struct Case {
    const char* name;
    int datagrams;
  };
  const std::vector<Case> cases = {
      {"one waiting behind the datagram being served", 1},
      // The queue takes 256 tasks: the rest are refused at once.
      {"more than the queue takes", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<testing::readWatchingConn>(newUDPPacketConn(bindLoopback()));
    const auto tls = testing::tlsFor(testing::newHostKey());
    const Config conf;
    auto server = Listen(conn, &tls, &conf);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    ASSERT_TRUE(eventually([&] { return conn->reading(); }));
    testing::holdUntilEnded(serverQueueAccess::queue(**server));
    std::vector<receivedPacket> datagrams;
    for (int i = 0; i < c.datagrams; i++) datagrams.push_back(dummyPacket());
    const size_t free = freePacketBuffers();
    for (auto& p : datagrams) (*server)->handlePacket(p);
    // The close ends the queue with the datagrams still waiting in it: each is dropped unrun,
    // and its buffer must come back to the pool all the same, once.
    ASSERT_TRUE((*server)->Close().has_value());
    EXPECT_EQ(freePacketBuffers(), free + c.datagrams);
    testing::closeAndWait(*conn);
  }
}

// Every datagram the server serves without handing it to a session comes back to the pool once:
// dropped at once, after an error, or after an answer whose write the task waits for.
TEST(Server, DatagramsItServesWithoutASessionGiveTheirBuffersBackOnce) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const std::vector<Case> cases = {
      {"too small", longHeader(0xc3, VersionTLS, 8, 1199)},
      {"unsupported version, answered", longHeader(0xc3, 0x1, 8, 1200)},
      {"short header", Bytes(1200, 0x40)},
      {"Handshake packet", longHeader(0xe3, VersionTLS, 8, 1200)},
      {"7-byte destination ID", longHeader(0xc3, VersionTLS, 7, 1200)},
      {"Initial that does not open", longHeader(0xc3, VersionTLS, 8, 1200, 4)},
      {"Length beyond the datagram",
       [] {
         Bytes b = longHeader(0xc3, VersionTLS, 8, 1200);
         b[24] = 0x7f;
         b[25] = 0xff;
         return b;
       }()},
  };
  auto conn = std::make_shared<testing::readWatchingConn>(newUDPPacketConn(bindLoopback()));
  const auto tls = testing::tlsFor(testing::newHostKey());
  const Config conf;
  auto server = Listen(conn, &tls, &conf);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_TRUE(eventually([&] { return conn->reading(); }));
  auto raw = bindLoopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receivedPacket p;
    p.remoteAddr = addrFromEndpoint(raw->LocalEndpoint());
    p.rcvTime = std::chrono::steady_clock::now();
    p.buffer = getPacketBuffer();
    p.buffer->Slice.assign(c.datagram.begin(), c.datagram.end());
    p.data = p.buffer->Slice;
    const size_t free = freePacketBuffers();
    (*server)->handlePacket(p);
    EXPECT_TRUE(eventually([&] { return freePacketBuffers() == free + 1; }))
        << freePacketBuffers() << " free, want " << free + 1;
  }
  ASSERT_TRUE((*server)->Close().has_value());
  raw->Close();
  testing::closeAndWait(*conn);
}

TEST(SendQueue, DropsWhatItCannotWriteInsteadOfBlocking) {
  auto ex = ExecutorPool::Network().Executor();
  auto packet = [] {
    auto p = std::make_shared<packedPacket>();
    p->buffer = getPacketBuffer();
    p->buffer->Slice.assign(20, 1);
    p->raw = p->buffer->Slice;
    return p;
  };
  {
    // The writer stopped on a write error: later packets are dropped, nothing waits.
    auto c = std::make_shared<countingConn>();
    c->fail = true;
    sendQueue q(c);
    auto first = packet();
    platform::concurrency::Spawn(ex, q.Send(first));
    auto r = RunSync(ex, q.Run());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "write failed");
    for (int i = 0; i < 3; i++) RunSync(ex, q.Send(packet()));
    EXPECT_EQ(c->count(), 1u);
  }
  {
    // Closed with a packet waiting: the writer returns without writing it.
    auto c = std::make_shared<countingConn>();
    sendQueue q(c);
    RunSync(ex, q.Send(packet()));
    q.Close();
    auto r = RunSync(ex, q.Run());
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(c->count(), 0u);
    RunSync(ex, q.Send(packet()));  // after Close: dropped at once
  }
}

// ---- multiplexer ----

TEST(Multiplexer, OneMapPerSocketAndConflictsRefused) {
  auto sock = bindLoopback();
  auto pc = newUDPPacketConn(sock);
  auto m = connMultiplexer([](std::shared_ptr<packetConn> c, int len, Bytes key,
                              std::shared_ptr<utils::Logger> logger, packetHandlerMap::onShutdownFn f)
                               -> std::shared_ptr<packetHandlerManager> {
    return newPacketHandlerMap(std::move(c), len, std::move(key), std::move(logger), std::move(f));
  });
  auto k = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  auto l = std::make_shared<const Bytes>(Bytes{4, 5, 6});
  auto first = m.AddConn(pc, 4, k);
  ASSERT_TRUE(first.has_value());
  auto again = m.AddConn(pc, 4, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  auto len8 = m.AddConn(pc, 8, nullptr);
  ASSERT_FALSE(len8.has_value());
  EXPECT_EQ(len8.error().Text(),
            "cannot use 8 byte connection IDs on a connection that is already using 4 byte connction IDs");
  auto otherKey = m.AddConn(pc, 4, l);
  ASSERT_FALSE(otherKey.has_value());
  EXPECT_EQ(otherKey.error().Text(), "cannot use different stateless reset keys on the same packet conn");
  EXPECT_TRUE(m.RemoveConn(*pc).has_value());
  auto twice = m.RemoveConn(*pc);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(), "cannote remove connection, connection is unknown");
  // Registered without a key, a non-empty key later conflicts.
  auto sock2 = bindLoopback();
  auto pc2 = newUDPPacketConn(sock2);
  auto second = m.AddConn(pc2, 4, nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(m.AddConn(pc2, 4, k).has_value());
  // Both maps end (and report to the multiplexer) before it goes.
  (void)(*first)->Close();
  (void)(*second)->Close();
}

}  // namespace
}  // namespace quic
