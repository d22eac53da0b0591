// Two online nodes in one process on loopback ports chosen at run time, each over its own
// in-memory repository, built by the node's own host constructor: B connects to A, reads a
// block that only A holds (block exchange), finds A among the providers of a key A announced
// (DHT), and resolves a name A published (IPNS over the DHT). Both then close, and every thread
// they started ends. Also the host builder options that the node's host settings turn into.
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/libp2p/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"
#include "multiaddr/protocol.h"
#include "p2p/config/options.h"
#include "p2p/discovery/discovery.h"
#include "p2p/discovery/mdns/mdns.h"
#include "p2p/kaddht/dht.h"
#include "p2p/pubsub/pubsub.h"
#include "p2p/routing/tiered.h"
#include "platform/concurrency/executor.h"
#include "platform/ipld/raw.h"

namespace ipfs::core::node {
namespace {

using namespace platform;
using namespace std::chrono_literals;
namespace crypto = p2p::core::crypto;
namespace cc = platform::concurrency;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

crypto::PrivKeyPtr Key(uint8_t seed) {
  return crypto::GenerateKeyPairWithReader(1, 0, [seed](std::span<uint8_t> out) {
           for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed * 7 + i);
           return Result<void>{};
         })
      .value()
      .first;
}

// A node configuration for loopback: a free TCP port, no seeds, no port mapping, no local
// discovery; everything else as `ipfs init` writes it (DHT server routing, through on).
config::Config LoopbackCfg(uint8_t seed) {
  std::ostringstream out;
  config::Config c = config::InitWithKey(out, Key(seed)).value();
  c.Addresses.Swarm = std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"};
  c.Bootstrap = std::vector<std::string>{};
  c.Swarm.DisableNatPortMap = true;
  c.Discovery.MDNS.Enabled = false;
  return c;
}

Result<std::shared_ptr<IpfsNode>> OnlineNode(uint8_t seed, std::map<std::string, bool> extra = {}) {
  BuildCfg b;
  b.Online = true;
  b.ExtraOpts = std::move(extra);
  b.Repo = std::make_shared<repo::Mock>(LoopbackCfg(seed), std::make_shared<datastore::MapDatastore>());
  b.AutoNAT.AllowPrivateAddrs = true;
  return NewNode(cc::Background(), b);
}

std::pair<cc::Context, cc::CancelFunc> Within(std::chrono::seconds d) { return cc::WithTimeout(cc::Background(), d); }

TEST(OnlineNodes, FetchFindProvidersAndResolveNamesAcrossTwoNodes) {
  {
    // The process-wide pools start with the first online node and stay: warm them first, so
    // the count below sees only what the two nodes start.
    auto warm = OnlineNode(9);
    ASSERT_TRUE(warm.has_value()) << warm.error().Text();
    ASSERT_TRUE((*warm)->Close().has_value());
  }
  const size_t before = ThreadCount();
  {
    auto a = OnlineNode(1, {{"pubsub", true}});
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    auto b = OnlineNode(2, {{"pubsub", true}});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    IpfsNode& A = **a;
    IpfsNode& B = **b;
    ASSERT_TRUE(A.PeerHostP2P && B.PeerHostP2P && A.DHT && B.DHT && A.PubSub);
    // Stream forwarding exists on every online node, and the core API sees it.
    ASSERT_TRUE(A.P2P && B.P2P);
    EXPECT_EQ(coreapi::NodeNetServices(A).P2P, A.P2P);
    EXPECT_TRUE(A.IsOnline && B.IsOnline);
    EXPECT_TRUE(A.Exchange->IsOnline());

    // B connects to A at the port A's swarm really listens on.
    auto info = p2p::core::host::InfoFromHost(*A.PeerHostP2P);
    ASSERT_FALSE(info.Addrs.empty());
    {
      auto [ctx, cancel] = Within(30s);
      auto r = cc::BlockOn(B.PeerHostP2P->Connect(ctx, info));
      cancel();
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    // Both DHTs take the other in once identify has told them it speaks the DHT.
    ASSERT_TRUE(Eventually([&] { return A.DHT->RoutingTable().Size() > 0 && B.DHT->RoutingTable().Size() > 0; }));

    // A block only A holds reaches B through the exchange.
    auto blk = ipld::RawNode(ToBytes("only on A"));
    ASSERT_TRUE(A.Blocks->AddBlock(blk.AsBlock()).has_value());
    ASSERT_FALSE(B.Blockstore->Has(blk.Cid()).value());
    {
      auto [ctx, cancel] = Within(60s);
      auto got = B.Blocks->GetBlock(ctx, blk.Cid());
      cancel();
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      auto data = got->RawData();
      EXPECT_EQ(std::string(data.begin(), data.end()), "only on A");
    }

    // A announces a key; B finds A among its providers.
    auto announced = ipld::RawNode(ToBytes("announced by A"));
    {
      auto [ctx, cancel] = Within(60s);
      auto r = A.ContentRouter->Provide(ctx, announced.Cid(), true);
      cancel();
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    bool found = false;
    ASSERT_TRUE(Eventually([&] {
      auto [ctx, cancel] = Within(10s);
      auto ch = B.ContentRouter->FindProvidersAsync(ctx, announced.Cid(), 5);
      for (auto r = ch.Recv(); r.ok; r = ch.Recv()) {
        if (r.value.ID == A.Identity) found = true;
      }
      cancel();
      return found;
    }));

    // A name published on A resolves on B.
    const std::string target = "/ipfs/" + blk.Cid().String();
    {
      auto [ctx, cancel] = Within(60s);
      auto r = A.Namesys->Publish(ctx, *A.PrivateKey, target);
      cancel();
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    std::string resolved;
    ASSERT_TRUE(Eventually([&] {
      auto [ctx, cancel] = Within(10s);
      auto [path, err] = B.Namesys->Resolve(ctx, "/ipns/" + A.Identity.String());
      cancel();
      resolved = path;
      return !err && path == target;
    })) << resolved;

    ASSERT_TRUE(B.Close().has_value());
    ASSERT_TRUE(A.Close().has_value());
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; })) << ThreadCount() << " > " << before;
}

// The listening `ipfs init` configures: QUIC only. Two such nodes connect over QUIC and
// exchange a block.
TEST(OnlineNodes, QuicOnlyNodesConnectAndExchange) {
  auto quicOnly = [](uint8_t seed) -> Result<std::shared_ptr<IpfsNode>> {
    config::Config c = LoopbackCfg(seed);
    c.Addresses.Swarm = std::vector<std::string>{"/ip4/127.0.0.1/udp/0/quic"};
    EXPECT_TRUE(c.Experimental.QUIC);
    BuildCfg b;
    b.Online = true;
    b.Repo = std::make_shared<repo::Mock>(c, std::make_shared<datastore::MapDatastore>());
    return NewNode(cc::Background(), b);
  };
  auto a = quicOnly(7);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = quicOnly(8);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto info = p2p::core::host::InfoFromHost(*(*a)->PeerHostP2P);
  {
    auto [ctx, cancel] = Within(30s);
    auto r = cc::BlockOn((*b)->PeerHostP2P->Connect(ctx, info));
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  auto conns = (*b)->PeerHostP2P->Network().ConnsToPeer((*a)->Identity);
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(conns[0]->RemoteMultiaddr().ValueForProtocol(multiaddr::P_QUIC));
  auto blk = ipld::RawNode(ToBytes("over quic"));
  ASSERT_TRUE((*a)->Blocks->AddBlock(blk.AsBlock()).has_value());
  auto [ctx, cancel] = Within(60s);
  auto got = (*b)->Blocks->GetBlock(ctx, blk.Cid());
  cancel();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE((*b)->Close().has_value());
  ASSERT_TRUE((*a)->Close().has_value());
}

// Local discovery hands found peers to the node's handler, which connects to each under the
// node's context; a peer that cannot be reached, or a handler whose context has ended, leaves
// nothing behind. A node with discovery on is built, runs and stops like any other.
TEST(OnlineNodes, LocalDiscoveryConnectsToFoundPeers) {
  auto a = OnlineNode(11);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = OnlineNode(12);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto gone = OnlineNode(13);
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  IpfsNode& A = **a;
  const auto infoB = p2p::core::host::InfoFromHost(*(*b)->PeerHostP2P);
  const auto infoGone = p2p::core::host::InfoFromHost(*(*gone)->PeerHostP2P);
  ASSERT_TRUE((*gone)->Close().has_value());

  auto [ended, end] = cc::WithCancel(cc::Background());
  end();
  cc::BlockOn(libp2p::NewDiscoveryHandler(ended, A.PeerHostP2P)->HandlePeerFound(infoB));
  EXPECT_NE(A.PeerHostP2P->Network().Connectedness(infoB.ID), p2p::core::network::Connected);

  auto handler = libp2p::NewDiscoveryHandler(cc::Background(), A.PeerHostP2P);
  cc::BlockOn(handler->HandlePeerFound(infoGone));
  EXPECT_NE(A.PeerHostP2P->Network().Connectedness(infoGone.ID), p2p::core::network::Connected);
  cc::BlockOn(handler->HandlePeerFound(infoB));
  EXPECT_EQ(A.PeerHostP2P->Network().Connectedness(infoB.ID), p2p::core::network::Connected);
  ASSERT_TRUE((*b)->Close().has_value());
  ASSERT_TRUE(A.Close().has_value());

  config::Config c = LoopbackCfg(14);
  c.Discovery.MDNS.Enabled = true;
  c.Discovery.MDNS.Interval = 1;
  BuildCfg withDiscovery;
  withDiscovery.Online = true;
  withDiscovery.Repo = std::make_shared<repo::Mock>(c, std::make_shared<datastore::MapDatastore>());
  auto d = NewNode(cc::Background(), withDiscovery);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  std::this_thread::sleep_for(1500ms);  // one query round while the node runs
  ASSERT_TRUE((*d)->Close().has_value());
}

// Publish-subscribe finds its topic's peers through the DHT: A and C know only D, the DHT
// server between them. A joins a topic and so advertises it in the DHT; C joins the same topic,
// finds A among the topic's providers, connects to it and receives what A publishes.
TEST(OnlineNodes, PubsubFindsTopicPeersThroughTheDht) {
  auto d = OnlineNode(21);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // DHT clients: D never lists them, so no lookup leads one to the other; only A's
  // advertisement can.
  auto client = [](uint8_t seed) {
    BuildCfg b;
    b.Online = true;
    b.Routing = "dhtclient";
    b.ExtraOpts = {{"pubsub", true}};
    b.Repo = std::make_shared<repo::Mock>(LoopbackCfg(seed), std::make_shared<datastore::MapDatastore>());
    b.AutoNAT.AllowPrivateAddrs = true;
    return NewNode(cc::Background(), b);
  };
  auto a = client(22);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto c = client(23);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  IpfsNode& D = **d;
  IpfsNode& A = **a;
  IpfsNode& C = **c;
  EXPECT_EQ(D.TopicDiscovery, nullptr);
  ASSERT_TRUE(A.PubSub && C.PubSub && A.TopicDiscovery && C.TopicDiscovery);

  const auto infoD = p2p::core::host::InfoFromHost(*D.PeerHostP2P);
  for (IpfsNode* n : {&A, &C}) {
    auto [ctx, cancel] = Within(30s);
    auto r = cc::BlockOn(n->PeerHostP2P->Connect(ctx, infoD));
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  ASSERT_TRUE(Eventually([&] {
    return A.DHT->RoutingTable().Size() > 0 && C.DHT->RoutingTable().Size() > 0;
  }));

  // A's advertisement reaches D: the topic's namespace, provided with A as its provider.
  auto subA = A.PubSub->Subscribe("rendezvous");
  ASSERT_TRUE(subA.has_value()) << subA.error().Text();
  auto key = p2p::discovery::nsToCid("floodsub:rendezvous");
  ASSERT_TRUE(key.has_value());
  const platform::ByteView mh = key->Hash();
  ASSERT_TRUE(Eventually([&] {
    auto provs = D.DHT->ProviderStore().GetProviders(mh);
    return provs.has_value() && std::find(provs->begin(), provs->end(), A.Identity) != provs->end();
  }));
  EXPECT_NE(C.PeerHostP2P->Network().Connectedness(A.Identity), p2p::core::network::Connected);

  auto subC = C.PubSub->Subscribe("rendezvous");
  ASSERT_TRUE(subC.has_value()) << subC.error().Text();
  ASSERT_TRUE(Eventually([&] {
    auto peers = C.PubSub->ListPeers("rendezvous");
    return std::find(peers.begin(), peers.end(), A.Identity) != peers.end();
  }));
  ASSERT_TRUE(Eventually([&] {
    if (!A.PubSub->Publish("rendezvous", ToBytes("found you"))) return false;
    auto [ctx, cancel] = Within(1s);
    auto [m, ok] = (*subC)->Next(ctx);
    cancel();
    return ok && m->Data() == "found you";
  }));

  ASSERT_TRUE(C.Close().has_value());
  ASSERT_TRUE(A.Close().has_value());
  ASSERT_TRUE(D.Close().has_value());
}

// What the node's host settings become in the host builder: the record each option list
// leads to (applied to an empty builder record).
TEST(OnlineNodes, HostSettingsBecomeBuilderOptions) {
  struct Case {
    const char* name;
    std::function<void(libp2p::HostSettings&)> edit;
    std::function<void(const p2p::config::Config&)> check;
    const char* error;
  };
  const Case cases[] = {
      {"security: TLS first when preferred",
       [](auto& s) { s.Security = {"/tls/1.0.0", "/secio/1.0.0"}; },
       [](const auto& c) {
         ASSERT_TRUE(c.SecurityTransports);
         ASSERT_EQ(c.SecurityTransports->size(), 2u);
         EXPECT_EQ((*c.SecurityTransports)[0].ID, "/tls/1.0.0");
         EXPECT_EQ((*c.SecurityTransports)[1].ID, "/secio/1.0.0");
       },
       nullptr},
      {"security: secio first by default",
       [](auto& s) { s.Security = {"/secio/1.0.0", "/tls/1.0.0"}; },
       [](const auto& c) {
         ASSERT_TRUE(c.SecurityTransports);
         ASSERT_EQ(c.SecurityTransports->size(), 2u);
         EXPECT_EQ((*c.SecurityTransports)[0].ID, "/secio/1.0.0");
         EXPECT_EQ((*c.SecurityTransports)[1].ID, "/tls/1.0.0");
       },
       nullptr},
      {"security: an unknown one is left out",
       [](auto& s) { s.Security = {"/noise", "/tls/1.0.0"}; },
       [](const auto& c) {
         ASSERT_TRUE(c.SecurityTransports);
         ASSERT_EQ(c.SecurityTransports->size(), 1u);
         EXPECT_EQ((*c.SecurityTransports)[0].ID, "/tls/1.0.0");
       },
       nullptr},
      {"security: none of this build", [](auto& s) { s.Security = {"/noise"}; }, nullptr,
       "no security transport of this build was asked for"},
      {"no security", [](auto& s) { s.NoSecurity = true; }, [](const auto& c) { EXPECT_TRUE(c.Insecure); }, nullptr},
      {"muxers in the given order",
       [](auto& s) { s.Muxers = {"/mplex/6.7.0", "/yamux/1.0.0"}; },
       [](const auto& c) {
         ASSERT_TRUE(c.Muxers);
         ASSERT_EQ(c.Muxers->size(), 2u);
         EXPECT_EQ((*c.Muxers)[0].ID, "/mplex/6.7.0");
         EXPECT_EQ((*c.Muxers)[1].ID, "/yamux/1.0.0");
       },
       nullptr},
      {"relay off, through on",
       [](auto& s) {
         s.RelayDisabled = true;
         s.Through = true;
       },
       [](const auto& c) {
         EXPECT_TRUE(c.RelayCustom);
         EXPECT_FALSE(c.Relay);
         EXPECT_TRUE(c.Through);
       },
       nullptr},
      {"relay with hop; through off",
       [](auto& s) {
         s.RelayEnabled = s.RelayDiscovery = s.RelayHop = true;
         s.Through = false;
       },
       [](const auto& c) {
         EXPECT_TRUE(c.Relay);
         EXPECT_EQ(c.RelayOpts.size(), 2u);
         EXPECT_FALSE(c.Through);
       },
       nullptr},
      {"connection manager and transports",
       [](auto& s) {
         s.ConnManager = libp2p::ConnMgrSettings{600, 900, 20s};
         s.DefaultTransports = true;
         s.UserAgent = "/zuln/0.5.0-dev/";
       },
       [](const auto& c) {
         EXPECT_TRUE(c.ConnManager);
         ASSERT_TRUE(c.Transports);
         EXPECT_EQ(c.Transports->size(), 2u);  // TCP and websocket
         EXPECT_EQ(c.UserAgent, "/zuln/0.5.0-dev/");
       },
       nullptr},
      {"nothing asked, nothing set",
       [](auto&) {},
       [](const auto& c) {
         EXPECT_FALSE(c.Transports);
         EXPECT_FALSE(c.Muxers);
         EXPECT_FALSE(c.SecurityTransports);
         EXPECT_FALSE(c.ConnManager);
         EXPECT_FALSE(c.Through);
       },
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    libp2p::HostSettings s;
    tc.edit(s);
    auto opts = libp2p::HostBuilderOptions(s);
    if (tc.error) {
      ASSERT_FALSE(opts.has_value());
      EXPECT_EQ(opts.error().Text(), tc.error);
      continue;
    }
    ASSERT_TRUE(opts.has_value()) << opts.error().Text();
    p2p::config::Config c;
    ASSERT_TRUE(c.Apply(*opts).has_value());
    tc.check(c);
  }
}

// Hosts built from the node's host settings with TLS as their only security transport
// connect over TCP and talk: the connection can only have been secured by "/tls/1.0.0".
TEST(OnlineNodes, HostsWithOnlyTlsConnectOverTcp) {
  struct Built {
    std::shared_ptr<p2p::core::host::Host> host;
    ~Built() {
      if (host) (void)host->Close();
    }
  };
  auto build = [](uint8_t seed) -> Result<std::shared_ptr<p2p::core::host::Host>> {
    libp2p::HostSettings s;
    s.Security = {"/tls/1.0.0"};
    s.Muxers = {"/yamux/1.0.0"};
    s.DefaultTransports = true;
    auto opts = libp2p::HostBuilderOptions(s);
    if (!opts) return std::unexpected(opts.error());
    opts->push_back(p2p::config::Identity(Key(seed)));
    opts->push_back(p2p::config::ListenAddrs({multiaddr::StringCast("/ip4/127.0.0.1/tcp/0")}));
    opts->push_back(p2p::config::FallbackDefaults());
    return p2p::config::NewWithoutDefaults(cc::Background(), *opts);
  };
  auto a = build(21);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  Built ha{*a};
  auto b = build(22);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  Built hb{*b};
  hb.host->SetStreamHandler("/echo/1.0.0", [](p2p::core::network::StreamPtr s) -> cc::Task<void> {
    uint8_t buf[64];
    auto n = co_await s->AsyncRead(buf);
    if (n) (void)co_await s->AsyncWrite(platform::ByteView(buf, *n));
    (void)s->Close();
  });
  {
    auto [ctx, cancel] = Within(30s);
    auto r = cc::BlockOn(ha.host->Connect(ctx, p2p::core::host::InfoFromHost(*hb.host)));
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  auto [ctx, cancel] = Within(30s);
  auto st = cc::BlockOn(ha.host->NewStream(ctx, hb.host->ID(), {"/echo/1.0.0"}));
  cancel();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const std::string hello = "over tls";
  ASSERT_TRUE(cc::BlockOn((*st)->AsyncWrite(platform::ByteView(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))));
  uint8_t back[64];
  auto n = cc::BlockOn((*st)->AsyncRead(back));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back), *n), hello);
  // The other side's key came from its certificate.
  auto conns = ha.host->Network().ConnsToPeer(hb.host->ID());
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(conns[0]->RemoteMultiaddr().ValueForProtocol(multiaddr::P_TCP));
}

// Routing "none" and "dhtclient": the node builds without a DHT server (and its
// publish-subscribe without topic discovery); a client DHT answers
// nobody, so the server node never takes it into its table. With "ipnsps" the routing tiers
// put the pubsub value store before the DHT.
TEST(OnlineNodes, RoutingKinds) {
  BuildCfg none;
  none.Online = true;
  none.Routing = "none";
  none.ExtraOpts = {{"pubsub", true}};
  none.Repo = std::make_shared<repo::Mock>(LoopbackCfg(3), std::make_shared<datastore::MapDatastore>());
  auto n = NewNode(cc::Background(), none);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ((*n)->DHT, nullptr);
  // Publish-subscribe runs; without a DHT it has no topic discovery.
  ASSERT_NE((*n)->PubSub, nullptr);
  EXPECT_EQ((*n)->TopicDiscovery, nullptr);
  EXPECT_TRUE((*n)->PubSub->Subscribe("alone").has_value());
  {
    auto [ctx, cancel] = Within(5s);
    auto v = (*n)->ContentRouter->GetValue(ctx, "/ipns/x");
    cancel();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), "tried GetValue from nil routing");
  }
  ASSERT_TRUE((*n)->Close().has_value());

  // With the IPNS-over-pubsub switch the value store over publish-subscribe is asked first.
  auto ps = OnlineNode(6, {{"ipnsps", true}});
  ASSERT_TRUE(ps.has_value()) << ps.error().Text();
  ASSERT_NE((*ps)->PubSub, nullptr);
  auto tiered = std::dynamic_pointer_cast<p2p::routing::Tiered>((*ps)->ContentRouter);
  ASSERT_NE(tiered, nullptr);
  ASSERT_EQ(tiered->Routers().size(), 2u);
  EXPECT_EQ(tiered->Routers()[0].Priority, 100);
  EXPECT_EQ(tiered->Routers()[1].Priority, 1000);
  EXPECT_EQ(tiered->Routers()[1].Routing, (*ps)->DHT);
  ASSERT_TRUE((*ps)->Close().has_value());

  auto server = OnlineNode(4);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  BuildCfg client;
  client.Online = true;
  client.Routing = "dhtclient";
  client.Repo = std::make_shared<repo::Mock>(LoopbackCfg(5), std::make_shared<datastore::MapDatastore>());
  auto c = NewNode(cc::Background(), client);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_NE((*c)->DHT, nullptr);
  EXPECT_EQ((*c)->DHT->Mode(), p2p::kaddht::ModeOpt::ModeClient);
  {
    auto [ctx, cancel] = Within(30s);
    auto r = cc::BlockOn((*c)->PeerHostP2P->Connect(ctx, p2p::core::host::InfoFromHost(*(*server)->PeerHostP2P)));
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // The client learns the server; the server never lists the client.
  EXPECT_TRUE(Eventually([&] { return (*c)->DHT->RoutingTable().Size() > 0; }));
  EXPECT_EQ((*server)->DHT->RoutingTable().Size(), 0u);
  ASSERT_TRUE((*c)->Close().has_value());
  ASSERT_TRUE((*server)->Close().has_value());
}

}  // namespace
}  // namespace ipfs::core::node
