#include "quic/packet_handler_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/executor.h"
#include "platform/crypto/hmac.h"
#include "quic/session_test_util.h"
#include "quic/stream_test_util.h"

namespace quic {

struct packetHandlerMapAccess {
  static platform::concurrency::SerialQueue& tasks(packetHandlerMap& m) { return *m.tasks_; }
  // The first step of the map's end: its queue's context ends.
  static void end(packetHandlerMap& m) { m.cancel_(); }
  static void dispatch(packetHandlerMap& m, const Addr& from, packetBuffer* b, ByteView data) {
    m.handlePacket(from, b, data);
  }
};

namespace {

using boost::asio::ip::address_v4;
using platform::concurrency::ExecutorPool;
using platform::concurrency::RunSync;
using platform::net::UdpEndpoint;
using platform::net::UdpSocket;
using testing::eventually;

// Keeps copies of what it was handed, releasing the buffers at once.
class recordingHandler : public packetHandler, public unknownPacketHandler {
 public:
  explicit recordingHandler(protocol::Perspective p = protocol::PerspectiveServer) : p_(p) {}
  void handlePacket(receivedPacket p) override {
    std::lock_guard l(mu_);
    got_.emplace_back(p.data.begin(), p.data.end());
    p.buffer->Release();
  }
  Result<void> Close() override {
    closes_++;
    return {};
  }
  void destroy(const Error& err) override {
    std::lock_guard l(mu_);
    destroyErr_ = err.Text();
  }
  void setCloseError(const Error& err) override {
    std::lock_guard l(mu_);
    destroyErr_ = err.Text();
  }
  protocol::Perspective getPerspective() const override { return p_; }

  std::vector<Bytes> got() {
    std::lock_guard l(mu_);
    return got_;
  }
  std::string destroyErr() {
    std::lock_guard l(mu_);
    return destroyErr_;
  }
  std::atomic<int> closes_{0};

 private:
  protocol::Perspective p_;
  std::mutex mu_;
  std::vector<Bytes> got_;
  std::string destroyErr_;
};

Bytes shortHeader(ByteView id, size_t total) {
  Bytes b(total, 0x55);
  b[0] = 0x40;
  std::copy(id.begin(), id.end(), b.begin() + 1);
  return b;
}

Bytes longHeader(ByteView id, size_t total = 60) {
  const uint8_t head[] = {0xc0, 0, 0, 0, 1, static_cast<uint8_t>(id.size())};
  Bytes b(std::max(total, sizeof head + id.size()), 0x33);
  std::copy(id.begin(), id.end(), std::copy(std::begin(head), std::end(head), b.begin()));
  return b;
}

struct MapFixture {
  std::shared_ptr<UdpSocket> sock = *UdpSocket::Bind(UdpEndpoint(address_v4::loopback(), 0));
  std::shared_ptr<UdpSocket> peer = *UdpSocket::Bind(UdpEndpoint(address_v4::loopback(), 0));
  std::atomic<int> shutdowns{0};
  std::shared_ptr<packetHandlerMap> m;

  explicit MapFixture(Bytes key = {}) {
    m = newPacketHandlerMap(newUDPPacketConn(sock), 4, std::move(key), nullptr, [this] {
      shutdowns++;
      return Result<void>{};
    });
  }
  ~MapFixture() {
    (void)m->Close();
    peer->Close();
  }
  void send(const Bytes& b) {
    auto ex = ExecutorPool::Network().Executor();
    ASSERT_TRUE(RunSync(ex, peer->SendTo(b, sock->LocalEndpoint())));
  }
  Bytes receive() {
    Bytes buf(2000);
    auto ex = ExecutorPool::Network().Executor();
    auto r = RunSync(ex, peer->ReceiveFrom(buf, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    if (!r) return {};
    buf.resize(r->first);
    return buf;
  }
};

const Bytes kID = {1, 2, 3, 4};
const Bytes kOther = {9, 9, 9, 9};

TEST(PacketHandlerMap, DispatchesByDestinationConnectionID) {
  MapFixture f;
  auto h = std::make_shared<recordingHandler>();
  auto server = std::make_shared<recordingHandler>();
  f.m->Add(ConnectionID(kID), h);
  f.m->SetServer(server);
  Bytes bad1 = {};                                  // empty
  Bytes bad2 = {0xc0, 0, 0, 0, 1};                  // long header of 5 bytes
  Bytes bad3 = {0xc0, 0, 0, 0, 1, 8, 1, 2, 3};      // ID length past the end
  Bytes bad4 = {0x40, 1, 2};                        // short header shorter than its ID
  Bytes s = shortHeader(kID, 5);                    // exactly the ID after the first byte
  Bytes l = longHeader(kID);
  Bytes unknownLong = longHeader(kOther);
  Bytes unknownShort = shortHeader(kOther, 60);     // no key: no reset, dropped
  for (auto& b : {bad1, bad2, bad3, bad4, s, unknownShort, l, unknownLong}) f.send(b);
  ASSERT_TRUE(eventually([&] { return h->got().size() == 2 && server->got().size() == 1; }));
  EXPECT_EQ(h->got(), (std::vector<Bytes>{s, l}));
  EXPECT_EQ(server->got(), std::vector<Bytes>{unknownLong});
  // The map is still reading after the bad ones.
  f.send(s);
  ASSERT_TRUE(eventually([&] { return h->got().size() == 3; }));
}

TEST(PacketHandlerMap, AddIfNotTakenAndRemove) {
  MapFixture f;
  auto a = std::make_shared<recordingHandler>();
  auto b = std::make_shared<recordingHandler>();
  EXPECT_TRUE(f.m->AddIfNotTaken(ConnectionID(kID), a));
  EXPECT_FALSE(f.m->AddIfNotTaken(ConnectionID(kID), b));
  f.send(shortHeader(kID, 30));
  ASSERT_TRUE(eventually([&] { return a->got().size() == 1; }));
  f.m->Remove(ConnectionID(kID));
  auto server = std::make_shared<recordingHandler>();
  f.m->SetServer(server);
  f.send(longHeader(kID));
  ASSERT_TRUE(eventually([&] { return server->got().size() == 1; }));
  EXPECT_EQ(a->got().size(), 1u);
  EXPECT_TRUE(b->got().empty());
}

TEST(PacketHandlerMap, StatelessResetsAreSentWithTheKeyedToken) {
  Bytes key(32, 7);
  MapFixture f(key);
  const Bytes idA = {0xa, 0xa, 0xa, 0xa};
  const Bytes idB = {0xb, 0xb, 0xb, 0xb};
  // 42 bytes never provoke a reset; 43 do. The first answer must be for B.
  f.send(shortHeader(idA, 42));
  f.send(shortHeader(idB, 43));
  Bytes reset = f.receive();
  ASSERT_EQ(reset.size(), 42u);
  EXPECT_EQ(reset[0] & 0x80, 0);
  EXPECT_EQ(reset[0] & 0x40, 0x40);
  auto mac = platform::crypto::HmacSha256(socketResetKey(key, addrFromEndpoint(f.sock->LocalEndpoint())), idB);
  EXPECT_TRUE(std::equal(reset.end() - 16, reset.end(), mac.begin()));
  auto token = f.m->GetStatelessResetToken(ConnectionID(idB));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), mac.begin()));
  EXPECT_EQ(f.m->GetStatelessResetToken(ConnectionID(idB)), token);
}

// A token is bound to the socket that derives it: another socket of the same host key (a second
// listener, a dial socket) gives another token for the same ID, so it can never answer with the
// token of a connection it does not hold; a socket bound again to the same address (a restarted
// host) gives the same one, so the connections the host forgot still end at its first answer.
TEST(PacketHandlerMap, ResetTokensAreBoundToTheSocketAddress) {
  const Bytes key(32, 7);
  const ConnectionID id(kID);
  StatelessResetToken first;
  uint16_t port = 0;
  {
    MapFixture a(key), b(key);
    first = a.m->GetStatelessResetToken(id);
    EXPECT_NE(b.m->GetStatelessResetToken(id), first);
    port = a.sock->LocalEndpoint().port();
  }
  auto again = UdpSocket::Bind(UdpEndpoint(address_v4::loopback(), port));
  ASSERT_TRUE(again.has_value()) << "the port was taken meanwhile";
  auto m = newPacketHandlerMap(newUDPPacketConn(*again), 4, key, nullptr);
  EXPECT_EQ(m->GetStatelessResetToken(id), first);
  (void)m->Close();

  // The host key and the address both count; no key gives no socket key.
  const Addr at = addrFromEndpoint(UdpEndpoint(address_v4::loopback(), 4001));
  const Addr v6 = addrFromEndpoint(UdpEndpoint(boost::asio::ip::address_v6::any(), 4001));
  EXPECT_NE(socketResetKey(key, at), socketResetKey(Bytes(32, 8), at));
  EXPECT_NE(socketResetKey(key, at), socketResetKey(key, v6));
  EXPECT_TRUE(socketResetKey({}, at).empty());
}

TEST(PacketHandlerMap, WithoutAKeyTokensAreRandom) {
  MapFixture f;
  EXPECT_NE(f.m->GetStatelessResetToken(ConnectionID(kID)),
            f.m->GetStatelessResetToken(ConnectionID(kID)));
}

TEST(PacketHandlerMap, AReceivedResetDestroysItsConnectionWhateverTheID) {
  MapFixture f;
  auto victim = std::make_shared<recordingHandler>();
  auto owner = std::make_shared<recordingHandler>();
  StatelessResetToken t;
  t.fill(0xee);
  f.m->AddResetToken(t, victim);
  f.m->Add(ConnectionID(kID), owner);
  Bytes d = shortHeader(kID, 21);  // the ID, then the token
  std::copy(t.begin(), t.end(), d.end() - 16);
  f.send(d);
  ASSERT_TRUE(eventually([&] { return !victim->destroyErr().empty(); }));
  EXPECT_EQ(victim->destroyErr(), "received a stateless reset");
  // A removed token no longer counts, and the datagram reaches the ID's owner.
  f.m->RemoveResetToken(t);
  f.send(d);
  ASSERT_TRUE(eventually([&] { return owner->got().size() == 1; }));
  EXPECT_EQ(owner->got()[0], d);
}

// Tokens are told apart in constant time and placed by a keyed hash: a token that differs from
// a held one in any single byte (the first, the middle ones, the last) is no reset, and its
// datagram reaches the owner of its ID; the hash of a token depends on the key and on every byte.
TEST(PacketHandlerMap, OnlyTheExactTokenIsAResetAndTheHashIsKeyed) {
  MapFixture f;
  auto victim = std::make_shared<recordingHandler>();
  auto owner = std::make_shared<recordingHandler>();
  StatelessResetToken t;
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xa0 + i);
  f.m->AddResetToken(t, victim);
  f.m->Add(ConnectionID(kID), owner);
  const resetTokenHash keyed{0x0123456789abcdefULL, 0xfedcba9876543210ULL}, other{1, 2};
  size_t delivered = 0;
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{15}}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    StatelessResetToken near = t;
    near[at] ^= 0x01;
    EXPECT_FALSE(resetTokenEqual{}(near, t));
    EXPECT_NE(keyed(near), keyed(t));
    Bytes d = shortHeader(kID, 40);
    std::copy(near.begin(), near.end(), d.end() - 16);
    f.send(d);
    ASSERT_TRUE(eventually([&] { return owner->got().size() == delivered + 1; }));
    ++delivered;
    EXPECT_TRUE(victim->destroyErr().empty());
  }
  EXPECT_TRUE(resetTokenEqual{}(t, t));
  EXPECT_NE(keyed(t), other(t));
  EXPECT_EQ(keyed(t), resetTokenHash{keyed}(t));
  // The exact token still ends its connection.
  Bytes d = shortHeader(kID, 40);
  std::copy(t.begin(), t.end(), d.end() - 16);
  f.send(d);
  ASSERT_TRUE(eventually([&] { return !victim->destroyErr().empty(); }));
}

// At most kMaxDeferredRemovals removals wait for their delay: past that a retired ID or reset
// token goes at once (a peer that makes us retire IDs without pause grows no timers), while
// those already waiting still work until their delay ends.
TEST(PacketHandlerMap, RetiredIDsAndTokensWaitingAreBounded) {
  MapFixture f;
  f.m->deleteRetiredSessionsAfter = std::chrono::seconds(60);
  auto server = std::make_shared<recordingHandler>();
  f.m->SetServer(server);
  auto h = std::make_shared<recordingHandler>();
  auto idOf = [](size_t i) {
    return Bytes{static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                 static_cast<uint8_t>(i)};
  };
  // Many connections, each within its own bound: the first is `h`.
  std::vector<std::shared_ptr<recordingHandler>> conns{h};
  for (size_t i = 0; i < kMaxDeferredRemovals; ++i) {
    if (i > 0 && i % kMaxDeferredRemovalsPerConn == 0) conns.push_back(std::make_shared<recordingHandler>());
    f.m->Add(ConnectionID(idOf(i + 100)), conns.back());
    f.m->Retire(ConnectionID(idOf(i + 100)));
  }
  h = std::make_shared<recordingHandler>();  // a connection of its own
  // Waiting: still dispatched to its handler.
  f.send(longHeader(idOf(100)));
  ASSERT_TRUE(eventually([&] { return conns.front()->got().size() == 1; }));
  // Past the bound: gone at once, so its packets reach the server.
  f.m->Add(ConnectionID(kID), h);
  f.m->Retire(ConnectionID(kID));
  f.send(longHeader(kID));
  ASSERT_TRUE(eventually([&] { return server->got().size() == 1; }));
  EXPECT_EQ(h->got().size(), 0u);
  // A retired reset token past the bound no longer ends its connection: the datagram that
  // carries it reaches its ID's owner.
  auto victim = std::make_shared<recordingHandler>();
  StatelessResetToken t;
  t.fill(0x7e);
  f.m->AddResetToken(t, victim);
  f.m->RetireResetToken(t);
  auto owner = std::make_shared<recordingHandler>();
  f.m->Add(ConnectionID(kOther), owner);
  Bytes d = shortHeader(kOther, 40);
  std::copy(t.begin(), t.end(), d.end() - 16);
  f.send(d);
  ASSERT_TRUE(eventually([&] { return owner->got().size() == 1; }));
  EXPECT_TRUE(victim->destroyErr().empty());
}

// One connection whose IDs are retired without pause keeps at most kMaxDeferredRemovalsPerConn
// of them waiting: past that its retired IDs go at once, while another connection's retired
// ID still waits for its delay.
TEST(PacketHandlerMap, OneConnectionsRetiredIDsCannotSpendTheWholeMapsDelay) {
  MapFixture f;
  f.m->deleteRetiredSessionsAfter = std::chrono::seconds(60);
  auto server = std::make_shared<recordingHandler>();
  f.m->SetServer(server);
  auto churner = std::make_shared<recordingHandler>(), other = std::make_shared<recordingHandler>();
  auto idOf = [](size_t i) {
    return Bytes{0x5a, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  };
  for (size_t i = 0; i < 2 * kMaxDeferredRemovals; ++i) {
    f.m->Add(ConnectionID(idOf(i)), churner);
    f.m->Retire(ConnectionID(idOf(i)));
  }
  struct Case {
    const char* name;
    Bytes id;
    std::shared_ptr<recordingHandler> reaches;
  };
  f.m->Add(ConnectionID(kOther), other);
  f.m->Retire(ConnectionID(kOther));
  const Case cases[] = {
      {"the churner's first retired ID waits", idOf(0), churner},
      {"the churner's last retired ID went at once", idOf(2 * kMaxDeferredRemovals - 1), server},
      {"another connection's retired ID waits", Bytes(kOther.begin(), kOther.end()), other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.reaches->got().size();
    f.send(longHeader(c.id));
    ASSERT_TRUE(eventually([&] { return c.reaches->got().size() == before + 1; }));
  }
}

TEST(PacketHandlerMap, RetireAndReplaceWithClosedRemoveAfterTheDelay) {
  MapFixture f;
  f.m->deleteRetiredSessionsAfter = std::chrono::milliseconds(200);
  auto server = std::make_shared<recordingHandler>();
  f.m->SetServer(server);
  auto first = std::make_shared<recordingHandler>();
  auto second = std::make_shared<recordingHandler>();
  f.m->Add(ConnectionID(kID), first);
  f.m->Retire(ConnectionID(kID));
  // A new handler under the same ID still goes when the retire's timer fires.
  f.m->Add(ConnectionID(kID), second);
  f.send(longHeader(kID));
  ASSERT_TRUE(eventually([&] { return second->got().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    f.send(longHeader(kID));
    return !server->got().empty();
  }));

  auto closed = std::make_shared<recordingHandler>();
  f.m->ReplaceWithClosed(ConnectionID(kOther), closed);
  f.send(shortHeader(kOther, 30));
  ASSERT_TRUE(eventually([&] { return !closed->got().empty(); }));
  ASSERT_TRUE(eventually([&] { return closed->closes_.load() == 1; }));
  size_t before = server->got().size();
  f.send(longHeader(kOther));
  ASSERT_TRUE(eventually([&] { return server->got().size() > before; }));
}

// A handler of one peer that counts the probes it was sent.
class peerHandler final : public recordingHandler {
 public:
  explicit peerHandler(std::optional<Addr> peer) : peer_(std::move(peer)) {}
  std::optional<Addr> peerAddr() const override { return peer_; }
  void probe() override { probes_++; }
  std::atomic<int> probes_{0};

 private:
  std::optional<Addr> peer_;
};

Addr udpAddr(Bytes ip, uint16_t port) {
  Addr a;
  a.ip = std::move(ip);
  a.port = port;
  return a;
}

Addr textAddr(std::string text) {
  Addr a;
  a.udp = false;
  a.text = std::move(text);
  return a;
}

// A completed handshake probes the other handlers whose peer address has the same text form
// as the new connection's, each once however many IDs it holds, and never the new one.
TEST(PacketHandlerMap, ProbeOthersProbesEachOtherHandlerOfThatAddressOnce) {
  const Bytes v4 = {10, 0, 0, 7};
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7};
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const Bytes compat = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 7};  // not IPv4-mapped
  struct Case {
    const char* name;
    std::optional<Addr> other;
    Addr fresh;
    bool probed;
  };
  const std::vector<Case> cases = {
      {"same address and port", udpAddr(v4, 4001), udpAddr(v4, 4001), true},
      {"another port", udpAddr(v4, 4002), udpAddr(v4, 4001), false},
      {"another address", udpAddr({10, 0, 0, 8}, 4001), udpAddr(v4, 4001), false},
      {"IPv4-mapped beside IPv4", udpAddr(mapped, 4001), udpAddr(v4, 4001), true},
      {"IPv4 beside IPv4-mapped", udpAddr(v4, 4001), udpAddr(mapped, 4001), true},
      {"IPv4-compatible is another address", udpAddr(compat, 4001), udpAddr(v4, 4001), false},
      {"same IPv6", udpAddr(v6, 4001), udpAddr(v6, 4001), true},
      {"IPv6 beside IPv4", udpAddr(v6, 4001), udpAddr(v4, 4001), false},
      {"no address", std::nullopt, udpAddr(v4, 4001), false},
      {"same other kind", textAddr("relay/7"), textAddr("relay/7"), true},
      {"another other kind", textAddr("relay/8"), textAddr("relay/7"), false},
      {"other kind named as the UDP address", textAddr("10.0.0.7:4001"), udpAddr(v4, 4001), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapFixture f;
    auto other = std::make_shared<peerHandler>(c.other);
    auto fresh = std::make_shared<peerHandler>(c.fresh);
    // The other holds three IDs, the new one two.
    f.m->Add(ConnectionID(kID), other);
    f.m->Add(ConnectionID(kOther), other);
    f.m->Add(ConnectionID(Bytes{7, 7, 7, 7}), other);
    f.m->Add(ConnectionID(Bytes{8, 8, 8, 8}), fresh);
    f.m->Add(ConnectionID(Bytes{6, 6, 6, 6}), fresh);
    EXPECT_EQ(addrString(c.fresh) == (c.other ? addrString(*c.other) : ""), c.probed);
    f.m->ProbeOthers(c.fresh, fresh.get());
    EXPECT_EQ(other->probes_.load(), c.probed ? 1 : 0);
    EXPECT_EQ(fresh->probes_.load(), 0);
  }
}

TEST(PacketHandlerMap, CloseServerClosesServerSideHandlersOnly) {
  MapFixture f;
  auto s = std::make_shared<recordingHandler>(protocol::PerspectiveServer);
  auto c = std::make_shared<recordingHandler>(protocol::PerspectiveClient);
  f.m->SetServer(s);
  f.m->Add(ConnectionID(kID), s);
  f.m->Add(ConnectionID(kOther), c);
  f.m->CloseServer();
  EXPECT_EQ(s->closes_.load(), 1);
  EXPECT_EQ(c->closes_.load(), 0);
  // No server any more: an unknown long header is dropped, the client still gets its packets.
  f.send(longHeader(Bytes{5, 5, 5, 5}));
  f.send(shortHeader(kOther, 30));
  ASSERT_TRUE(eventually([&] { return c->got().size() == 1; }));
  EXPECT_TRUE(s->got().empty());
}

TEST(PacketHandlerMap, ClosingTheSocketDestroysEveryConnectionOnce) {
  MapFixture f;
  auto a = std::make_shared<recordingHandler>();
  auto b = std::make_shared<recordingHandler>(protocol::PerspectiveClient);
  auto server = std::make_shared<recordingHandler>();
  f.m->Add(ConnectionID(kID), a);
  f.m->Add(ConnectionID(kOther), b);
  f.m->SetServer(server);
  ASSERT_TRUE(f.m->Close());
  EXPECT_FALSE(f.m->Listening().Recv().ok);
  EXPECT_FALSE(a->destroyErr().empty());
  EXPECT_EQ(a->destroyErr(), b->destroyErr());
  EXPECT_EQ(server->destroyErr(), a->destroyErr());
  EXPECT_EQ(f.shutdowns.load(), 1);
  ASSERT_TRUE(f.m->Close());
  EXPECT_EQ(f.shutdowns.load(), 1);
}

// A session still starting when the socket closed registers itself after the map's end: the
// map must not keep it, or the two would hold each other alive for ever.
TEST(PacketHandlerMap, AClosedMapKeepsNoHandlerAddedAfterItsEnd) {
  MapFixture f;
  ASSERT_TRUE(f.m->Close());
  auto h = std::make_shared<recordingHandler>();
  std::weak_ptr<recordingHandler> weak = h;
  f.m->Add(ConnectionID(kID), h);
  EXPECT_FALSE(f.m->AddIfNotTaken(ConnectionID(kOther), h));
  f.m->AddResetToken(StatelessResetToken{}, h);
  h.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(PacketHandlerMap, ItsEndGivesBackTheBuffersOfResetsNotYetSent) {
  struct Case {
    const char* name;
    int datagrams;
  };
  const std::vector<Case> cases = {
      {"one waiting behind the reset being sent", 1},
      // The queue takes 256 tasks: the rest are refused at once.
      {"more than the queue takes", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = testing::bindLoopback();
    auto conn = std::make_shared<testing::readWatchingConn>(newUDPPacketConn(sock));
    auto m = newPacketHandlerMap(conn, 4, Bytes(32, 7), nullptr);
    ASSERT_TRUE(eventually([&] { return conn->reading(); }));
    testing::holdUntilEnded(packetHandlerMapAccess::tasks(*m));
    // Unknown short-header IDs, long enough to be answered with a reset.
    std::vector<packetBuffer*> buffers;
    for (int i = 0; i < c.datagrams; i++) {
      packetBuffer* b = getPacketBuffer();
      const Bytes d = shortHeader(kOther, 60);
      b->Slice.assign(d.begin(), d.end());
      buffers.push_back(b);
    }
    const size_t free = freePacketBuffers();
    const Addr from = addrFromEndpoint(sock->LocalEndpoint());
    for (packetBuffer* b : buffers) packetHandlerMapAccess::dispatch(*m, from, b, b->Slice);
    // The resets still queued when the map ends are dropped unsent; their buffers must come
    // back to the pool all the same, once.
    packetHandlerMapAccess::end(*m);
    EXPECT_TRUE(eventually([&] { return freePacketBuffers() == free + c.datagrams; }))
        << freePacketBuffers() << " free, want " << free + c.datagrams;
    ASSERT_TRUE(m->Close().has_value());
  }
}

// A short-header datagram of an unknown ID comes back to the pool once, whether a reset is sent
// for it, its write fails, or none is sent.
TEST(PacketHandlerMap, UnknownShortHeadersGiveTheirBuffersBackOnce) {
  auto sock = testing::bindLoopback();
  auto peer = testing::bindLoopback();
  auto conn = std::make_shared<testing::readWatchingConn>(newUDPPacketConn(sock));
  auto m = newPacketHandlerMap(conn, 4, Bytes(32, 7), nullptr);
  ASSERT_TRUE(eventually([&] { return conn->reading(); }));
  struct Case {
    const char* name;
    Addr from;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"reset sent", addrFromEndpoint(peer->LocalEndpoint()), 60},
      {"reset whose write fails", Addr{}, 60},
      {"too short for a reset", addrFromEndpoint(peer->LocalEndpoint()), 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packetBuffer* b = getPacketBuffer();
    const Bytes d = shortHeader(kOther, c.size);
    b->Slice.assign(d.begin(), d.end());
    const size_t free = freePacketBuffers();
    packetHandlerMapAccess::dispatch(*m, c.from, b, b->Slice);
    EXPECT_TRUE(eventually([&] { return freePacketBuffers() == free + 1; }))
        << freePacketBuffers() << " free, want " << free + 1;
  }
  ASSERT_TRUE(m->Close().has_value());
  peer->Close();
}

}  // namespace
}  // namespace quic
