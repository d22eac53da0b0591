#include "engine/node/node.h"

#include <gtest/gtest.h>

#include "engine/node/test_util.h"
#include "engine/types/tx.h"
#include "platform/encoding/hex.h"
#include "platform/kv/mem_db.h"

namespace engine::node {
namespace {

using namespace testing;
using nlohmann::json;

TEST(NodeFoundations, SplitAndTrimEmpty) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" a , ,b,", {"a", "b"}},
      {"a", {"a"}},
      {"  ", {}},
      {"id1@1.2.3.4:26656, id2@5.6.7.8:26656", {"id1@1.2.3.4:26656", "id2@5.6.7.8:26656"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitAndTrimEmpty(c.in, ",", " "), c.want) << c.in;
}

TEST(NodeFoundations, GenesisStoredOnceAndPreferred) {
  engine::types::InitCodec();
  auto db_ptr = platform::kv::NewMemDB();
  auto& db = *db_ptr;
  auto first = state::testing::Genesis(1);
  int calls = 0;
  auto provider = [&]() -> platform::Result<engine::types::GenesisDoc> {
    ++calls;
    return first;
  };
  auto a = LoadStateFromDBOrGenesisDocProvider(db, provider);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a->second.ChainID, "test-chain");

  // A changed genesis is not read again: the stored copy wins.
  first.ChainID = "other-chain";
  auto b = LoadStateFromDBOrGenesisDocProvider(db, provider);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b->second.ChainID, "test-chain");

  // A stored record that is not valid JSON stops the start.
  auto bad_ptr = platform::kv::NewMemDB();
  auto& bad = *bad_ptr;
  ASSERT_TRUE(bad.SetSync(platform::ToBytes("genesisDoc"), platform::ToBytes("{nope")).has_value());
  try {
    (void)loadGenesisDoc(bad);
    FAIL() << "no failure";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("Failed to load genesis doc due to unmarshaling error: ", 0), 0u) << p.what();
    EXPECT_NE(std::string(p.what()).find("(bytes: 7B6E6F7065)"), std::string::npos) << p.what();
  }
  auto empty_ptr = platform::kv::NewMemDB();
  auto& empty = *empty_ptr;
  auto none = loadGenesisDoc(empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "genesis doc not found");
}

TEST(NodeFoundations, OnlyValidatorIsUs) {
  engine::types::InitCodec();
  auto db_ptr = platform::kv::NewMemDB();
  auto& db = *db_ptr;
  auto one = state::LoadStateFromDBOrGenesisDoc(db, *std::make_unique<engine::types::GenesisDoc>(state::testing::Genesis(1)));
  ASSERT_TRUE(one.has_value());
  auto key1 = engine::types::testing::Key(1).PubKey();
  auto key2 = engine::types::testing::Key(2).PubKey();
  EXPECT_TRUE(onlyValidatorIsUs(*one, key1));
  EXPECT_FALSE(onlyValidatorIsUs(*one, key2));
  auto db2_ptr = platform::kv::NewMemDB();
  auto& db2 = *db2_ptr;
  auto g2 = state::testing::Genesis(2);
  auto two = state::LoadStateFromDBOrGenesisDoc(db2, g2);
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(onlyValidatorIsUs(*two, key1));
}

TEST(NodeAssembly, RefusedConfigurations) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> tweak;
    std::string wantPrefix;
  } cases[] = {
      {"fast sync version", [](config::Config& c) { c.FastSync->Version = "v9"; },
       "could not create blockchain reactor: unknown fastsync version v9"},
      // The node information's own check meets the bad address first.
      {"p2p listen address", [](config::Config& c) { c.P2P->ListenAddress = "tcp://127.0.0.1"; },
       "invalid address (127.0.0.1): "},
      {"remote signer address", [](config::Config& c) { c.PrivValidatorListenAddr = "tcp4://127.0.0.1:0"; },
       "error with private validator socket client: failed to start private validator: wrong listen address"},
      {"persistent peers", [](config::Config& c) { c.P2P->PersistentPeers = "not-an-address"; },
       "could not add peers from persistent_peers field: "},
  };
  auto genesis = TestGenesis(1);
  for (const auto& c : cases) {
    auto n = NewTestNode(genesis, 1, c.tweak);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error().Text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << n.error().Text();
  }
}

TEST(NodeAssembly, NodeInfoChannelsAndIndex) {
  auto genesis = TestGenesis(1);
  struct Case {
    bool pex;
    std::string indexer;
    std::string wantChannels;
    std::string wantIndex;
  } cases[] = {
      {false, "kv", "40202122233038", "on"},
      {true, "null", "4020212223303800", "off"},
  };
  for (const auto& c : cases) {
    auto n = NewTestNode(genesis, 1, [&](config::Config& cfg) {
      cfg.P2P->PexReactor = c.pex;
      cfg.TxIndex->Indexer = c.indexer;
    });
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    auto ni = (*n)->node->NodeInfo();
    EXPECT_EQ(platform::encoding::HexEncodeUpper(ni.Channels), c.wantChannels);
    EXPECT_EQ(ni.Other.TxIndex, c.wantIndex);
    EXPECT_EQ(ni.Network, "test-chain");
    EXPECT_EQ(ni.Version, "0.33.0");
    EXPECT_EQ((*n)->node->PEXReactor() != nullptr, c.pex);
    EXPECT_EQ((*n)->node->Listeners(), std::vector<std::string>{"Listener(@)"});
  }
}

// Start and stop without RPC: the single validator makes blocks; stop joins everything and a
// second stop is refused without harm.
TEST(NodeStartStop, SingleValidatorMakesBlocks) {
  auto genesis = TestGenesis(1);
  auto started = StartTestNode(genesis, 1, [](config::Config& c) { c.RPC->ListenAddress = ""; });
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto& node = *(*started)->node;
  EXPECT_TRUE(node.IsListening());
  EXPECT_FALSE(node.P2PListenAddress().empty());
  ASSERT_TRUE(Eventually([&] { return node.BlockStore()->Height() >= 3; }));
  EXPECT_TRUE(node.ConsensusReactor() != nullptr);
  ASSERT_TRUE(node.Stop().has_value());
  EXPECT_FALSE(node.Stop().has_value());
  EXPECT_FALSE(node.IsListening());
}

// The metrics server answers every path with the metrics text.
TEST(NodeStartStop, MetricsServer) {
  auto genesis = TestGenesis(1);
  auto started = StartTestNode(genesis, 1, [](config::Config& c) {
    c.RPC->ListenAddress = "";
    c.Instrumentation->Prometheus = true;
    c.Instrumentation->PrometheusListenAddr = "127.0.0.1:0";
  });
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto& node = *(*started)->node;
  ASSERT_FALSE(node.PrometheusAddress().empty());
  ASSERT_TRUE(Eventually([&] { return node.BlockStore()->Height() >= 1; }));
  platform::http::Client client;
  for (const std::string path : {"/metrics", "/", "/any/other/path"}) {
    auto r = client.Get("http://" + node.PrometheusAddress() + path);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_NE(r->body.find("zidudodaro_consensus_fast_syncing{chain_id=\"test-chain\"}"), std::string::npos) << r->body.substr(0, 600);
  }
  ASSERT_TRUE(node.Stop().has_value());
  EXPECT_TRUE(node.PrometheusAddress().empty() || !client.Get("http://" + node.PrometheusAddress() + "/").has_value());
}

}  // namespace
}  // namespace engine::node
