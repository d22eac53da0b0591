// Two hosts assembled from options in one test, on loopback ports chosen at run time, over
// the default security and multiplexers: connecting, identify in both directions, ping, and a
// protocol added later reaching the other side by delta on the same connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <thread>

#include "p2p/config/options.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/protocol/identify/id.h"
#include "p2p/protocol/ping/ping.h"
#include "platform/concurrency/executor.h"

namespace p2p::config {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Assembled {
  explicit Assembled(const std::string& agent) {
    auto key = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
    auto h = NewWithoutDefaults(cc::Background(), {Identity(key), UserAgent(agent),
                                                   ListenAddrs({multiaddr::StringCast("/ip4/127.0.0.1/tcp/0")}),
                                                   FallbackDefaults()});
    EXPECT_TRUE(h) << h.error().Text();
    host = *h;
    basic = std::dynamic_pointer_cast<host::basic::BasicHost>(host);
  }
  ~Assembled() { (void)host->Close(); }
  core::peer::AddrInfo Info() const { return core::host::InfoFromHost(*host); }
  std::vector<std::string> ProtocolsOf(const core::peer::ID& p) const { return *host->Peerstore().GetProtocols(p); }
  bool Speaks(const core::peer::ID& p, const std::string& proto) const {
    auto ps = ProtocolsOf(p);
    return std::find(ps.begin(), ps.end(), proto) != ps.end();
  }
  std::string Meta(const core::peer::ID& p, const std::string& key) const {
    auto v = host->Peerstore().Get(p, key);
    return v ? std::any_cast<std::string>(*v) : "<none>";
  }
  std::shared_ptr<core::host::Host> host;
  std::shared_ptr<host::basic::BasicHost> basic;
};

TEST(AssembledHosts, ConnectIdentifyPingAndDelta) {
  Assembled a("agent-a/1.0"), b("agent-b/2.0");
  ASSERT_TRUE(a.basic && b.basic);
  b.host->SetStreamHandler("/echo/1.0.0", [](core::network::StreamPtr s) -> cc::Task<void> {
    (void)s->Close();
    co_return;
  });
  ASSERT_TRUE(cc::BlockOn(a.host->Connect(cc::Background(), b.Info())));

  // Connect returns after identify: what B announced is stored on A (and B learns A's too).
  for (const char* p : {protocol::identify::ID, protocol::identify::IDPush, protocol::identify::IDDelta,
                        protocol::ping::ID, "/echo/1.0.0"}) {
    EXPECT_TRUE(a.Speaks(b.host->ID(), p)) << p;
  }
  EXPECT_EQ(a.Meta(b.host->ID(), "ProtocolVersion"), "ipfs/0.1.0");
  EXPECT_EQ(a.Meta(b.host->ID(), "AgentVersion"), "agent-b/2.0");
  EXPECT_TRUE(Eventually([&] { return b.Meta(a.host->ID(), "AgentVersion") == "agent-a/1.0"; }));
  // The connection is secured by the default, secio.
  auto conns = a.host->Network().ConnsToPeer(b.host->ID());
  ASSERT_EQ(conns.size(), 1u);
  const auto* conn = conns[0].get();

  // Three round trips.
  {
    auto [ctx, cancel] = cc::WithCancel(cc::Background());
    auto ch = cc::BlockOn(a.basic->Pings()->Ping(ctx, b.host->ID()));
    for (int i = 0; i < 3; ++i) {
      auto [r, ok] = ch.Recv();
      ASSERT_TRUE(ok);
      ASSERT_FALSE(r.Error) << r.Error->Text();
      EXPECT_GT(r.RTT.count(), 0);
    }
    cancel();
    while (ch.Recv().ok) {
    }
  }
  // A peer without addresses: one error, then the end.
  {
    auto other = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
    auto ch = cc::BlockOn(a.basic->Pings()->Ping(cc::Background(), *core::peer::IDFromPrivateKey(*other)));
    auto [r, ok] = ch.Recv();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(r.Error);
    EXPECT_FALSE(ch.Recv().ok);
  }

  // A handler registered later on B reaches A by delta, on the same connection.
  ASSERT_FALSE(a.Speaks(b.host->ID(), "/late/1.0.0"));
  b.host->SetStreamHandler("/late/1.0.0", [](core::network::StreamPtr s) -> cc::Task<void> {
    (void)s->Close();
    co_return;
  });
  EXPECT_TRUE(Eventually([&] { return a.Speaks(b.host->ID(), "/late/1.0.0"); }));
  b.host->RemoveStreamHandler("/echo/1.0.0");
  EXPECT_TRUE(Eventually([&] { return !a.Speaks(b.host->ID(), "/echo/1.0.0"); }));
  conns = a.host->Network().ConnsToPeer(b.host->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].get(), conn);
}

}  // namespace
}  // namespace p2p::config
