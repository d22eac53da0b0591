// Host options applied to records: the single-valued refusals, list settings, the security
// switch, the carried constructor errors with their caller's position, and the fallback rows.
#include "p2p/config/options.h"

#include <gtest/gtest.h>

#include "p2p/core/sec/insecure/insecure.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"

namespace p2p::config {
namespace {

using multiaddr::StringCast;

core::crypto::PrivKeyPtr Ed25519() { return core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first; }

std::string Refusal(const Result<void>& r) { return r ? "<applied>" : r.error().Text(); }

TEST(Options, SingleValuedSettingsRefuseASecondAndKeepTheFirst) {
  struct Case {
    const char* text;
    std::function<Option()> make;
    std::function<const void*(const Config&)> held;
  };
  auto ps = [] { return std::make_shared<peerstore::pstoremem::Peerstore>(); };
  const std::vector<Case> cases = {
      {"cannot specify multiple peerstore options", [&] { return Peerstore(ps()); },
       [](const Config& c) -> const void* { return c.Peerstore.get(); }},
      {"cannot specify multiple private network options",
       [] {
         struct P : core::pnet::Protector {
           Result<core::transport::RawConnPtr> Protect(core::transport::RawConnPtr c) override { return c; }
           platform::Bytes Fingerprint() const override { return {}; }
         };
         return PrivateNetwork(std::make_shared<P>());
       },
       [](const Config& c) -> const void* { return c.Protector.get(); }},
      {"cannot specify multiple bandwidth reporter options",
       [] { return BandwidthReporter(std::make_shared<core::metrics::BandwidthCounter>()); },
       [](const Config& c) -> const void* { return c.Reporter.get(); }},
      {"cannot specify multiple identities", [] { return Identity(Ed25519()); },
       [](const Config& c) -> const void* { return c.PeerKey.get(); }},
      {"cannot specify multiple connection managers",
       [] { return ConnectionManager(std::make_shared<core::connmgr::NullConnMgr>()); },
       [](const Config& c) -> const void* { return c.ConnManager.get(); }},
      {"cannot specify multiple address factories",
       [] { return AddrsFactory([](std::vector<multiaddr::Multiaddr> a) { return a; }); },
       [](const Config& c) -> const void* { return c.AddrsFactory.target<std::vector<multiaddr::Multiaddr> (*)(std::vector<multiaddr::Multiaddr>)>(); }},
      {"cannot specify multiple NATManagers", [] { return NATPortMap(); }, nullptr},
      {"cannot specify multiple routing options",
       [] { return Routing([](std::shared_ptr<core::host::Host>) -> Result<std::shared_ptr<core::routing::PeerRouting>> { return nullptr; }); },
       nullptr},
  };
  for (const auto& c : cases) {
    Config cfg;
    ASSERT_TRUE(cfg.Apply({c.make()})) << c.text;
    const void* first = c.held ? c.held(cfg) : nullptr;
    EXPECT_EQ(Refusal(cfg.Apply({c.make()})), c.text);
    if (c.held) { EXPECT_EQ(c.held(cfg), first) << c.text; }
  }
  // NATManager and Routing are set, so the second one is what refused.
  Config cfg;
  ASSERT_TRUE(cfg.Apply({NATManager([](core::network::Network&, const platform::log::Logger&) { return nullptr; })}));
  EXPECT_EQ(Refusal(cfg.Apply({NATPortMap()})), "cannot specify multiple NATManagers");
}

TEST(Options, SecurityAndNoSecurityExcludeEachOtherInEitherOrder) {
  auto sec = [] { return Security("/x/1.0.0", std::make_shared<core::sec::insecure::Transport>(core::peer::ID(), Ed25519())); };
  Config a;
  ASSERT_TRUE(a.Apply({NoSecurity()}));
  EXPECT_EQ(Refusal(a.Apply({sec()})), "cannot use security transports with an insecure libp2p configuration");
  EXPECT_FALSE(a.SecurityTransports);
  Config b;
  ASSERT_TRUE(b.Apply({sec()}));
  EXPECT_EQ(Refusal(b.Apply({NoSecurity()})), "cannot use security transports with an insecure libp2p configuration");
  EXPECT_FALSE(b.Insecure);
}

TEST(Options, ListsAccumulateAndRepeatedIdsWaitForAssembly) {
  Config cfg;
  auto yamux = std::make_shared<muxer::yamux::Transport>();
  ASSERT_TRUE(cfg.Apply({ListenAddrs({StringCast("/ip4/127.0.0.1/tcp/1")}), ListenAddrs({StringCast("/ip4/127.0.0.1/tcp/2"), StringCast("/ip4/127.0.0.1/tcp/3")}),
                         Muxer("/yamux/1.0.0", yamux), Muxer("/yamux/1.0.0", yamux), UserAgent("first/1"), UserAgent("second/2"),
                         nullptr, ChainOptions({}), ChainOptions({nullptr, UserAgent("third/3")})}));
  ASSERT_EQ(cfg.ListenAddrs->size(), 3u);
  EXPECT_EQ((*cfg.ListenAddrs)[0].String(), "/ip4/127.0.0.1/tcp/1");
  EXPECT_EQ((*cfg.ListenAddrs)[2].String(), "/ip4/127.0.0.1/tcp/3");
  EXPECT_EQ(cfg.Muxers->size(), 2u);
  EXPECT_EQ(cfg.UserAgent, "third/3");
}

TEST(Options, ChainStopsAtTheFirstRefusal) {
  Config cfg;
  auto r = cfg.Apply({ChainOptions({UserAgent("a/1"), Identity(Ed25519()), Identity(Ed25519()), UserAgent("never/1")})});
  EXPECT_EQ(Refusal(r), "cannot specify multiple identities");
  EXPECT_EQ(cfg.UserAgent, "a/1");
}

TEST(Options, ConstructorErrorsCarryTheCallersPosition) {
  const int line = __LINE__ + 1;
  Option bad = Security("/x/1.0.0", core::sec::SecureTransportPtr());
  Config cfg;
  EXPECT_EQ(Refusal(cfg.Apply({bad})), std::string(__FILE__) + ":" + std::to_string(line) +
                                           ": expected a transport or transport constructor, got a <nil>");
  // A factory asking for a kind outside its family is refused with the parameter's index.
  const int line2 = __LINE__ + 1;
  Option m = Muxer("/m/1.0.0", MakeFactory<core::mux::Multiplexer>("m.New", [](core::peer::ID, core::crypto::PrivKeyPtr) {
                     return std::make_shared<muxer::yamux::Transport>();
                   }));
  EXPECT_EQ(Refusal(cfg.Apply({m})),
            std::string(__FILE__) + ":" + std::to_string(line2) + ": argument 1 has an unexpected type crypto.PrivKey");
  Option s = Security("/s/1.0.0", MakeFactory<core::sec::SecureTransport>(
                                      "s.New", [](std::shared_ptr<transport::upgrader::Upgrader>) {
                                        return core::sec::SecureTransportPtr();
                                      }));
  EXPECT_NE(Refusal(cfg.Apply({s})).find(": argument 0 has an unexpected type *upgrader.Upgrader"), std::string::npos);
  // Transports take every kind.
  EXPECT_TRUE(cfg.Apply({Transport(MakeFactory<core::transport::Transport>(
      "t.New", [](std::shared_ptr<transport::upgrader::Upgrader>, core::pnet::ProtectorPtr, multiaddr::net::Filters*,
                  core::crypto::PubKeyPtr, std::shared_ptr<muxer::msmux::Transport>, core::sec::SecureTransportPtr) {
        return std::shared_ptr<core::transport::Transport>();
      }))}));
  EXPECT_FALSE(traceError(std::nullopt, std::source_location::current()));
}

TEST(Options, RelayAndListenSwitches) {
  struct Case {
    std::vector<std::function<Option()>> opts;
    bool custom, relay;
  };
  const std::vector<Case> cases = {
      {{NoListenAddrs}, true, false},
      {{[] { return EnableRelay(); }, NoListenAddrs}, true, true},
      {{NoListenAddrs, [] { return EnableRelay({1, 2}); }}, true, true},
      {{DisableRelay, FallbackDefaults}, true, false},
      {{FallbackDefaults}, true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Config cfg;
    if (i < 4) { ASSERT_TRUE(cfg.Apply({Identity(Ed25519())})); }  // keeps RandomIdentity's RSA work out
    std::vector<Option> opts;
    for (const auto& f : cases[i].opts) opts.push_back(f());
    ASSERT_TRUE(cfg.Apply(opts)) << i;
    EXPECT_EQ(cfg.RelayCustom, cases[i].custom) << i;
    EXPECT_EQ(cfg.Relay, cases[i].relay) << i;
  }
  Config cfg;
  ASSERT_TRUE(cfg.Apply({EnableThrough(), DisableThrough(), EnableAutoRelay(), DefaultStaticRelays(), FilterAddresses({})}));
  EXPECT_FALSE(cfg.Through);
  EXPECT_TRUE(cfg.EnableAutoRelay);
  ASSERT_EQ(cfg.StaticRelays.size(), 2u);
  EXPECT_EQ(cfg.StaticRelays[0].Addrs.at(0).String(), "/ip4/192.0.2.10/tcp/4001");
  ASSERT_TRUE(cfg.Filters);  // even an empty list makes the set
  ASSERT_TRUE(cfg.Apply({FilterAddresses({*multiaddr::net::NewMask("/ip4/10.0.0.0/ipcidr/8")})}));
  EXPECT_TRUE(cfg.Filters->AddrBlocked(StringCast("/ip4/10.1.2.3/tcp/1")));
  EXPECT_FALSE(cfg.Filters->AddrBlocked(StringCast("/ip4/11.1.2.3/tcp/1")));
}

TEST(Options, FallbackRowsFillOnlyWhatIsAbsent) {
  // An empty record gets every default.
  {
    Config cfg;
    ASSERT_TRUE(cfg.Apply({FallbackDefaults()}));
    ASSERT_TRUE(cfg.ListenAddrs);
    ASSERT_EQ(cfg.ListenAddrs->size(), 2u);
    EXPECT_EQ((*cfg.ListenAddrs)[0].String(), "/ip4/0.0.0.0/tcp/0");
    EXPECT_EQ((*cfg.ListenAddrs)[1].String(), "/ip6/::/tcp/0");
    EXPECT_EQ(cfg.Transports->size(), 2u);
    EXPECT_EQ(cfg.Muxers->size(), 2u);
    EXPECT_EQ((*cfg.Muxers)[0].ID, "/yamux/1.0.0");
    EXPECT_EQ((*cfg.Muxers)[1].ID, "/mplex/6.7.0");
    ASSERT_EQ(cfg.SecurityTransports->size(), 1u);
    EXPECT_EQ((*cfg.SecurityTransports)[0].ID, "/secio/1.0.0");
    ASSERT_TRUE(cfg.PeerKey);
    EXPECT_EQ(cfg.PeerKey->Type(), core::crypto::KeyType_RSA);
    EXPECT_TRUE(cfg.Peerstore);
    EXPECT_TRUE(cfg.Relay);
  }
  // An empty listen list is not absent; Insecure keeps the security defaults out; given
  // settings stay and nothing refuses.
  {
    Config cfg;
    auto key = Ed25519();
    auto ps = std::make_shared<peerstore::pstoremem::Peerstore>();
    ASSERT_TRUE(cfg.Apply({NoListenAddrs(), NoSecurity(), Identity(key), Peerstore(ps), FallbackDefaults()}));
    EXPECT_TRUE(cfg.ListenAddrs && cfg.ListenAddrs->empty());
    EXPECT_EQ(cfg.Transports->size(), 2u);
    EXPECT_FALSE(cfg.SecurityTransports);
    EXPECT_EQ(cfg.PeerKey, key);
    EXPECT_EQ(cfg.Peerstore, ps);
    EXPECT_FALSE(cfg.Relay);
  }
  // Given transports keep the default listen addresses out too.
  {
    Config cfg;
    ASSERT_TRUE(cfg.Apply({Identity(Ed25519()), DefaultTransports(), FallbackDefaults()}));
    EXPECT_FALSE(cfg.ListenAddrs);
    EXPECT_EQ(cfg.Transports->size(), 2u);
  }
}

}  // namespace
}  // namespace p2p::config
