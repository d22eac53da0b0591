#include "engine/p2p/transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "engine/p2p/codec.h"
#include "engine/p2p/conn/secret_connection.h"
#include "engine/p2p/peer_set.h"
#include "engine/p2p/test_util.h"
#include "platform/amino/amino.h"

namespace engine::p2p {
namespace {

using platform::Bytes;
using testing::Node;
using namespace std::chrono_literals;

peerConfig Cfg(const Node& n) {
  peerConfig c;
  c.chDescs = n.reactor->GetChannels();
  c.reactorsByCh = std::make_shared<std::map<uint8_t, Reactor*>>();
  return c;
}

// Dials `to` from `from` while `to` accepts; returns both results.
std::pair<TransportResult<PeerPtr>, TransportResult<PeerPtr>> DialAccept(Node& from, Node& to, const NetAddress& addr) {
  auto acc = std::async(std::launch::async, [&] { return to.transport->Accept(Cfg(to)); });
  auto d = from.transport->Dial(addr, Cfg(from));
  return {std::move(d), acc.get()};
}

TEST(Transport, DialAndAcceptMakePeers) {
  Node a, b;
  auto [d, acc] = DialAccept(a, b, *b.Addr());
  ASSERT_TRUE(d) << d.error().err.Text();
  ASSERT_TRUE(acc) << acc.error().err.Text();
  EXPECT_TRUE((*d)->IsOutbound());
  EXPECT_FALSE((*acc)->IsOutbound());
  EXPECT_EQ((*d)->ID(), b.key.ID());
  EXPECT_EQ((*acc)->ID(), a.key.ID());
  EXPECT_EQ((*acc)->NodeInfo(), a.info);
  // The inbound peer's socket address is its ID at the connection's remote end.
  EXPECT_EQ((*acc)->SocketAddr()->ID, a.key.ID());
  EXPECT_EQ((*acc)->SocketAddr()->IP, IP::V4(127, 0, 0, 1));
  EXPECT_EQ((*d)->SocketAddr()->String(), b.Addr()->String());
  EXPECT_EQ((*d)->String(), "Peer{MConn{" + (*d)->RemoteAddr() + "} " + b.key.ID() + " out}");
  a.transport->Cleanup(*d);
  b.transport->Cleanup(*acc);
}

// The socket of this process whose `side` (getsockname or getpeername) is `addr`, or -1.
int SocketAt(const std::string& addr, int (*side)(int, sockaddr*, socklen_t*)) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (side(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    if (std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port)) == addr) return fd;
  }
  return -1;
}

unsigned int UserTimeoutMs(int fd) {
  unsigned int ms = 0;
  socklen_t len = sizeof ms;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len), 0) << std::strerror(errno);
  return ms;
}

// Peer connections, dialled and accepted, fail once sent bytes go unacknowledged for 15 s;
// other users of the same connections (the signer's) keep the kernel's own limit.
TEST(Transport, PeerConnectionsGiveUpOnUnacknowledgedBytes) {
  Node a, b;
  auto [d, acc] = DialAccept(a, b, *b.Addr());
  ASSERT_TRUE(d) << d.error().err.Text();
  ASSERT_TRUE(acc) << acc.error().err.Text();
  const unsigned int want = 15'000;
  // The inbound peer's remote address is the dialled socket's own address.
  const int dialled = SocketAt((*acc)->RemoteAddr(), ::getsockname);
  const int accepted = SocketAt((*acc)->RemoteAddr(), ::getpeername);
  ASSERT_GE(dialled, 0);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(UserTimeoutMs(dialled), want);
  EXPECT_EQ(UserTimeoutMs(accepted), want);
  a.transport->Cleanup(*d);
  b.transport->Cleanup(*acc);

  auto l = conn::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  auto plain = conn::DialTcp((*l)->Addr(), 5s);
  ASSERT_TRUE(plain) << plain.error().Text();
  auto* tcp = dynamic_cast<conn::TcpConn*>(plain->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(UserTimeoutMs(tcp->Fd()), 0u);
}

TEST(Transport, RefusalsNameTheirReason) {
  Node a, b, other("other");
  struct Case {
    const char* name;
    Node* from;
    Node* to;
    std::function<NetAddress()> addr;
    std::string want;
    std::function<bool(const ErrRejected&)> mark;
  };
  const std::string wrongID = "0123456789abcdef0123456789abcdef01234567";
  const std::vector<Case> cases = {
      {"another key answers", &a, &b,
       [&] {
         auto x = *b.Addr();
         x.ID = wrongID;
         return x;
       },
       "auth failure: conn.ID (" + b.key.ID() + ") dialed ID (" + wrongID + ") mismatch",
       [](const ErrRejected& r) { return r.isAuthFailure; }},
      {"another network", &a, &other, [&] { return *other.Addr(); },
       "incompatible: peer is on a different network. Got other, expected copyright",
       [](const ErrRejected& r) { return r.isIncompatible; }},
  };
  for (const auto& c : cases) {
    auto [d, acc] = DialAccept(*c.from, *c.to, c.addr());
    ASSERT_FALSE(d) << c.name;
    ASSERT_TRUE(d.error().rejected) << c.name << ": " << d.error().err.Text();
    EXPECT_EQ(d.error().err.Text(), c.want) << c.name;
    EXPECT_TRUE(c.mark(*d.error().rejected)) << c.name;
    EXPECT_TRUE(IsErrRejected(d.error().err));
    EXPECT_FALSE(acc) << c.name;  // the far side refused too, or saw the connection close
  }
  // The failed connections were forgotten: a proper dial goes through.
  auto [d, acc] = DialAccept(a, b, *b.Addr());
  ASSERT_TRUE(d) << d.error().err.Text();
  a.transport->Cleanup(*d);
  b.transport->Cleanup(*acc);
}

TEST(Transport, ConnectingToOneselfIsRefusedWithTheAddress) {
  Node a;
  auto [d, acc] = DialAccept(a, a, *a.Addr());
  ASSERT_FALSE(d);
  ASSERT_TRUE(d.error().rejected);
  EXPECT_TRUE(d.error().rejected->isSelf);
  EXPECT_EQ(d.error().err.Text(), "self ID<" + a.key.ID() + ">");
  ASSERT_FALSE(acc);
  ASSERT_TRUE(acc.error().rejected && acc.error().rejected->isSelf);
  const auto& addr = acc.error().rejected->Addr();
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->ID, a.key.ID());
  EXPECT_EQ(addr->IP, IP::V4(127, 0, 0, 1));
}

TEST(Transport, DuplicateIPFilter) {
  Node a, b, c;
  b.transport->SetConnFilters({ConnDuplicateIPFilter()});
  auto [d1, acc1] = DialAccept(a, b, *b.Addr());
  ASSERT_TRUE(d1 && acc1);
  auto acc = std::async(std::launch::async, [&] { return b.transport->Accept(Cfg(b)); });
  auto d2 = c.transport->Dial(*b.Addr(), Cfg(c));
  auto r = acc.get();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().rejected);
  EXPECT_TRUE(r.error().rejected->isFiltered);
  EXPECT_EQ(r.error().err.Text().rfind("filtered CONN<127.0.0.1:", 0), 0u) << r.error().err.Text();
  EXPECT_NE(r.error().err.Text().find(">: duplicate CONN<127.0.0.1:"), std::string::npos) << r.error().err.Text();
  EXPECT_FALSE(d2);
  a.transport->Cleanup(*d1);
  b.transport->Cleanup(*acc1);
}

TEST(Transport, SilentFilterTimesOut) {
  Node a, b;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  b.transport->SetConnFilters(
      {[released](const ConnSet&, const conn::NetConn&, const std::vector<IP>&) -> std::optional<platform::Error> {
        released.wait();
        return std::nullopt;
      }});
  auto [d, acc] = DialAccept(a, b, *b.Addr());
  ASSERT_FALSE(acc);
  EXPECT_TRUE(IsErrFilterTimeout(acc.error().err));
  EXPECT_EQ(acc.error().err.Text(), "filter timed out");
  EXPECT_FALSE(d);
  release->set_value();
}

TEST(Transport, AcceptAfterCloseReportsTheClose) {
  Node a;
  ASSERT_TRUE(a.transport->Close());
  auto r = a.transport->Accept(Cfg(a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err.Text(), "transport has been closed");
}

// A raw peer that completes the secret connection and then misbehaves.
TEST(Transport, HandshakeRecordFaultsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(conn::SecretConnection&)> peer;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"oversized record",
       [](conn::SecretConnection& sc) {
         Bytes rec{0x80, 0x50};  // 10240 bytes follow: 10242 with the prefix
         rec.resize(10242, 0);
         (void)sc.Write(rec);
       },
       "auth failure: handshake failed: read overflow, maxSize is 10240"},
      {"no record", [](conn::SecretConnection&) {}, "auth failure: handshake failed: i/o timeout"},
      {"garbage record", [](conn::SecretConnection& sc) { (void)sc.Write(Bytes{0x03, 0xFF, 0xFF, 0xFF}); },
       "auth failure: handshake failed: "},
      {"invalid record",
       [](conn::SecretConnection& sc) {
         DefaultNodeInfo ni;
         ni.Moniker = "x";
         (void)sc.Write(*Cdc().MarshalBinaryLengthPrefixed(ni));
       },
       "invalid NodeInfo: "},
  };
  for (const auto& c : cases) {
    Node b;
    MultiplexTransport::Timeouts t;
    t.handshake = 300ms;
    b.transport->SetTimeouts(t);
    auto acc = std::async(std::launch::async, [&] { return b.transport->Accept(Cfg(b)); });
    auto raw = conn::DialTcp(b.Addr()->DialString(), 5s);
    ASSERT_TRUE(raw);
    auto k = crypto::ed25519::GenPrivKey();
    auto sc = conn::SecretConnection::Make(*raw, k);
    ASSERT_TRUE(sc) << sc.error().Text();
    c.peer(**sc);
    auto r = acc.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().err.Text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << r.error().err.Text();
    // The connection was closed: the raw peer reads to the end.
    Bytes sink(4096);
    while ((*sc)->Read(sink.data(), sink.size())) {
    }
  }
}

TEST(Transport, GarbageInsteadOfAKeyExchangeFailsOnlyThatConnection) {
  Node a, b;
  auto acc = std::async(std::launch::async, [&] { return b.transport->Accept(Cfg(b)); });
  auto raw = conn::DialTcp(b.Addr()->DialString(), 5s);
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->Write(Bytes(5000, 0xEE)));
  auto r = acc.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err.Text().rfind("auth failure: secret conn failed: ", 0), 0u) << r.error().err.Text();
  // The transport goes on accepting.
  auto [d, acc2] = DialAccept(a, b, *b.Addr());
  ASSERT_TRUE(d && acc2);
  a.transport->Cleanup(*d);
  b.transport->Cleanup(*acc2);
}

TEST(Transport, ErrRejectedTexts) {
  ErrRejected r;
  r.err = platform::Error("cause");
  r.isDuplicate = true;
  r.id = "abc";
  EXPECT_EQ(r.Text(), "duplicate ID<abc>");
  r.connAddr = "1.2.3.4:5";
  EXPECT_EQ(r.Text(), "duplicate CONN<1.2.3.4:5>");
  ErrRejected f;
  f.err = platform::Error("cause");
  f.isFiltered = true;
  EXPECT_EQ(f.Text(), "cause");  // neither connection nor ID: falls through
  f.id = "abc";
  EXPECT_EQ(f.Text(), "filtered ID<abc>: cause");
}

}  // namespace
}  // namespace engine::p2p
