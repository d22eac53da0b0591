#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ipfs/core/node/libp2p/libp2p.h"
#include "platform/testing/scoped_env.h"

namespace ipfs::core::node::libp2p {
namespace {

using namespace std::chrono_literals;

config::Config Defaults() {
  auto kp = p2p::core::crypto::GenerateKeyPair(1, 0).value();
  std::ostringstream out;
  return config::InitWithKey(out, kp.first).value();
}

// The in-memory repository with a swarm key of its own.
class KeyRepo final : public repo::Repo {
 public:
  std::optional<platform::Bytes> key;
  repo::Mock mock{config::Config{}, std::make_shared<platform::datastore::MapDatastore>()};
  Result<std::shared_ptr<config::Config>> Config() override { return mock.Config(); }
  Result<void> SetConfig(const config::Config& c) override { return mock.SetConfig(c); }
  Result<std::string> BackupConfig(const std::string& p) override { return mock.BackupConfig(p); }
  Result<void> SetConfigKey(const std::string& k, const nlohmann::ordered_json& v) override {
    return mock.SetConfigKey(k, v);
  }
  Result<nlohmann::ordered_json> GetConfigKey(const std::string& k) override {
    return mock.GetConfigKey(k);
  }
  std::shared_ptr<platform::datastore::Datastore> Datastore() override { return mock.Datastore(); }
  Result<uint64_t> GetStorageUsage() override { return uint64_t{0}; }
  std::shared_ptr<keystore::Keystore> Keystore() override { return nullptr; }
  std::shared_ptr<platform::filestore::FileManager> FileManager() override { return nullptr; }
  Result<void> SetAPIAddr(const multiaddr::Multiaddr& a) override { return mock.SetAPIAddr(a); }
  Result<std::optional<platform::Bytes>> SwarmKey() override { return key; }
  Result<void> Close() override { return {}; }
};

using platform::testing::ScopedEnv;

std::vector<std::string> Names(const LibP2PGroup& g) {
  std::vector<std::string> out;
  for (const auto& l : g.HostOpts) {
    for (const auto& o : l.Opts) out.push_back(o.Name);
  }
  return out;
}

// The default configuration: QUIC on 4001 only, SECIO before TLS, yamux alone (with the warning
// for mplex), NAT port mapping, bandwidth counter, relay off, through on, AutoNAT service,
// connection manager 600/900/20 s.
TEST(NodeNetworking, DefaultConfiguration) {
  ScopedEnv prefs("LIBP2P_MUX_PREFS", nullptr);
  KeyRepo r;
  std::vector<std::string> warnings;
  auto g = LibP2P({}, false, Defaults(), r, &warnings);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(g->Members,
            (std::vector<std::string>{"UserAgent", "PNet", "DefaultTransports", "Host",
                                      "DiscoveryHandler", "PNetChecker", "AddrFilters",
                                      "AddrsFactory", "SmuxTransport", "Relay",
                                      "EnableThroughCheck", "StartListening", "SetupDiscovery",
                                      "Security", "Routing", "BaseRouting", "BandwidthCounter",
                                      "NatPortMap", "QUIC", "AutoNATService", "ConnectionManager"}));
  EXPECT_EQ(Names(*g), (std::vector<std::string>{"UserAgent", "DefaultTransports", "AddrsFactory",
                                                 "ChainOptions", "DisableRelay", "EnableThrough",
                                                 "ChainOptions", "BandwidthReporter", "NATPortMap",
                                                 "Transport", "ConnectionManager"}));
  EXPECT_EQ(warnings, std::vector<std::string>{"/mplex/6.7.0"});
  HostSettings s = ApplyHostOptions(g->HostOpts);
  EXPECT_TRUE(s.NoListenAddrs);
  EXPECT_EQ(s.UserAgent, "/zuln/0.5.0-dev/");
  EXPECT_EQ(s.Security, (std::vector<std::string>{"/secio/1.0.0", "/tls/1.0.0"}));
  EXPECT_EQ(s.Muxers, std::vector<std::string>{"/yamux/1.0.0"});
  EXPECT_EQ(s.YamuxAcceptBacklog, 512);
  EXPECT_TRUE(s.NATPortMap);
  EXPECT_NE(s.BandwidthReporter, nullptr);
  EXPECT_EQ(s.BandwidthReporter, g->Bandwidth);
  EXPECT_TRUE(s.RelayDisabled);
  EXPECT_EQ(s.Through, std::optional<bool>(true));
  EXPECT_TRUE(s.QUICTransport);
  EXPECT_TRUE(s.DefaultTransports);
  EXPECT_FALSE(s.PrivateNetwork.has_value());
  ASSERT_TRUE(s.ConnManager.has_value());
  EXPECT_EQ(*s.ConnManager, (ConnMgrSettings{600, 900, 20s}));
  ASSERT_EQ(g->Listen.size(), 1u);
  EXPECT_EQ(g->Listen[0].String(), "/ip4/0.0.0.0/udp/4001/quic");
  EXPECT_TRUE(g->Discovery.Enabled);
  EXPECT_EQ(g->Discovery.Interval, 10);
  EXPECT_EQ(g->Discovery.ServiceTag, "_ipfs-discovery._udp");
  EXPECT_EQ(RoutingOptionFor(Defaults().Routing.Type).value(), RoutingKind::kDHT);
  // The AutoNAT service's own host: default transports and QUIC.
  std::vector<std::string> autonat;
  for (const auto& o : g->AutoNAT.Opts) autonat.push_back(o.Name);
  EXPECT_EQ(autonat, (std::vector<std::string>{"DefaultTransports", "Transport"}));
  EXPECT_FALSE(g->Pubsub.has_value());
}

TEST(NodeNetworking, SwitchesTable) {
  ScopedEnv prefs("LIBP2P_MUX_PREFS", nullptr);
  struct Case {
    std::string name;
    std::function<void(config::Config&, ExtraOpts&, bool&)> edit;
    std::function<void(const LibP2PGroup&, const HostSettings&)> check;
  };
  const Case cases[] = {
      {"prefer TLS", [](config::Config& c, ExtraOpts&, bool&) { c.Experimental.PreferTLS = true; },
       [](const LibP2PGroup&, const HostSettings& s) {
         EXPECT_EQ(s.Security, (std::vector<std::string>{"/tls/1.0.0", "/secio/1.0.0"}));
       }},
      {"no encryption", [](config::Config&, ExtraOpts&, bool& noEnc) { noEnc = true; },
       [](const LibP2PGroup&, const HostSettings& s) {
         EXPECT_TRUE(s.NoSecurity);
         EXPECT_TRUE(s.Security.empty());
       }},
      {"mplex", [](config::Config&, ExtraOpts& e, bool&) { e.mplex = true; },
       [](const LibP2PGroup&, const HostSettings& s) {
         EXPECT_EQ(s.Muxers, (std::vector<std::string>{"/yamux/1.0.0", "/mplex/6.7.0"}));
       }},
      {"relay with hop and auto relay",
       [](config::Config& c, ExtraOpts&, bool&) {
         c.Swarm.DisableRelay = false;
         c.Swarm.EnableRelayHop = true;
         c.Swarm.EnableAutoRelay = true;
       },
       [](const LibP2PGroup& g, const HostSettings& s) {
         EXPECT_TRUE(s.RelayEnabled && s.RelayDiscovery && s.RelayHop && s.AutoRelay);
         EXPECT_FALSE(s.RelayDisabled);
         EXPECT_EQ(g.Members[10], "AutoRelay");
       }},
      {"through off, no metrics, no port map, no QUIC, no connection manager",
       [](config::Config& c, ExtraOpts&, bool&) {
         c.Swarm.DisableThrough = true;
         c.Swarm.DisableBandwidthMetrics = true;
         c.Swarm.DisableNatPortMap = true;
         c.Experimental.QUIC = false;
         c.Swarm.ConnMgr.Type = "none";
       },
       [](const LibP2PGroup& g, const HostSettings& s) {
         EXPECT_EQ(s.Through, std::optional<bool>(false));
         EXPECT_EQ(s.BandwidthReporter, nullptr);
         EXPECT_FALSE(s.NATPortMap || s.QUICTransport || s.ConnManager.has_value());
         EXPECT_TRUE(g.AutoNAT.Opts.empty());
         EXPECT_EQ(g.Members.back(), "AutoNATService");
       }},
      {"empty connection-manager type",
       [](config::Config& c, ExtraOpts&, bool&) { c.Swarm.ConnMgr = {"", 1, 2, "bad"}; },
       [](const LibP2PGroup&, const HostSettings& s) {
         EXPECT_EQ(*s.ConnManager, (ConnMgrSettings{600, 900, 20s}));
       }},
      {"basic connection manager",
       [](config::Config& c, ExtraOpts&, bool&) { c.Swarm.ConnMgr = {"basic", 5, 7, "30s"}; },
       [](const LibP2PGroup&, const HostSettings& s) {
         EXPECT_EQ(*s.ConnManager, (ConnMgrSettings{5, 7, 30s}));
       }},
      {"pubsub with the default router",
       [](config::Config& c, ExtraOpts& e, bool&) {
         e.pubsub = true;
         c.Pubsub.DisableSigning = true;
       },
       [](const LibP2PGroup& g, const HostSettings&) {
         ASSERT_TRUE(g.Pubsub.has_value());
         EXPECT_EQ(g.Pubsub->Router, "gossipsub");
         EXPECT_FALSE(g.Pubsub->MessageSigning);
         EXPECT_TRUE(g.TopicDiscovery);
         EXPECT_FALSE(g.IpnsPubsubRouter);
         EXPECT_EQ(g.Members[g.Members.size() - 2], "GossipSub");
       }},
      {"floodsub for IPNS over pubsub",
       [](config::Config& c, ExtraOpts& e, bool&) {
         e.ipnsps = true;
         c.Pubsub.Router = "floodsub";
       },
       [](const LibP2PGroup& g, const HostSettings&) {
         EXPECT_EQ(g.Pubsub->Router, "floodsub");
         EXPECT_TRUE(g.IpnsPubsubRouter);
       }},
      {"mDNS interval 0 means 5 s",
       [](config::Config& c, ExtraOpts&, bool&) { c.Discovery.MDNS.Interval = 0; },
       [](const LibP2PGroup& g, const HostSettings&) { EXPECT_EQ(g.Discovery.Interval, 5); }},
      {"mDNS off",
       [](config::Config& c, ExtraOpts&, bool&) { c.Discovery.MDNS.Enabled = false; },
       [](const LibP2PGroup& g, const HostSettings&) { EXPECT_FALSE(g.Discovery.Enabled); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c = Defaults();
    ExtraOpts e;
    bool noEnc = false;
    tc.edit(c, e, noEnc);
    KeyRepo r;
    auto g = LibP2P(e, noEnc, c, r);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    tc.check(*g, ApplyHostOptions(g->HostOpts));
  }
}

TEST(NodeNetworking, RefusedSettings) {
  struct Case {
    std::string name;
    std::function<void(config::Config&, ExtraOpts&, KeyRepo&)> edit;
    std::string err;  // whole text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"connection manager type", [](auto& c, auto&, auto&) { c.Swarm.ConnMgr.Type = "fancy"; },
       "unrecognized ConnMgr.Type: \"fancy\""},
      {"grace period", [](auto& c, auto&, auto&) { c.Swarm.ConnMgr.GracePeriod = "soon"; },
       "parsing Swarm.ConnMgr.GracePeriod: "},
      {"pubsub router",
       [](auto& c, auto& e, auto&) {
         e.pubsub = true;
         c.Pubsub.Router = "nope";
       },
       "unknown pubsub router nope"},
      {"connection manager before pubsub",
       [](auto& c, auto& e, auto&) {
         e.pubsub = true;
         c.Pubsub.Router = "nope";
         c.Swarm.ConnMgr.Type = "x\ty";
       },
       "unrecognized ConnMgr.Type: \"x\\ty\""},
      {"address filter",
       [](auto& c, auto&, auto&) {
         c.Swarm.AddrFilters = std::vector<std::string>{"/ip4/10.0.0.0/ipcidr/8", "/ip4/1.2.3.4"};
       },
       "incorrectly formatted address filter in config: /ip4/1.2.3.4"},
      {"announce", [](auto& c, auto&, auto&) { c.Addresses.Announce = std::vector<std::string>{"nope"}; },
       ""},
      {"swarm address",
       [](auto& c, auto&, auto&) {
         c.Addresses.Swarm = std::vector<std::string>{"/ip4/0.0.0.0/tcp/1", "junk"};
       },
       "failure to parse config.Addresses.Swarm: [/ip4/0.0.0.0/tcp/1 junk]"},
      {"swarm key", [](auto&, auto&, auto& r) { r.key = platform::ToBytes("not a key"); },
       "failed to configure private network: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c = Defaults();
    ExtraOpts e;
    KeyRepo r;
    tc.edit(c, e, r);
    auto g = LibP2P(e, false, c, r);
    ASSERT_FALSE(g.has_value());
    if (!tc.err.empty() && tc.err.back() == ' ') {
      EXPECT_EQ(g.error().Text().rfind(tc.err, 0), 0u) << g.error().Text();
    } else if (!tc.err.empty()) {
      EXPECT_EQ(g.error().Text(), tc.err);
    }
  }
  // The swarm key fails the AutoNAT service the same way.
  KeyRepo r;
  r.key = platform::ToBytes("not a key");
  EXPECT_EQ(AutoNATServiceOptions(r, true).error().Text(), PNet(r).error().Text());
  EXPECT_EQ(RoutingOptionFor("supernode").error().Text(), "unrecognized routing option: supernode");
  EXPECT_EQ(RoutingOptionFor("").value(), RoutingKind::kDHT);
  EXPECT_EQ(RoutingOptionFor("dhtclient").value(), RoutingKind::kDHTClient);
  EXPECT_EQ(RoutingOptionFor("none").value(), RoutingKind::kNone);
}

TEST(NodeNetworking, PrivateNetworkKey) {
  KeyRepo r;
  p2p::pnet::PSK psk{};
  psk[0] = 7;
  r.key = platform::ToBytes(p2p::pnet::EncodeV1PSK(psk));
  auto g = LibP2P({}, false, Defaults(), r);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_TRUE(g->PNetChecker);
  EXPECT_EQ(g->PNetFingerprint, p2p::pnet::Fingerprint(psk));
  EXPECT_EQ(ApplyHostOptions(g->HostOpts).PrivateNetwork, std::optional(psk));
  std::vector<std::string> autonat;
  for (const auto& o : g->AutoNAT.Opts) autonat.push_back(o.Name);
  EXPECT_EQ(autonat, (std::vector<std::string>{"PrivateNetwork", "DefaultTransports", "Transport"}));
}

TEST(NodeNetworking, MuxerPreferences) {
  struct Case {
    const char* prefs;
    bool mplex;
    std::vector<std::string> muxers;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {nullptr, false, {"/yamux/1.0.0"}, {"/mplex/6.7.0"}},
      {"", true, {"/yamux/1.0.0", "/mplex/6.7.0"}, {}},
      {"/mplex/6.7.0 /yamux/1.0.0", true, {"/mplex/6.7.0", "/yamux/1.0.0"}, {}},
      {" /yamux/1.0.0\t/yamux/1.0.0  /foo ", true, {"/yamux/1.0.0"}, {"/yamux/1.0.0", "/foo"}},
      {"/mplex/6.7.0", false, {}, {"/mplex/6.7.0"}},
  };
  for (const auto& tc : cases) {
    ScopedEnv env("LIBP2P_MUX_PREFS", tc.prefs);
    std::vector<std::string> warnings;
    HostSettings s;
    makeSmuxTransportOption(tc.mplex, &warnings).Apply(s);
    EXPECT_EQ(s.Muxers, tc.muxers) << (tc.prefs ? tc.prefs : "(unset)");
    EXPECT_EQ(warnings, tc.warnings) << (tc.prefs ? tc.prefs : "(unset)");
  }
}

TEST(NodeNetworking, AnnouncedAddresses) {
  auto ma = [](const char* s) { return multiaddr::NewMultiaddr(s).value(); };
  const std::vector<multiaddr::Multiaddr> host = {ma("/ip4/10.1.2.3/tcp/4001"),
                                                  ma("/ip4/8.8.8.8/tcp/4001"),
                                                  ma("/ip4/8.8.4.4/udp/4001/quic")};
  auto strings = [](const std::vector<multiaddr::Multiaddr>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.String());
    return out;
  };
  // Ranges and exact addresses are dropped.
  auto f = makeAddrsFactory({}, {"/ip4/10.0.0.0/ipcidr/8", "/ip4/8.8.4.4/udp/4001/quic"}).value();
  EXPECT_EQ(strings(f(host)), std::vector<std::string>{"/ip4/8.8.8.8/tcp/4001"});
  // A non-empty announce list replaces the host's addresses, and is filtered too.
  auto g = makeAddrsFactory({"/ip4/1.1.1.1/tcp/1", "/ip4/10.9.9.9/tcp/1"}, {"/ip4/10.0.0.0/ipcidr/8"})
               .value();
  EXPECT_EQ(strings(g(host)), std::vector<std::string>{"/ip4/1.1.1.1/tcp/1"});
  EXPECT_FALSE(makeAddrsFactory({}, {"garbage"}).has_value());
}

}  // namespace
}  // namespace ipfs::core::node::libp2p
