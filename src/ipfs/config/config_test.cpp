#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ipfs/config/config.h"
#include "ipfs/config/profile.h"
#include "ipfs/config/serialize/serialize.h"
#include "platform/json/record.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace ipfs::config {
namespace {

namespace crypto = p2p::core::crypto;
using platform::testing::TempDir;

// An Ed25519 key from a fixed seed, so the record's identity is the same at every run.
crypto::PrivKeyPtr FixedKey() {
  auto kp = crypto::GenerateKeyPairWithReader(1, 0, [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
    return platform::Result<void>{};
  });
  return kp.value().first;
}

Config InitFixed() {
  std::ostringstream out;
  return InitWithKey(out, FixedKey()).value();
}

using platform::testing::ScopedEnv;

const char kGoldenInit[] = R"({
  "Identity": {
    "PeerID": "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf",
    "PrivKey": "CAESQAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ="
  },
  "Datastore": {
    "StorageMax": "100GB",
    "StorageGCWatermark": 90,
    "GCPeriod": "1h",
    "Spec": {
      "mounts": [
        {
          "child": {
            "path": "blocks",
            "shardFunc": "/repo/flatfs/shard/v1/next-to-last/2",
            "sync": true,
            "type": "flatfs"
          },
          "mountpoint": "/blocks",
          "prefix": "flatfs.datastore",
          "type": "measure"
        },
        {
          "child": {
            "compression": "none",
            "path": "datastore",
            "type": "levelds"
          },
          "mountpoint": "/",
          "prefix": "leveldb.datastore",
          "type": "measure"
        }
      ],
      "type": "mount"
    },
    "HashOnRead": false,
    "BloomFilterSize": 0
  },
  "Addresses": {
    "Swarm": [
      "/ip4/0.0.0.0/udp/4001/quic"
    ],
    "Announce": [],
    "NoAnnounce": [],
    "API": "/ip4/127.0.0.1/tcp/5001",
    "Gateway": "/ip4/127.0.0.1/tcp/8080"
  },
  "Mounts": {
    "IPFS": "/ipfs",
    "IPNS": "/ipns",
    "FuseAllowOther": false
  },
  "Discovery": {
    "MDNS": {
      "Enabled": true,
      "Interval": 10
    }
  },
  "Routing": {
    "Type": "dht"
  },
  "Ipns": {
    "RepublishPeriod": "",
    "RecordLifetime": "",
    "ResolveCacheSize": 128
  },
  "Bootstrap": [],
  "Gateway": {
    "HTTPHeaders": {
      "Access-Control-Allow-Headers": [
        "X-Requested-With",
        "Range",
        "User-Agent"
      ],
      "Access-Control-Allow-Methods": [
        "GET"
      ],
      "Access-Control-Allow-Origin": [
        "*"
      ]
    },
    "RootRedirect": "",
    "Writable": false,
    "PathPrefixes": [],
    "APICommands": [],
    "NoFetch": false
  },
  "API": {
    "HTTPHeaders": {}
  },
  "Swarm": {
    "AddrFilters": null,
    "DisableBandwidthMetrics": false,
    "DisableNatPortMap": false,
    "DisableRelay": true,
    "EnableRelayHop": false,
    "EnableAutoRelay": false,
    "ConnMgr": {
      "Type": "basic",
      "LowWater": 600,
      "HighWater": 900,
      "GracePeriod": "20s"
    },
    "DisableThrough": false
  },
  "Pubsub": {
    "Router": "",
    "DisableSigning": false,
    "StrictSignatureVerification": false
  },
  "Provider": {
    "Strategy": ""
  },
  "Reprovider": {
    "Interval": "12h",
    "Strategy": "all"
  },
  "Experimental": {
    "FilestoreEnabled": false,
    "UrlstoreEnabled": false,
    "ShardingEnabled": false,
    "Libp2pStreamMounting": false,
    "P2pHttpProxy": false,
    "QUIC": true,
    "PreferTLS": false,
    "StrategicProviding": false
  },
  "Plugins": {
    "Plugins": null
  }
})";

TEST(Config, InitJsonGolden) {
  Config c = InitFixed();
  auto text = Marshal(c);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, kGoldenInit);
  // The identity decodes back to the key it was made from.
  auto key = c.Identity.DecodePrivateKey("");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE((*key)->Equals(*FixedKey()));
}

TEST(Config, InitWritesProgressTextsAndRefusesSmallKeys) {
  std::ostringstream small;
  auto bad = Init(small, 1024);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "rsa keys must be >= 2048 bits to be useful");
  EXPECT_EQ(small.str(), "");

  std::ostringstream out;
  auto c = Init(out, 2048);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(out.str(), "generating 2048-bit RSA keypair...done\npeer identity: " +
                           c->Identity.PeerID + "\n");
  EXPECT_EQ(c->Identity.PeerID.substr(0, 2), "Qm");
  auto key = c->Identity.DecodePrivateKey("");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->Type(), crypto::KeyType_RSA);
}

TEST(Config, StringsForms) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string back;  // written form of what was read
  };
  const Case cases[] = {
      {"[]", {}, "null"},
      {"null", {}, "null"},
      {R"("a")", {"a"}, R"("a")"},
      {R"("")", {}, "null"},
      {R"(["a","b"])", {"a", "b"}, R"(["a","b"])"},
      {R"(["a"])", {"a"}, R"("a")"},
      {R"(["\u003c&"])", {"<&"}, R"("\u003c\u0026")"},
  };
  for (const auto& tc : cases) {
    Strings s;
    s.v = {"stale"};
    ASSERT_TRUE(s.UnmarshalJSON(tc.in).has_value()) << tc.in;
    EXPECT_EQ(s.v, tc.want) << tc.in;
    EXPECT_EQ(s.MarshalJSON().value(), tc.back) << tc.in;
  }
  Strings s;
  EXPECT_FALSE(s.UnmarshalJSON("5").has_value());
}

TEST(Config, ReadIgnoresCaseAndUnknownKeysAndCloneIsDeep) {
  Config c;
  ASSERT_TRUE(platform::json::Unmarshal(
                  R"({"identity":{"peerid":"x"},"ROUTING":{"type":"none"},"Nope":1,
                      "Datastore":{"Spec":{"n":1,"b":{"z":1,"a":[true]}}}})",
                  c)
                  .has_value());
  EXPECT_EQ(c.Identity.PeerID, "x");
  EXPECT_EQ(c.Routing.Type, "none");
  // Generic numbers come back as doubles.
  EXPECT_TRUE(c.Datastore.Spec.get()["n"].is_number_float());

  auto copy = c.Clone();
  ASSERT_TRUE(copy.has_value());
  copy->Datastore.Spec.get()["b"]["z"] = 2;
  copy->Routing.Type = "dht";
  EXPECT_EQ(c.Datastore.Spec.get()["b"]["z"], 1.0);
  EXPECT_EQ(c.Routing.Type, "none");

  // A map field refuses a value of another kind.
  Config bad;
  auto r = platform::json::Unmarshal(R"({"Datastore":{"Spec":[1]}})", bad);
  EXPECT_FALSE(r.has_value());
}

TEST(Config, MapRoundTripKeepsTheRecord) {
  Config c = InitFixed();
  auto m = ToMap(c);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["Swarm"]["ConnMgr"]["LowWater"], 600.0);
  EXPECT_TRUE((*m)["Swarm"]["AddrFilters"].is_null());
  EXPECT_TRUE((*m)["Addresses"]["Announce"].is_array());
  auto back = FromMap(*m);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Marshal(*back).value(), Marshal(c).value());

  auto bad = FromMap(Generic{{"Datastore", {{"StorageGCWatermark", "x"}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("failure to decode config: ", 0), 0u) << bad.error().Text();
}

TEST(Config, BootstrapPeers) {
  const std::string a = "QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";
  const std::string b = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
  std::vector<std::string> in = {"/ip4/1.2.3.4/tcp/1/p2p/" + a, "/ip4/5.6.7.8/udp/2/quic/p2p/" + b,
                                 "/ip4/1.2.3.5/tcp/3/p2p/" + a};
  auto peers = ParseBootstrapPeers(in);
  ASSERT_TRUE(peers.has_value()) << peers.error().Text();
  ASSERT_EQ(peers->size(), 2u);
  for (const auto& p : *peers) {
    if (p.ID.String() == a) {
      ASSERT_EQ(p.Addrs.size(), 2u);
      EXPECT_EQ(p.Addrs[0].String(), "/ip4/1.2.3.4/tcp/1");
      EXPECT_EQ(p.Addrs[1].String(), "/ip4/1.2.3.5/tcp/3");
    }
  }
  auto back = BootstrapPeerStrings(*peers);
  std::sort(back.begin(), back.end());
  std::sort(in.begin(), in.end());
  EXPECT_EQ(back, in);

  EXPECT_FALSE(ParseBootstrapPeers({"/ip4/1.2.3.4/tcp/1/p2p/" + a, "garbage"}).has_value());
  auto noPeer = ParseBootstrapPeers({"/ip4/1.2.3.4/tcp/1"});
  ASSERT_FALSE(noPeer.has_value());
  EXPECT_EQ(noPeer.error().Text(), "invalid p2p multiaddr");
}

// The seed list is network data: a missing file is an empty list (and "ipfs init" writes []),
// a file of seeds fills it, an unreadable or bad one stops the start naming the file.
TEST(Config, DefaultBootstrapListFromFile) {
  TempDir dir;
  const std::string a = "QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";
  ASSERT_TRUE(LoadDefaultBootstrapAddresses(dir.File("missing")).has_value());
  EXPECT_TRUE(DefaultBootstrapAddresses().empty());
  EXPECT_EQ(InitFixed().Bootstrap, std::vector<std::string>{});

  std::ofstream(dir.File("seeds")) << "# seeds\n\n/ip4/9.9.9.9/udp/4001/quic/p2p/" << a << "  \n";
  ASSERT_TRUE(LoadDefaultBootstrapAddresses(dir.File("seeds")).has_value());
  EXPECT_EQ(InitFixed().Bootstrap,
            std::vector<std::string>{"/ip4/9.9.9.9/udp/4001/quic/p2p/" + a});

  std::ofstream(dir.File("bad")) << "/ip4/9.9.9.9/udp/4001/quic\n";
  auto bad = LoadDefaultBootstrapAddresses(dir.File("bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find(dir.File("bad")), std::string::npos);

  // A folder where the file should be cannot be read.
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_FALSE(LoadDefaultBootstrapAddresses(dir.File("folder")).has_value());
  SetDefaultBootstrapAddresses({});
}

TEST(Config, PathRootAndHumanOutput) {
  {
    ScopedEnv env("IPFS_PATH", "/srv/ipfs");
    EXPECT_EQ(PathRoot().value(), "/srv/ipfs");
    EXPECT_EQ(Path("", "config").value(), "/srv/ipfs/config");
    EXPECT_EQ(Path("/r", "config").value(), "/r/config");
  }
  {
    ScopedEnv env("IPFS_PATH", "");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(PathRoot().value(), "/home/someone/.ipfs");
  }
  EXPECT_EQ(HumanOutput(Generic("\nabc\n\n")).value(), "abc");
  EXPECT_EQ(HumanOutput(Generic(5)).value(), "5");
  EXPECT_EQ(HumanOutput(Generic{{"b", 1}, {"a", "<"}}).value(),
            "{\n  \"a\": \"\\u003c\",\n  \"b\": 1\n}");
  auto port = getAvailablePort();
  ASSERT_TRUE(port.has_value());
  EXPECT_GT(*port, 0);
}

// ---- the file ----

TEST(ConfigFile, MissingFileIsNotInitialized) {
  TempDir dir;
  Config c;
  auto r = serialize::ReadConfigFile(dir.File("config"), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(serialize::ErrNotInitialized()));
  EXPECT_EQ(r.error().Text(), "ipfs not initialized, please run 'ipfs init'");
}

TEST(ConfigFile, WriteCreatesFoldersAndReadsBack) {
  TempDir dir;
  const std::string path = dir.File("a/b/config");
  Config c = InitFixed();
  ASSERT_TRUE(serialize::WriteConfigFile(path, c).has_value());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, Marshal(c).value());
  EXPECT_NE(text.back(), '\n');
  // Only the file is in the folder (no temporary left), readable by its owner only.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.File("a/b"))) ++entries;
  EXPECT_EQ(entries, 1u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto back = serialize::Load(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Marshal(*back).value(), text);

  nlohmann::ordered_json m;
  ASSERT_TRUE(serialize::ReadConfigFile(path, m).has_value());
  EXPECT_EQ(m["Identity"]["PeerID"], c.Identity.PeerID);

  // A file where a folder should be is named in the refusal.
  auto blocked = serialize::WriteConfigFile(dir.File("a/b/config/x"), c);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().Text().find("mkdir " + path), std::string::npos) << blocked.error().Text();
}

TEST(ConfigFile, ReadStopsAfterTheFirstValueAndReportsBadJson) {
  TempDir dir;
  std::ofstream(dir.File("trailing")) << R"({"Routing":{"Type":"none"}} trailing {garbage)";
  auto c = serialize::Load(dir.File("trailing"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Routing.Type, "none");

  std::ofstream(dir.File("bad")) << R"({"Routing":)";
  auto bad = serialize::Load(dir.File("bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("failure to decode config: ", 0), 0u);

  std::ofstream(dir.File("type")) << R"({"Datastore":{"StorageGCWatermark":"x"}})";
  EXPECT_EQ(serialize::Load(dir.File("type")).error().Text().rfind("failure to decode config: ", 0), 0u);
}

TEST(ConfigFile, FailedWriteKeepsTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.File("config");
  Config c = InitFixed();
  ASSERT_TRUE(serialize::WriteConfigFile(path, c).has_value());
  std::ifstream in(path);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // A value that cannot be encoded: NaN inside the datastore tree.
  Config broken = c;
  broken.Datastore.Spec.get()["bad"] = std::nan("");
  EXPECT_FALSE(serialize::WriteConfigFile(path, broken).has_value());
  // A folder that refuses new files.
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access(dir.path.c_str(), W_OK) != 0) {  // root may write anyway
    EXPECT_FALSE(serialize::WriteConfigFile(path, InitFixed()).has_value());
  }
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all);

  std::ifstream again(path);
  const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// ---- profiles ----

TEST(Profiles, TableAndDescriptions) {
  const auto& p = Profiles();
  std::vector<std::string> names;
  for (const auto& [n, _] : p) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"badgerds", "default-datastore", "default-networking",
                                             "local-discovery", "lowpower", "randomports",
                                             "server", "test"}));
  EXPECT_EQ(p.at("server").Description,
            "Disables local host discovery, recommended when\nrunning IPFS on machines with "
            "public IPv4 addresses.");
  EXPECT_EQ(p.at("randomports").Description, "Use a random port number for swarm.");
  const std::string convert =
      "If you apply this profile after ipfs init, you will need\nto convert your datastore to the "
      "new configuration.\nYou can do this using ipfs-ds-convert.\n\nFor more on ipfs-ds-convert "
      "see\n$ ipfs-ds-convert --help\nand\n$ ipfs-ds-convert convert --help\n";
  EXPECT_EQ(p.at("default-datastore").Description,
            "Restores default datastore configuration.\n\n" + convert);
  EXPECT_EQ(p.at("badgerds").Description,
            "Replaces default datastore configuration with experimental\nbadger datastore.\n\n" +
                convert + "\nWARNING: badger datastore is experimental.\nMake sure to backup your data frequently.");
  EXPECT_EQ(p.count("nope"), 0u);
  EXPECT_EQ(defaultServerFilters().size(), 20u);
}

TEST(Profiles, ServerTwiceChangesNothingMoreAndLocalDiscoveryUndoes) {
  Config c = InitFixed();
  c.Addresses.NoAnnounce = std::vector<std::string>{"/ip4/1.1.1.1/ipcidr/32", "/ip4/10.0.0.0/ipcidr/8"};
  const auto& server = Profiles().at("server").Transform;
  ASSERT_TRUE(server(c).has_value());
  const std::string once = Marshal(c).value();
  ASSERT_TRUE(server(c).has_value());
  EXPECT_EQ(Marshal(c).value(), once);
  ASSERT_EQ(c.Swarm.AddrFilters->size(), 20u);
  EXPECT_EQ(*c.Swarm.AddrFilters, defaultServerFilters());
  ASSERT_EQ(c.Addresses.NoAnnounce->size(), 21u);  // the old entry first, its duplicate merged
  EXPECT_EQ((*c.Addresses.NoAnnounce)[0], "/ip4/1.1.1.1/ipcidr/32");
  EXPECT_FALSE(c.Discovery.MDNS.Enabled);
  EXPECT_TRUE(c.Swarm.DisableNatPortMap);

  ASSERT_TRUE(Profiles().at("local-discovery").Transform(c).has_value());
  EXPECT_EQ(*c.Swarm.AddrFilters, std::vector<std::string>{});
  EXPECT_EQ(*c.Addresses.NoAnnounce, std::vector<std::string>{"/ip4/1.1.1.1/ipcidr/32"});
  EXPECT_TRUE(c.Discovery.MDNS.Enabled);
  EXPECT_FALSE(c.Swarm.DisableNatPortMap);
}

TEST(Profiles, EachTransform) {
  const std::string seed = "/ip4/9.9.9.9/udp/4001/quic/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";
  SetDefaultBootstrapAddresses({seed});
  Config c = InitFixed();

  ASSERT_TRUE(Profiles().at("test").Transform(c).has_value());
  auto j = ToMap(c).value();
  EXPECT_EQ(j["Addresses"]["API"], "/ip4/127.0.0.1/tcp/0");
  EXPECT_EQ(j["Addresses"]["Gateway"], "/ip4/127.0.0.1/tcp/0");
  EXPECT_EQ(j["Addresses"]["Swarm"], Generic::array({"/ip4/127.0.0.1/tcp/0"}));
  EXPECT_EQ(j["Bootstrap"], Generic::array());
  EXPECT_FALSE(c.Discovery.MDNS.Enabled);

  c.Swarm.AddrFilters = std::vector<std::string>{"/ip4/10.0.0.0/ipcidr/8"};
  c.Bootstrap = std::vector<std::string>{seed};
  ASSERT_TRUE(Profiles().at("default-networking").Transform(c).has_value());
  EXPECT_EQ(*c.Bootstrap, std::vector<std::string>{seed});  // one copy
  EXPECT_EQ(*c.Addresses.Swarm, std::vector<std::string>{"/ip4/0.0.0.0/udp/4001/quic"});
  EXPECT_EQ(c.Addresses.API.v, std::vector<std::string>{"/ip4/127.0.0.1/tcp/5001"});
  EXPECT_EQ(*c.Swarm.AddrFilters, std::vector<std::string>{"/ip4/10.0.0.0/ipcidr/8"});
  EXPECT_TRUE(c.Discovery.MDNS.Enabled);

  ASSERT_TRUE(Profiles().at("badgerds").Transform(c).has_value());
  EXPECT_EQ(c.Datastore.Spec.get()["child"]["type"], "badgerds");
  ASSERT_TRUE(Profiles().at("default-datastore").Transform(c).has_value());
  EXPECT_EQ(c.Datastore.Spec.get(), DefaultDatastoreConfig().Spec.get());

  ASSERT_TRUE(Profiles().at("lowpower").Transform(c).has_value());
  EXPECT_EQ(c.Routing.Type, "dhtclient");
  EXPECT_EQ(c.Reprovider.Interval, "0");
  EXPECT_EQ(c.Swarm.ConnMgr.LowWater, 20);
  EXPECT_EQ(c.Swarm.ConnMgr.HighWater, 40);
  EXPECT_EQ(c.Swarm.ConnMgr.GracePeriod, "1m0s");

  ASSERT_TRUE(Profiles().at("randomports").Transform(c).has_value());
  ASSERT_EQ(c.Addresses.Swarm->size(), 2u);
  const std::string port = (*c.Addresses.Swarm)[0].substr(std::string("/ip4/0.0.0.0/tcp/").size());
  EXPECT_EQ((*c.Addresses.Swarm)[1], "/ip6/::/tcp/" + port);

  // A bad seed list fails default-networking with its text.
  SetDefaultBootstrapAddresses({"/ip4/1.2.3.4"});
  auto bad = Profiles().at("default-networking").Transform(c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("failed to parse hardcoded bootstrap peers: ", 0), 0u);
  SetDefaultBootstrapAddresses({});
}

}  // namespace
}  // namespace ipfs::config
