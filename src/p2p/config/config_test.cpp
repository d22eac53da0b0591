// Host assembly from a record: the checks before anything is built, the security and
// multiplexer negotiators, the factories and what they are fed, the through NAT traversal's
// steps against a stand-in, and that a failure after listening leaves no listener behind.
#include "p2p/config/config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "multiaddr/protocol.h"
#include "p2p/config/options.h"
#include "p2p/config/through.h"
#include "p2p/core/sec/insecure/insecure.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/host/routed/routed_host.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "p2p/swarm/swarm.h"
#include "p2p/transport/tcp/tcp.h"
#include "platform/log/core.h"
#include "platform/log/formats.h"
#include "platform/log/sink.h"
#include "platform/testing/log_capture.h"

namespace p2p::config {
namespace {

struct LogCapture : platform::testing::LogCapture {
  LogCapture() : platform::testing::LogCapture("logger") {}
};

namespace cc = platform::concurrency;
using multiaddr::Multiaddr;
using multiaddr::StringCast;

core::crypto::PrivKeyPtr Ed25519() { return core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first; }

std::string Failure(const Result<std::shared_ptr<core::host::Host>>& r) { return r ? "<built>" : r.error().Text(); }


// The options of a small host on loopback TCP: plaintext, yamux.
std::vector<Option> LoopbackOpts(const std::vector<Multiaddr>& listen = {StringCast("/ip4/127.0.0.1/tcp/0")}) {
  return {Identity(Ed25519()), Peerstore(std::make_shared<peerstore::pstoremem::Peerstore>()), NoSecurity(),
          Muxer("/yamux/1.0.0", std::make_shared<muxer::yamux::Transport>()),
          Transport(MakeFactory<core::transport::Transport>(
              "tcp.NewTCPTransport",
              [](std::shared_ptr<transport::upgrader::Upgrader> u) {
                return std::make_shared<transport::tcp::TcpTransport>(std::move(u));
              })),
          ListenAddrs(listen)};
}

// A free TCP port on 127.0.0.1 (0 when none could be found), and whether a port is free.
int BindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  int got = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0) {
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    got = ntohs(sa.sin_port);
  }
  ::close(fd);
  return got;
}

// A loopback port that is free now, drawn below the kernel's range for outgoing connections
// (from 32768): the test binds it again after a host has used it, and a port the kernel hands
// out could meanwhile be taken by any client's socket of a busy test run.
int FreeLoopbackPort() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    const int port = pick(rng);
    if (BindLoopback(port) == port) return port;
  }
}

TEST(NewNode, ChecksBeforeAnythingIsBuilt) {
  Config none;
  EXPECT_EQ(Failure(none.NewNode(cc::Background())), "no peer key specified");
  Config nops;
  nops.PeerKey = Ed25519();
  EXPECT_EQ(Failure(nops.NewNode(cc::Background())), "no peerstore specified");
}

// The switch is read once per process: a fresh run of this test program with it set.
TEST(NewNode, ForcedPrivateNetworkWithoutProtectorFailsFirst) {
  if (std::getenv("LIBP2P_FORCE_PNET") != nullptr) {
    LogCapture logs;
    Config cfg;  // neither key nor peer store: the private network check comes before them
    EXPECT_EQ(Failure(cfg.NewNode(cc::Background(), logs.Logger())), core::pnet::ErrNotInPrivateNetwork().Text());
    EXPECT_EQ(logs.sink->Lines().size(), 1u);
    EXPECT_TRUE(logs.Has("usage of Private Networks is forced by the enviroment"));
    return;
  }
  std::string cmd = "LIBP2P_FORCE_PNET=1 /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=NewNode.ForcedPrivateNetworkWithoutProtectorFailsFirst > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(NewNode, SecurityAndMuxerListsAreCheckedAndBuilt) {
  std::atomic<int> calls{0};
  auto counting = [&calls](std::string id) {
    return Security(std::move(id), MakeFactory<core::sec::SecureTransport>("counting.New", [&calls](core::crypto::PrivKeyPtr k) {
                      ++calls;
                      return std::make_shared<core::sec::insecure::Transport>(*core::peer::IDFromPrivateKey(*k), k);
                    }));
  };
  auto build = [](std::vector<Option> extra) {
    Config cfg;
    EXPECT_TRUE(cfg.Apply({Identity(Ed25519()), Peerstore(std::make_shared<peerstore::pstoremem::Peerstore>())}));
    EXPECT_TRUE(cfg.Apply(extra));
    return cfg.NewNode(cc::Background());
  };
  // Repeated ids are refused before any constructor runs.
  EXPECT_EQ(Failure(build({counting("/a/1.0.0"), counting("/b/1.0.0"), counting("/a/1.0.0")})),
            "duplicate security transport: /a/1.0.0");
  EXPECT_EQ(calls.load(), 0);
  auto yamux = std::make_shared<muxer::yamux::Transport>();
  EXPECT_EQ(Failure(build({NoSecurity(), Muxer("/yamux/1.0.0", yamux), Muxer("/yamux/1.0.0", yamux)})),
            "duplicate muxer transport: /yamux/1.0.0");
  // The plaintext transport cannot come in as a security transport.
  EXPECT_EQ(Failure(build({counting("/a/1.0.0")})),
            "cannot construct libp2p with an insecure transport, set the Insecure config option instead");
  EXPECT_EQ(calls.load(), 1);

  // With Insecure set the list is not consulted.
  Config cfg;
  ASSERT_TRUE(cfg.Apply({Identity(Ed25519()), Peerstore(std::make_shared<peerstore::pstoremem::Peerstore>())}));
  cfg.Insecure = true;
  cfg.SecurityTransports = std::vector<MsSecC>{{[&calls](const Args&) -> Result<core::sec::SecureTransportPtr> {
                                                  ++calls;
                                                  return platform::Err("never");
                                                },
                                                "/a/1.0.0"}};
  auto h = cfg.NewNode(cc::Background());
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(calls.load(), 1);
  (void)(*h)->Close();
}

TEST(NewNode, TransportFactoriesAreFedTheHostUnderAssembly) {
  struct Seen {
    std::shared_ptr<transport::upgrader::Upgrader> up;
    std::shared_ptr<core::host::Host> host;
    std::shared_ptr<core::network::Network> net;
    std::shared_ptr<muxer::msmux::Transport> mux;
    core::sec::SecureTransportPtr sec;
    multiaddr::net::Filters* filters = nullptr;
    core::peer::ID id;
    core::crypto::PrivKeyPtr sk;
    core::crypto::PubKeyPtr pk;
    std::shared_ptr<core::peerstore::Peerstore> ps;
  };
  auto seen = std::make_shared<Seen>();
  auto key = Ed25519();
  auto ps = std::make_shared<peerstore::pstoremem::Peerstore>();
  Config cfg;
  ASSERT_TRUE(cfg.Apply(
      {Identity(key), Peerstore(ps), NoSecurity(), Muxer("/yamux/1.0.0", std::make_shared<muxer::yamux::Transport>()),
       Muxer("/mplex/6.7.0", std::make_shared<muxer::yamux::Transport>()),
       Transport(MakeFactory<core::transport::Transport>(
           "probe.New",
           [seen](std::shared_ptr<transport::upgrader::Upgrader> up, std::shared_ptr<core::host::Host> h,
                  std::shared_ptr<core::network::Network> n, std::shared_ptr<muxer::msmux::Transport> m,
                  core::sec::SecureTransportPtr s, multiaddr::net::Filters* f, core::peer::ID id, core::crypto::PrivKeyPtr sk,
                  core::crypto::PubKeyPtr pk, std::shared_ptr<core::peerstore::Peerstore> p) {
             *seen = Seen{up, h, n, m, s, f, id, sk, pk, p};
             return std::make_shared<transport::tcp::TcpTransport>(up);
           })),
       FilterAddresses({*multiaddr::net::NewMask("/ip4/10.0.0.0/ipcidr/8")})}));
  auto h = cfg.NewNode(cc::Background());
  ASSERT_TRUE(h) << h.error().Text();
  const auto id = *core::peer::IDFromPrivateKey(*key);
  EXPECT_EQ(seen->host, *h);  // no router: the basic host itself
  EXPECT_NE(dynamic_cast<host::basic::BasicHost*>(h->get()), nullptr);
  EXPECT_EQ(seen->net.get(), &(*h)->Network());
  EXPECT_EQ(seen->mux, seen->up->Muxer);
  EXPECT_EQ(seen->mux->OrderPreference(), (std::vector<std::string>{"/yamux/1.0.0", "/mplex/6.7.0"}));
  EXPECT_EQ(seen->sec, seen->up->Secure);
  EXPECT_EQ(seen->id, id);
  EXPECT_EQ(seen->sk, key);
  EXPECT_TRUE(seen->pk->Equals(*key->GetPublic()));
  EXPECT_EQ(seen->ps, ps);
  // The record's filter set is the swarm's and the upgrader's.
  ASSERT_NE(seen->filters, nullptr);
  EXPECT_TRUE(seen->filters->AddrBlocked(StringCast("/ip4/10.0.0.1/tcp/5")));
  EXPECT_TRUE(seen->up->Filters(StringCast("/ip4/10.0.0.1/tcp/5")));
  EXPECT_FALSE(seen->up->Filters(StringCast("/ip4/127.0.0.1/tcp/5")));
  EXPECT_EQ(ps->PrivKey(id), key);
  (void)(*h)->Close();
}

TEST(NewNode, FailingTransportConstructorsAndWhatTheyReturn) {
  struct Case {
    Factory<core::transport::Transport> f;
    std::string want;
  };
  const std::vector<Case> cases = {
      {MakeFactory<core::transport::Transport>("bad.Nothing",
                                               [](core::peer::ID) { return std::shared_ptr<core::transport::Transport>(); }),
       "transport constructor bad.Nothing failed: unspecified error"},
      {MakeFactory<core::transport::Transport>(
           "bad.Fails", [](core::peer::ID) -> Result<std::shared_ptr<core::transport::Transport>> { return platform::Err("boom"); }),
       "transport constructor bad.Fails failed: boom"},
      {MakeFactory<core::transport::Transport>(
           "", [](core::peer::ID) -> Result<std::shared_ptr<core::transport::Transport>> { return platform::Err("boom"); }),
       "boom"},
      // No private network: the protector has nothing to give, and the constructor is not called.
      {MakeFactory<core::transport::Transport>("needs.Protector",
                                               [](core::pnet::ProtectorPtr p) {
                                                 EXPECT_TRUE(false) << "called without a protector";
                                                 return std::shared_ptr<core::transport::Transport>();
                                               }),
       "transport constructor needs.Protector failed: no value for argument 0 of type pnet.Protector"},
  };
  for (const auto& c : cases) {
    Config cfg;
    ASSERT_TRUE(cfg.Apply({Identity(Ed25519()), Peerstore(std::make_shared<peerstore::pstoremem::Peerstore>()), NoSecurity(),
                           Transport(c.f)}));
    EXPECT_EQ(Failure(cfg.NewNode(cc::Background())), c.want);
  }
}

TEST(NewNode, ListeningFailureIsReturned) {
  // No transport of this host listens on QUIC.
  Config cfg;
  ASSERT_TRUE(cfg.Apply(LoopbackOpts({StringCast("/ip4/127.0.0.1/udp/1/quic")})));
  EXPECT_NE(Failure(cfg.NewNode(cc::Background())).find("failed to listen on any addresses"), std::string::npos);
}

TEST(NewNode, TheNatManagerWritesOnTheHostsLogger) {
  LogCapture logs;
  auto opts = LoopbackOpts();
  opts.push_back(NATManager([](core::network::Network& n, const platform::log::Logger& log) {
    nat::DiscoverOptions d;
    d.upnp = false;
    d.natpmpGateway = "127.0.0.3";  // nothing answers there
    d.timeout = std::chrono::milliseconds(300);
    return host::basic::NewNATManager(n, d, log);
  }));
  Config cfg;
  ASSERT_TRUE(cfg.Apply(opts));
  auto h = cfg.NewNode(cc::Background(), logs.Logger());
  ASSERT_TRUE(h) << h.error().Text();
  auto* basic = dynamic_cast<host::basic::BasicHost*>(h->get());
  ASSERT_NE(basic, nullptr);
  ASSERT_NE(basic->NATManager(), nullptr);
  basic->NATManager()->Ready().Recv();
  EXPECT_EQ(basic->NATManager()->NAT(), nullptr);
  EXPECT_TRUE(logs.Has("DiscoverNAT error: no NAT found")) << logs.sink->Text();
  EXPECT_TRUE(logs.Has("logger=basichost")) << logs.sink->Text();
  EXPECT_TRUE((*h)->Close());
}

// A stand-in for the through NAT traversal that records what assembly asked of it.
struct FakeThrough final : ThroughTraversal {
  std::vector<std::string> calls;  // the assembly's calls, on the test's thread
  std::atomic<int> filtered{0};    // the host's watcher filters too, on the network pool
  std::shared_ptr<discovery::Discovery> disc;
  std::shared_ptr<core::routing::PeerRouting> router;
  std::vector<Multiaddr> Filter(std::vector<Multiaddr> addrs) override {
    ++filtered;
    std::vector<Multiaddr> out;
    for (auto& a : addrs) {
      if (!a.ValueForProtocol(multiaddr::P_THROUGH)) out.push_back(a);
    }
    return out;
  }
  Result<void> AddThroughTransport(swarm::Swarm&, std::shared_ptr<host::basic::BasicHost>,
                                   std::shared_ptr<transport::upgrader::Upgrader> u) override {
    calls.push_back(u && u->Secure && u->Muxer ? "transport" : "transport without upgrader");
    return {};
  }
  Result<void> NewThroughClient(const cc::Context&, std::shared_ptr<host::basic::BasicHost>,
                                std::shared_ptr<discovery::Discovery> d, std::shared_ptr<core::routing::PeerRouting> r,
                                std::vector<core::peer::AddrInfo> statics) override {
    calls.push_back("client");
    disc = std::move(d);
    router = std::move(r);
    EXPECT_TRUE(statics.empty());
    return {};
  }
};

struct PeerRouter : core::routing::PeerRouting {
  Result<core::peer::AddrInfo> FindPeer(const cc::Context&, const core::peer::ID&) override {
    return std::unexpected(core::routing::ErrNotFound());
  }
};
struct FullRouter final : PeerRouter, core::routing::ContentRouting {
  cc::Chan<core::peer::AddrInfo> FindProvidersAsync(const cc::Context&, const platform::cid::Cid&, int) override {
    auto ch = cc::Chan<core::peer::AddrInfo>::Make(0);
    ch.Close();
    return ch;
  }
  Result<void> Provide(const cc::Context&, const platform::cid::Cid&, bool) override { return {}; }
};

struct ThroughRegistration {
  explicit ThroughRegistration(std::shared_ptr<ThroughTraversal> t) { RegisterThroughTraversal(std::move(t)); }
  ~ThroughRegistration() { RegisterThroughTraversal(nullptr); }
};

TEST(NewNode, ThroughNeedsARouterWithContentRoutingAndClosesWhatItBuilt) {
  {
    Config cfg;
    ASSERT_TRUE(cfg.Apply(LoopbackOpts()));
    ASSERT_TRUE(cfg.Apply({EnableThrough()}));
    EXPECT_EQ(Failure(cfg.NewNode(cc::Background())), ErrNoThroughTraversal().Text());
  }
  auto fake = std::make_shared<FakeThrough>();
  ThroughRegistration reg(fake);
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const auto listen = StringCast("/ip4/127.0.0.1/tcp/" + std::to_string(port));
  {
    LogCapture logs;
    Config cfg;
    ASSERT_TRUE(cfg.Apply(LoopbackOpts({listen})));
    ASSERT_TRUE(cfg.Apply({EnableThrough()}));
    EXPECT_EQ(Failure(cfg.NewNode(cc::Background(), logs.Logger())), "cannot enable autoThrough; no routing for discovery");
    EXPECT_TRUE(logs.Has("Enable through ----------"));
    // The host listened and was closed: the port is free again.
    EXPECT_EQ(BindLoopback(port), port);
  }
  {
    Config cfg;
    ASSERT_TRUE(cfg.Apply(LoopbackOpts({listen})));
    ASSERT_TRUE(cfg.Apply({EnableThrough(), Routing([](std::shared_ptr<core::host::Host>) -> Result<std::shared_ptr<core::routing::PeerRouting>> {
                             return std::make_shared<PeerRouter>();
                           })}));
    EXPECT_EQ(Failure(cfg.NewNode(cc::Background())), "cannot enable autoThrough; no suitable routing for discovery");
    EXPECT_EQ(BindLoopback(port), port);
  }
  {
    fake->calls.clear();
    auto router = std::make_shared<FullRouter>();
    std::atomic<int> inner{0}, unfiltered{0};
    Config cfg;
    ASSERT_TRUE(cfg.Apply(LoopbackOpts()));
    ASSERT_TRUE(cfg.Apply({EnableThrough(),
                           Routing([router](std::shared_ptr<core::host::Host>) -> Result<std::shared_ptr<core::routing::PeerRouting>> {
                             return router;
                           }),
                           AddrsFactory([&inner, &unfiltered, fake](std::vector<Multiaddr> a) {
                             // Every list reaching the host's own factory went through the filter.
                             if (fake->filtered.load() <= inner.load()) ++unfiltered;
                             ++inner;
                             return a;
                           })}));
    auto h = cfg.NewNode(cc::Background());
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"transport", "client"}));
    EXPECT_EQ(fake->router, router);
    ASSERT_TRUE(fake->disc);
    auto* routed = dynamic_cast<host::routed::RoutedHost*>(h->get());
    ASSERT_NE(routed, nullptr);
    ASSERT_NE(dynamic_cast<host::basic::BasicHost*>(&routed->Wrapped()), nullptr);
    // The through filter sees the addresses before the host's own factory.
    auto& basic = static_cast<host::basic::BasicHost&>(routed->Wrapped());
    (void)basic.Addrs();
    EXPECT_GE(inner.load(), 1);
    (void)(*h)->Close();
    EXPECT_EQ(unfiltered.load(), 0);
  }
}

// With the real traversal, the host asks the through client for its addresses, and the client
// starts from the host's own factory behind the through filter: what its reachability checks
// and rewriting work on is what the node announces, not every address it listens on.
TEST(NewNode, ThroughClientWorksOnTheHostsOwnFactory) {
  auto assembly = std::make_shared<ThroughAssembly>();
  ThroughRegistration reg(assembly);
  auto router = std::make_shared<FullRouter>();
  const std::vector<Multiaddr> announced{StringCast("/ip4/1.2.3.4/tcp/4001")};
  Config cfg;
  ASSERT_TRUE(cfg.Apply(LoopbackOpts()));
  ASSERT_TRUE(cfg.Apply({EnableThrough(),
                         Routing([router](std::shared_ptr<core::host::Host>) -> Result<std::shared_ptr<core::routing::PeerRouting>> {
                           return router;
                         }),
                         AddrsFactory([announced](std::vector<Multiaddr>) { return announced; })}));
  auto h = cfg.NewNode(cc::Background());
  ASSERT_TRUE(h) << h.error().Text();
  const core::peer::ID id = (*h)->ID();
  auto client = assembly->ClientOf(id);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->baseAddrs(), announced);
  EXPECT_EQ((*h)->Addrs(), announced);
  EXPECT_EQ(client->hostAddrs((*h)->Network().ListenAddresses()), announced);
  client.reset();
  assembly->Release(id);
  EXPECT_EQ(assembly->ClientOf(id), nullptr);
  (void)(*h)->Close();
}

// A transport that claims the through protocol code before the traversal adds its own.
class ThroughCodeSquatter final : public core::transport::Transport {
 public:
  bool CanDial(const Multiaddr&) const override { return false; }
  Result<std::shared_ptr<core::transport::CapableConn>> Dial(const cc::Context&, const Multiaddr&,
                                                             const core::peer::ID&) override {
    return platform::Err("no dials");
  }
  cc::Task<Result<std::shared_ptr<core::transport::CapableConn>>> AsyncDial(cc::Context, Multiaddr,
                                                                            core::peer::ID) override {
    co_return platform::Err("no dials");
  }
  Result<std::shared_ptr<core::transport::Listener>> Listen(const Multiaddr&) override {
    return platform::Err("no listening");
  }
  std::vector<int> Protocols() const override { return {multiaddr::P_THROUGH}; }
  bool Proxy() const override { return true; }
  std::string TypeName() const override { return "*config.ThroughCodeSquatter"; }
  std::string String() const override { return "squatter"; }
};

// The traversal as the node's assembly adds it: the transport with its listener on
// "/p2p-through" (never announced), and a transport that cannot be added costs the node only the
// transport, not its start.
TEST(NewNode, TheThroughTransportListensOnItsAddressAndAFailedAddOnlyCostsTheTransport) {
  auto router = std::make_shared<FullRouter>();
  const auto withRouter = Routing([router](std::shared_ptr<core::host::Host>) -> Result<std::shared_ptr<core::routing::PeerRouting>> {
    return router;
  });
  const Multiaddr through = StringCast("/p2p-through");
  struct Row {
    const char* name;
    bool squatter;
  };
  for (const Row& row : {Row{"the traversal's own transport", false}, Row{"the code already taken", true}}) {
    SCOPED_TRACE(row.name);
    auto assembly = std::make_shared<ThroughAssembly>();
    ThroughRegistration reg(assembly);
    Config cfg;
    auto opts = LoopbackOpts();
    if (row.squatter) opts.push_back(Transport(std::make_shared<ThroughCodeSquatter>()));
    ASSERT_TRUE(cfg.Apply(opts));
    ASSERT_TRUE(cfg.Apply({EnableThrough(), withRouter}));
    auto h = cfg.NewNode(cc::Background());
    ASSERT_TRUE(h) << h.error().Text();
    const core::peer::ID id = (*h)->ID();
    EXPECT_NE(assembly->ServiceOf(id), nullptr);
    EXPECT_NE(assembly->ClientOf(id), nullptr);
    const auto listening = (*h)->Network().ListenAddresses();
    const bool throughListener = std::find(listening.begin(), listening.end(), through) != listening.end();
    EXPECT_EQ(throughListener, !row.squatter);
    for (const auto& a : (*h)->Addrs()) EXPECT_EQ(a.String().find("p2p-through"), std::string::npos) << a.String();
    assembly->Release(id);
    (void)(*h)->Close();
  }
}

}  // namespace
}  // namespace p2p::config
