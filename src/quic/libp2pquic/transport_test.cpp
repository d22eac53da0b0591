#include "quic/libp2pquic/transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "multiaddr/net/convert.h"
#include "p2p/core/network/network.h"
#include "quic/session_test_util.h"
#include "quic/stream_test_util.h"

namespace quic::libp2pquic {
namespace {

using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using p2p::core::transport::CapableConn;
using platform::concurrency::Background;
using quic::testing::eventually;
using quic::testing::newHostKey;

Multiaddr ma(const std::string& s) {
  auto m = multiaddr::NewMultiaddr(s);
  EXPECT_TRUE(m.has_value()) << s;
  return *m;
}

std::shared_ptr<transport> newTransport() {
  auto t = NewTransport(newHostKey());
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(Libp2pQuic, CanDialOnlyQuicAddresses) {
  auto t = newTransport();
  struct Case {
    std::string addr;
    bool want;
  };
  for (const Case& c : {Case{"/ip4/192.0.2.1/udp/4001/quic", true}, Case{"/ip6/::1/udp/4001/quic", true},
                        Case{"/dns4/example.com/udp/4001/quic", true},
                        Case{"/ip4/192.0.2.1/udp/4001/quic/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC", false},
                        Case{"/ip4/192.0.2.1/tcp/4001", false}, Case{"/ip4/192.0.2.1/udp/4001", false}}) {
    EXPECT_EQ(t->CanDial(ma(c.addr)), c.want) << c.addr;
  }
  EXPECT_EQ(t->Protocols(), std::vector<int>{460});
  EXPECT_FALSE(t->Proxy());
  EXPECT_EQ(t->String(), "QUIC");
}

// "/ip4/127.0.0.1/udp/<port>/quic" of a listener on all interfaces.
Multiaddr loopbackOf(const Multiaddr& m) {
  auto port = m.ValueForProtocol(multiaddr::P_UDP);
  return ma("/ip4/127.0.0.1/udp/" + *port + "/quic");
}

TEST(Libp2pQuic, DialsFromTheListeningSocketAndCarriesStreams) {
  auto server = newTransport();
  auto client = newTransport();
  auto ln = server->Listen(ma("/ip4/127.0.0.1/udp/0/quic"));
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  // The client listens on all interfaces; its dials leave from that socket.
  auto cln = client->Listen(ma("/ip4/0.0.0.0/udp/0/quic"));
  ASSERT_TRUE(cln.has_value()) << cln.error().Text();
  EXPECT_EQ((*cln)->Multiaddr().String().rfind("/ip4/0.0.0.0/udp/", 0), 0u);

  // The accepting thread hands its result back: an assertion inside it would not fail the test.
  platform::Result<std::shared_ptr<CapableConn>> acceptedOr = std::unexpected(platform::Error("not accepted"));
  std::thread acceptor([&] { acceptedOr = (*ln)->Accept(); });
  auto c = client->Dial(Background(), (*ln)->Multiaddr(), server->LocalPeer());
  acceptor.join();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(acceptedOr.has_value()) << acceptedOr.error().Text();
  std::shared_ptr<CapableConn> accepted = std::move(*acceptedOr);
  EXPECT_EQ((*c)->LocalMultiaddr(), (*cln)->Multiaddr());
  EXPECT_EQ((*c)->RemotePeer(), server->LocalPeer());
  EXPECT_EQ(accepted->RemotePeer(), client->LocalPeer());
  EXPECT_EQ(accepted->RemoteMultiaddr(), loopbackOf((*cln)->Multiaddr()));
  EXPECT_EQ(client->sockets().udp4().numSockets(), 1u);

  // A stream each way.
  auto s1 = (*c)->OpenStream();
  ASSERT_TRUE(s1.has_value()) << s1.error().Text();
  ASSERT_TRUE((*s1)->Write(Bytes{'p', 'i', 'n', 'g'}).has_value());
  ASSERT_TRUE((*s1)->Close().has_value());
  auto a1 = accepted->AcceptStream();
  ASSERT_TRUE(a1.has_value()) << a1.error().Text();
  Bytes buf(16);
  auto n = (*a1)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{'p', 'i', 'n', 'g'}));
  auto eof = (*a1)->Read(buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().Text(), p2p::core::network::ErrEOF().Text());

  auto s2 = accepted->OpenStream();
  ASSERT_TRUE(s2.has_value());
  ASSERT_TRUE((*s2)->Write(Bytes{'p', 'o', 'n', 'g'}).has_value());
  auto a2 = (*c)->AcceptStream();
  ASSERT_TRUE(a2.has_value());
  n = (*a2)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
  // Reset abandons both directions; the peer's reads fail with a reset.
  EXPECT_TRUE((*a2)->Reset().has_value());
  EXPECT_TRUE(eventually([&] { return !(*s2)->Write(Bytes(10, 1)).has_value(); }));

  // Closing the listener closes its accepted connections; dialled ones on the same socket live.
  ASSERT_TRUE((*ln)->Close().has_value());
  EXPECT_TRUE(eventually([&] { return accepted->IsClosed(); }));
  ASSERT_TRUE((*c)->Close().has_value());
  EXPECT_TRUE(eventually([&] { return (*c)->IsClosed(); }));
  ASSERT_TRUE((*cln)->Close().has_value());
}

TEST(Libp2pQuic, WrongPeerFailsTheDialAndGivesTheSocketBack) {
  auto server = newTransport();
  auto client = newTransport();
  auto ln = server->Listen(ma("/ip4/127.0.0.1/udp/0/quic"));
  ASSERT_TRUE(ln.has_value());
  std::thread acceptor([&] { (void)(*ln)->Accept(); });
  auto other = newTransport();
  auto c = client->Dial(Background(), (*ln)->Multiaddr(), other->LocalPeer());
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("CRYPTO_ERROR"), std::string::npos) << c.error().Text();
  // The dial's socket has no use left.
  auto& r = client->sockets().udp4();
  EXPECT_EQ(r.numSockets(), 1u);
  auto again = client->sockets().Dial("udp4", platform::net::UdpEndpoint());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->refCount(), 1);
  (*again)->DecreaseCount();
  EXPECT_FALSE(client->sockets().Dial("udp", platform::net::UdpEndpoint()).has_value());
  ASSERT_TRUE((*ln)->Close().has_value());
  acceptor.join();
}

// A socket registered with the multiplexer under another connection ID length, so that a QUIC
// server on the same address cannot start.
class blockingConn final : public packetConn {
 public:
  explicit blockingConn(Addr a) : addr_(std::move(a)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<uint8_t>) override {
    co_await platform::concurrency::AsyncRecv(closed_);
    co_return Fail("closed");
  }
  Task<Result<void>> WriteTo(ByteView, Addr) override { co_return Result<void>{}; }
  Result<void> Close() override {
    closed_.Close();
    return {};
  }
  Addr LocalAddr() const override { return addr_; }

 private:
  Addr addr_;
  Chan<Empty> closed_ = Chan<Empty>::Make(0);
};

TEST(Libp2pQuic, FailedListenerGivesItsSocketBackAndIdleSocketsAreCollected) {
  const auto interval = garbageCollectInterval.load(), unused = maxUnusedDuration.load();
  garbageCollectInterval = 50ms;
  maxUnusedDuration = 50ms;
  auto t = newTransport();
  auto probe = quic::testing::bindLoopback();
  const uint16_t port = probe->LocalEndpoint().port();
  probe->Close();
  auto fake = std::make_shared<blockingConn>(addrFromEndpoint(probe->LocalEndpoint()));
  auto m = getMultiplexer().AddConn(fake, 8, nullptr);
  ASSERT_TRUE(m.has_value());

  // The probe's socket closes asynchronously: wait until its port is free again.
  platform::Result<std::shared_ptr<p2p::core::transport::Listener>> ln =
      std::unexpected(platform::Error("not tried"));
  ASSERT_TRUE(eventually([&] {
    ln = t->Listen(ma("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic"));
    return ln.has_value() || ln.error().Text().find("in use") == std::string::npos;
  }));
  ASSERT_FALSE(ln.has_value());
  EXPECT_NE(ln.error().Text().find("cannot use 4 byte connection IDs"), std::string::npos) << "[" << ln.error().Text() << "]";
  // Its socket was given back, so the collector closes it.
  EXPECT_TRUE(eventually([&] { return t->sockets().udp4().numSockets() == 0; }));
  (void)(*m)->Close();

  // A dial's socket is kept while in use and collected once idle.
  auto d = t->sockets().Dial("udp4", platform::net::UdpEndpoint());
  ASSERT_TRUE(d.has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(t->sockets().udp4().numSockets(), 1u);
  auto d2 = t->sockets().Dial("udp4", platform::net::UdpEndpoint());
  EXPECT_EQ(*d2, *d);
  (*d)->DecreaseCount();
  (*d2)->DecreaseCount();
  EXPECT_TRUE(eventually([&] { return t->sockets().udp4().numSockets() == 0; }));
  garbageCollectInterval = interval;
  maxUnusedDuration = unused;
}

// The transport owns its sockets: once it is gone they are closed and their read loops have
// ended (the multiplexer has forgotten them), even while connections still used them.
TEST(Libp2pQuic, TransportsEndTakeTheirSocketsAndReadLoopsWithThem) {
  auto server = newTransport();
  auto client = newTransport();
  auto ln = server->Listen(ma("/ip4/127.0.0.1/udp/0/quic"));
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  platform::Result<std::shared_ptr<CapableConn>> acceptedOr = std::unexpected(platform::Error("not accepted"));
  std::thread acceptor([&] { acceptedOr = (*ln)->Accept(); });
  auto c = client->Dial(Background(), (*ln)->Multiaddr(), server->LocalPeer());
  acceptor.join();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(acceptedOr.has_value()) << acceptedOr.error().Text();
  std::shared_ptr<CapableConn> accepted = std::move(*acceptedOr);
  auto addrOf = [](const Multiaddr& m) {
    auto a = fromQuicMultiaddr(m);
    EXPECT_TRUE(a.has_value());
    a->udp = true;
    return *a;
  };
  const Addr serverAddr = addrOf((*ln)->Multiaddr());
  const Addr clientAddr = addrOf((*c)->LocalMultiaddr());
  auto clientSocket = client->sockets().Dial("udp4", platform::net::UdpEndpoint());
  ASSERT_TRUE(clientSocket.has_value());
  (*clientSocket)->DecreaseCount();

  // Connections and the listener are left open: the transports' end closes under them.
  accepted.reset();
  c->reset();
  ln->reset();
  server.reset();
  client.reset();

  // No waiting: both sockets are closed and their maps have unregistered by now, so the
  // multiplexer takes a socket of either address afresh, with another connection ID length.
  for (const Addr& a : {serverAddr, clientAddr}) {
    auto fake = std::make_shared<blockingConn>(a);
    auto m = getMultiplexer().AddConn(fake, 8, nullptr);
    ASSERT_TRUE(m.has_value()) << addrString(a) << ": " << m.error().Text();
    (void)(*m)->Close();
  }
  // The client's socket refuses to read: it was closed, not merely forgotten.
  Bytes buf(16);
  auto r = platform::concurrency::BlockOn((*clientSocket)->ReadFrom(buf));
  EXPECT_FALSE(r.has_value());
}

// A host killed and started again with its key has forgotten its connections; a peer still
// sending on one must learn so from the first answer (a stateless reset that the restarted
// host's key makes recognisable), not wait out its idle time-out with its streams stuck.
TEST(Libp2pQuic, RestartedHostEndsTheConnectionsItForgotAtOnce) {
  auto key = newHostKey();
  EXPECT_EQ(statelessResetKey(*key), statelessResetKey(*key));
  EXPECT_NE(statelessResetKey(*key), statelessResetKey(*newHostKey()));

  auto server = NewTransport(key);
  ASSERT_TRUE(server.has_value());
  auto client = newTransport();
  auto ln = (*server)->Listen(ma("/ip4/127.0.0.1/udp/0/quic"));
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  auto cln = client->Listen(ma("/ip4/127.0.0.1/udp/0/quic"));
  ASSERT_TRUE(cln.has_value()) << cln.error().Text();
  platform::Result<std::shared_ptr<CapableConn>> acceptedOr = std::unexpected(platform::Error("not accepted"));
  std::thread acceptor([&] { acceptedOr = (*ln)->Accept(); });
  auto c = client->Dial(Background(), (*ln)->Multiaddr(), (*server)->LocalPeer());
  acceptor.join();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(acceptedOr.has_value()) << acceptedOr.error().Text();
  std::shared_ptr<CapableConn> accepted = std::move(*acceptedOr);
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Write(Bytes{'p', 'i', 'n', 'g'}).has_value());
  auto in = accepted->AcceptStream();
  ASSERT_TRUE(in.has_value()) << in.error().Text();

  // The host goes without a word: its sockets close under its connections.
  const Multiaddr at = (*ln)->Multiaddr();
  ASSERT_TRUE((*server)->Close().has_value());
  accepted.reset();
  auto again = NewTransport(key);
  ASSERT_TRUE(again.has_value());
  platform::Result<std::shared_ptr<p2p::core::transport::Listener>> ln2 = std::unexpected(platform::Error("unbound"));
  ASSERT_TRUE(eventually([&] {
    ln2 = (*again)->Listen(at);
    return ln2.has_value();
  }));

  const auto sentAt = std::chrono::steady_clock::now();
  (void)(*s)->Write(Bytes(2000, 7));
  while (!(*c)->IsClosed() && std::chrono::steady_clock::now() - sentAt < 25s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*c)->IsClosed()) << "the forgotten connection lived on";
  // A reset answers within a round trip or two; the idle time-out would take 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 10s);

  ASSERT_TRUE((*ln2)->Close().has_value());
  ASSERT_TRUE((*again)->Close().has_value());
  ASSERT_TRUE((*cln)->Close().has_value());
}


// A plain UDP socket on 127.0.0.1 for what the test itself sends and relays.
struct RawUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  RawUdp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawUdp() { ::close(fd); }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  static sockaddr_in to(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  void send(const Bytes& b, const sockaddr_in& a) const {
    (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  // The next datagram within `wait`, and where it came from; empty when none came.
  std::pair<Bytes, sockaddr_in> recv(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    Bytes b(2048);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    b.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return {b, from};
  }
};

uint16_t portOf(const Multiaddr& m) { return static_cast<uint16_t>(std::stoi(*m.ValueForProtocol(multiaddr::P_UDP))); }

// An on-path observer (a relay that forwards every datagram between a client and one socket of
// a host, noting the connection ID the client's short-header packets carry) sends that live ID
// to the host's other socket and hands whatever comes back to the client as a stateless reset.
// No socket but the one that issued the ID may produce its token: the connection lives on.
TEST(Libp2pQuic, NoOtherSocketAnswersWithALiveConnectionsResetToken) {
  auto server = newTransport();
  auto client = newTransport();
  auto ln = server->Listen(ma("/ip4/127.0.0.1/udp/0/quic"));
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  auto other = server->Listen(ma("/ip4/127.0.0.1/udp/0/quic"));
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  ASSERT_NE(portOf((*ln)->Multiaddr()), portOf((*other)->Multiaddr()));

  RawUdp relay;
  const sockaddr_in serverAt = RawUdp::to(portOf((*ln)->Multiaddr()));
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<sockaddr_in> clientAt;
  Bytes liveID;
  std::thread relaying([&] {
    while (!stop) {
      auto [b, from] = relay.recv(50ms);
      if (b.empty()) continue;
      if (from.sin_port == serverAt.sin_port) {
        std::lock_guard l(mu);
        if (clientAt) relay.send(b, *clientAt);
        continue;
      }
      {
        std::lock_guard l(mu);
        clientAt = from;
        // A short header: the 4-byte destination ID follows the first byte.
        if ((b[0] & 0x80) == 0 && b.size() > 5) liveID.assign(b.begin() + 1, b.begin() + 5);
      }
      relay.send(b, serverAt);
    }
  });
  // Joined on every way out of the test, a failed assertion's included.
  struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& t;
    ~JoinOnExit() {
      stop = true;
      t.join();
    }
  } joiner{stop, relaying};

  platform::Result<std::shared_ptr<CapableConn>> acceptedOr = std::unexpected(platform::Error("not accepted"));
  std::thread acceptor([&] { acceptedOr = (*ln)->Accept(); });
  auto c = client->Dial(Background(), ma("/ip4/127.0.0.1/udp/" + std::to_string(relay.port()) + "/quic"),
                        server->LocalPeer());
  acceptor.join();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(acceptedOr.has_value()) << acceptedOr.error().Text();
  std::shared_ptr<CapableConn> accepted = std::move(*acceptedOr);
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Write(Bytes{'p', 'i', 'n', 'g'}).has_value());
  auto in = accepted->AcceptStream();
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  Bytes buf(16);
  ASSERT_TRUE((*in)->Read(buf).has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !liveID.empty();
  })) << "the client sent no short-header packet";

  RawUdp attacker;
  Bytes probe(60, 0x55);
  probe[0] = 0x40;
  {
    std::lock_guard l(mu);
    std::copy(liveID.begin(), liveID.end(), probe.begin() + 1);
  }
  // Several times, as an attacker would; each answer (the other socket does answer an unknown
  // ID) goes to the client as if the host had sent it.
  int answers = 0;
  for (int i = 0; i < 5; ++i) {
    attacker.send(probe, RawUdp::to(portOf((*other)->Multiaddr())));
    auto [reset, from] = attacker.recv(2000ms);
    if (reset.empty()) continue;
    ++answers;
    std::lock_guard l(mu);
    attacker.send(reset, *clientAt);
  }
  EXPECT_GT(answers, 0) << "the other socket sent no reset at all: the test proves nothing";

  // The connection still carries bytes both ways.
  ASSERT_TRUE((*s)->Write(Bytes{'a', 'g', 'a', 'i', 'n'}).has_value());
  auto n = (*in)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{'a', 'g', 'a', 'i', 'n'}));
  EXPECT_FALSE((*c)->IsClosed()) << "a token from the other socket ended the connection";

  ASSERT_TRUE((*c)->Close().has_value());
  ASSERT_TRUE((*ln)->Close().has_value());
  ASSERT_TRUE((*other)->Close().has_value());
}

}  // namespace
}  // namespace quic::libp2pquic
