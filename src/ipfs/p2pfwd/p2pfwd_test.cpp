#include "ipfs/p2pfwd/p2pfwd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "ipfs/core/commands/swarm_testing.h"
#include "p2p/connmgr/connmgr.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"

namespace ipfs::p2pfwd {
namespace {

using namespace ipfs::core::commands::testing;
using namespace std::chrono_literals;

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A plain TCP echo server on 127.0.0.1 (port chosen by the system) that also keeps the first
// bytes each connection brought.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 256), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard l(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] {
          char buf[4096];
          std::string first;
          while (true) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            if (first.size() < 256) first.append(buf, size_t(n));
            {
              std::lock_guard l(mu_);
              seen_[c] = first;
            }
            if (::write(c, buf, size_t(n)) != n) break;
          }
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::thread> ws;
    {
      std::lock_guard l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      ws = std::move(workers_);
    }
    for (auto& w : ws) w.join();
    for (int c : conns_) ::close(c);
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [_, s] : seen_) out.push_back(s);
    return out;
  }
  Multiaddr Addr() const { return multiaddr::StringCast("/ip4/127.0.0.1/tcp/" + std::to_string(port)); }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::map<int, std::string> seen_;
};

// A blocking client of a forward's bound port.
struct Client {
  explicit Client(const Multiaddr& bound) {
    auto port = std::stoi(bound.ValueForProtocol(multiaddr::ProtocolWithName("tcp").Code).value());
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd); }
  void Send(const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }
  std::string Recv(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }
  // True when the other end closed (a read gives the end or fails).
  bool Ended() {
    char b;
    return ::read(fd, &b, 1) <= 0;
  }
  // True only when the other end closed or reset the connection; a read that ran into the
  // receive timeout is not an end.
  bool EndedByPeer() {
    char b;
    const ssize_t n = ::read(fd, &b, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  int fd = -1;
};

struct Pair {
  Pair() {
    a = std::make_unique<P2P>(ah.host->ID(), ah.host, ah.connMgr);
    b = std::make_unique<P2P>(bh.host->ID(), bh.host, bh.connMgr);
    ah.host->Peerstore().AddAddrs(bh.host->ID(), bh.host->Addrs(), std::chrono::minutes(10));
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
  TestHost ah, bh;
  std::unique_ptr<P2P> a, b;
};

TEST(StreamForwarding, BytesTravelBothWaysAndThePeerIsReported) {
  Pair p;
  EchoServer echo;
  ASSERT_TRUE(p.b->ForwardRemote("/x/echo", echo.Addr(), true));
  auto fwd = p.a->ForwardLocal(p.bh.host->ID(), "/x/echo", multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(fwd) << fwd.error().Text();
  EXPECT_EQ((*fwd)->TargetAddress().String(), "/p2p/" + p.bh.host->ID().String());
  EXPECT_NE((*fwd)->ListenAddress().String().find("/ip4/127.0.0.1/tcp/"), std::string::npos);

  Client c((*fwd)->ListenAddress());
  // The target hears who connected before any forwarded byte; the echo returns it too.
  const std::string who = p.ah.host->ID().String() + "\n";
  c.Send("hello");
  EXPECT_EQ(c.Recv(who.size() + 5), who + "hello");
  ASSERT_TRUE(Eventually([&] { return !echo.Seen().empty() && echo.Seen()[0].rfind(who, 0) == 0; }));

  // Both sides list the pair; the peers carry the tag while it lasts.
  ASSERT_TRUE(Eventually([&] { return p.a->Streams.List().size() == 1 && p.b->Streams.List().size() == 1; }));
  auto sa = p.a->Streams.List()[0];
  EXPECT_EQ(sa->id, 0u);
  EXPECT_EQ(sa->TargetAddr.String(), "/p2p/" + p.bh.host->ID().String());
  EXPECT_EQ(p.b->Streams.List()[0]->OriginAddr.String(), "/p2p/" + p.ah.host->ID().String());
  EXPECT_EQ(p.ah.connMgr->GetTagInfo(p.bh.host->ID()).Tags["stream-fwd"], 20);

  // Closing the listeners leaves the running pair alone.
  EXPECT_EQ(p.a->ListenersLocal.Close([](const Listener&) { return true; }), 1);
  EXPECT_EQ(p.b->ListenersP2P.Close([](const Listener&) { return true; }), 1);
  c.Send("again");
  EXPECT_EQ(c.Recv(5), "again");

  // The end of one side ends the whole pair, and the tag goes with it.
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_TRUE(c.Ended());
  ASSERT_TRUE(Eventually([&] { return p.a->Streams.List().empty() && p.b->Streams.List().empty(); }));
  EXPECT_EQ(p.ah.connMgr->GetTagInfo(p.bh.host->ID()).Tags.count("stream-fwd"), 0u);
}

TEST(StreamForwarding, RegistriesRefuseDuplicatesAndNumberStreamsForEver) {
  Pair p;
  EchoServer echo;
  ASSERT_TRUE(p.b->ForwardRemote("/x/echo", echo.Addr(), false));
  EXPECT_EQ(p.b->ForwardRemote("/x/echo", echo.Addr(), false).error().Text(), "listener already registered");
  // Any protocol a service is registered under is served, "/x/" or not.
  ASSERT_TRUE(p.b->ForwardRemote("/custom/echo", echo.Addr(), false));
  auto fwd = p.a->ForwardLocal(p.bh.host->ID(), "/custom/echo", multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(fwd) << fwd.error().Text();
  // The bound address is taken: the bind itself fails and nothing is registered.
  EXPECT_FALSE(p.a->ForwardLocal(p.bh.host->ID(), "/x/echo", (*fwd)->ListenAddress()));
  EXPECT_EQ(p.a->ListenersLocal.List().size(), 1u);

  std::vector<uint64_t> ids;
  {
    Client c1((*fwd)->ListenAddress());
    c1.Send("1");
    EXPECT_EQ(c1.Recv(1), "1");
    Client c2((*fwd)->ListenAddress());
    c2.Send("2");
    EXPECT_EQ(c2.Recv(1), "2");
    ASSERT_TRUE(Eventually([&] { return p.a->Streams.List().size() == 2; }));
    for (auto& s : p.a->Streams.List()) ids.push_back(s->id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1}));
    // With two streams to the peer, the tag stays until the second one ends.
    p.a->Streams.Find(0)->Reset();
    EXPECT_TRUE(c1.Ended());
    EXPECT_EQ(p.ah.connMgr->GetTagInfo(p.bh.host->ID()).Tags["stream-fwd"], 20);
  }
  ASSERT_TRUE(Eventually([&] { return p.a->Streams.List().empty(); }));
  EXPECT_EQ(p.ah.connMgr->GetTagInfo(p.bh.host->ID()).Tags.count("stream-fwd"), 0u);
  Client c3((*fwd)->ListenAddress());
  c3.Send("3");
  EXPECT_EQ(c3.Recv(1), "3");
  ASSERT_TRUE(Eventually([&] { return p.a->Streams.List().size() == 1; }));
  EXPECT_EQ(p.a->Streams.List()[0]->id, 2u);  // ids are never reused

  EXPECT_EQ(p.b->ListenersP2P.Close([](const Listener& l) { return l.Protocol() == "/x/echo"; }), 1);
  EXPECT_EQ(p.b->ListenersP2P.List().size(), 1u);
}

// The check reads the host's multiplexer: a handler's own name is listed, protocols that a
// match function accepts are not.
TEST(StreamForwarding, CheckProtoExistsListsExactHandlerNames) {
  Pair p;
  EchoServer echo;
  ASSERT_TRUE(p.b->ForwardRemote("/x/echo", echo.Addr(), false));
  p.bh.host->SetStreamHandler("/own/1.0.0", [](::p2p::core::network::StreamPtr s) -> cc::Task<void> {
    (void)s->Reset();
    co_return;
  });
  const struct {
    std::string proto;
    bool listed;
  } cases[] = {
      {"/x/", true},            // the services' handler
      {"/own/1.0.0", true},     // a plain handler
      {"/x/echo", false},       // served through the match function only
      {"/own/1.0", false},      // exact names, no prefixes
      {"/never/registered", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.b->CheckProtoExists(c.proto), c.listed) << c.proto;
  p.bh.host->RemoveStreamHandler("/own/1.0.0");
  EXPECT_FALSE(p.b->CheckProtoExists("/own/1.0.0"));
}

TEST(StreamForwarding, UnreachableEndsCloseTheirConnection) {
  Pair p;
  // No service for the protocol on B: the accepted connection is closed.
  auto fwd = p.a->ForwardLocal(p.bh.host->ID(), "/x/nobody", multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(fwd);
  Client c((*fwd)->ListenAddress());
  EXPECT_TRUE(c.Ended());
  // A service whose local target nobody listens on: the incoming stream is reset and the
  // client sees the end.
  ASSERT_TRUE(p.b->ForwardRemote("/x/dead", multiaddr::StringCast("/ip4/127.0.0.1/tcp/1"), false));
  auto fwd2 = p.a->ForwardLocal(p.bh.host->ID(), "/x/dead", multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(fwd2);
  Client c2((*fwd2)->ListenAddress());
  c2.Send("x");
  EXPECT_TRUE(c2.Ended());
  EXPECT_TRUE(Eventually([&] { return p.a->Streams.List().empty() && p.b->Streams.List().empty(); }));
}

// Holds, once armed, every forward's set-up between its opened stream and the pair's
// registration, until released; the first set-up held is announced.
struct DialGate {
  DialGate() { std::tie(release, open) = cc::WithCancel(cc::Background()); }
  std::atomic<bool> armed{false};
  std::atomic<bool> announced{false};
  std::promise<void> held;
  cc::Context release;
  cc::CancelFunc open;
};

// A plain function, not a capturing lambda: the task holds its gate pointer itself.
cc::Task<void> HoldDial(DialGate* g) {
  if (!g->armed.load()) co_return;
  if (!g->announced.exchange(true)) g->held.set_value();
  co_await cc::AsyncDone(g->release);
}

// A dial that finishes after Close has ended the pairs it knew of: the pair it brings must be
// ended at once, or Close waits until both far ends hang up.
TEST(StreamForwarding, APairDialledWhileCloseRunsIsEndedAndCloseReturns) {
  DialGate gate;
  TestHost ah, bh;
  P2P::Options opts;
  opts.AfterDial = [&gate] { return HoldDial(&gate); };
  auto a = std::make_unique<P2P>(ah.host->ID(), ah.host, ah.connMgr, opts);
  auto b = std::make_unique<P2P>(bh.host->ID(), bh.host, bh.connMgr);
  // Whatever fails below, the held set-up is let go before the services close.
  struct OpenAtEnd {
    DialGate& g;
    ~OpenAtEnd() { g.open(); }
  } openAtEnd{gate};
  ah.host->Peerstore().AddAddrs(bh.host->ID(), bh.host->Addrs(), std::chrono::minutes(10));
  EchoServer echo;
  ASSERT_TRUE(b->ForwardRemote("/x/echo", echo.Addr(), false));
  auto fwd = a->ForwardLocal(bh.host->ID(), "/x/echo", multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(fwd) << fwd.error().Text();

  // A pair registered before Close: its end shows that Close has reset the pairs it knew of.
  Client first((*fwd)->ListenAddress());
  first.Send("1");
  ASSERT_EQ(first.Recv(1), "1");
  gate.armed = true;
  Client late((*fwd)->ListenAddress());
  late.Send("2");  // waits in the socket: nothing copies it before the pair is registered
  ASSERT_EQ(gate.held.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(a->Streams.List().size(), 1u);

  std::promise<void> closed;
  auto closedDone = closed.get_future();
  std::thread closer([&] {
    a->Close();
    closed.set_value();
  });
  EXPECT_TRUE(first.EndedByPeer());
  gate.open();
  const bool returned = closedDone.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Close still waits for the pair registered after it began";
  if (!returned) ::shutdown(late.fd, SHUT_RDWR);  // lets that Close end, so the test does
  closer.join();
  if (returned) { EXPECT_TRUE(late.EndedByPeer()); }
  EXPECT_TRUE(a->Streams.List().empty());
  // The far end saw the resets too: no half of either pair is left there.
  EXPECT_TRUE(Eventually([&] { return b->Streams.List().empty(); }));
  b->Close();
}

TEST(StreamForwarding, ManyForwardedStreamsCostNoThreadEach) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  Pair p;
  EchoServer echo;  // a thread per connection of its own: counted before the forwards start
  ASSERT_TRUE(p.b->ForwardRemote("/x/echo", echo.Addr(), false));
  auto fwd = p.a->ForwardLocal(p.bh.host->ID(), "/x/echo", multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(fwd);
  {
    Client warm((*fwd)->ListenAddress());
    warm.Send("w");
    ASSERT_EQ(warm.Recv(1), "w");
  }
  constexpr int kStreams = 150;
  const size_t before = Threads();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<Client>((*fwd)->ListenAddress()));
    clients.back()->Send("p");
  }
  for (auto& c : clients) ASSERT_EQ(c->Recv(1), "p");
  ASSERT_TRUE(Eventually([&] { return p.a->Streams.List().size() == size_t(kStreams); }));
  // The echo server spends one thread per connection; the forwarding side spends none.
  const size_t after = Threads();
  EXPECT_LE(after, before + kStreams + 16) << before << " -> " << after;
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return p.a->Streams.List().empty(); }));
}

}  // namespace
}  // namespace ipfs::p2pfwd
