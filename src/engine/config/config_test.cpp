#include "engine/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <toml++/toml.h>

#include "engine/config/toml.h"
#include "engine/libs/rand/rand.h"
#include "platform/testing/temp_dir.h"

namespace engine::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(EngineConfig, DefaultsValidateAndCarryTheDocumentedValues) {
  Config c = DefaultConfig();
  EXPECT_TRUE(c.ValidateBasic().has_value());
  EXPECT_EQ(c.ProxyApp, "tcp://127.0.0.1:26658");
  EXPECT_EQ(c.LogLevel, "main:info,state:info,*:error");
  EXPECT_EQ(c.DBPath, "data");
  EXPECT_EQ(c.PrivValidatorState, "data/priv_validator_state.json");
  EXPECT_FALSE(c.Moniker.empty());
  EXPECT_EQ(c.RPC->ListenAddress, "tcp://127.0.0.1:26657");
  EXPECT_EQ(c.RPC->MaxHeaderBytes, 1048576);
  EXPECT_EQ(c.RPC->TimeoutBroadcastTxCommit, 10s);
  EXPECT_EQ(c.P2P->FlushThrottleTimeout, 100ms);
  EXPECT_EQ(c.P2P->SendRate, 5120000);
  EXPECT_EQ(c.P2P->TestFuzzConfig.ProbDropRW, 0.2);
  EXPECT_EQ(c.Mempool->MaxTxsBytes, 1073741824);
  EXPECT_FALSE(c.Mempool->WalEnabled());
  EXPECT_EQ(c.Consensus->WalPath, "data/cs.wal/wal");
  EXPECT_EQ(c.Consensus->Propose(2), 4s);
  EXPECT_EQ(c.Consensus->Prevote(0), 1s);
  EXPECT_EQ(c.Consensus->Precommit(1), 1500ms);
  EXPECT_FALSE(c.Consensus->WaitForTxs());
  auto t0 = std::chrono::system_clock::time_point(10s);
  EXPECT_EQ(c.Consensus->Commit(t0), t0 + 1s);
  EXPECT_EQ(c.TxIndex->Indexer, "kv");
  EXPECT_EQ(c.Instrumentation->Namespace, "zidudodaro");
  EXPECT_EQ(c.Instrumentation->PrometheusListenAddr, ":26660");
}

TEST(EngineConfig, ValidationReportsTheFirstFailure) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Config& c) { c.LogFormat = "JSON"; }, "unknown log_format (must be 'plain' or 'json')"},
      {[](Config& c) { c.P2P->MaxNumOutboundPeers = -1; },
       "Error in [p2p] section: max_num_outbound_peers can't be negative"},
      {[](Config& c) {
         c.P2P->MaxNumOutboundPeers = -1;
         c.P2P->MaxNumInboundPeers = -1;
       },
       "Error in [p2p] section: max_num_inbound_peers can't be negative"},
      {[](Config& c) { c.RPC->MaxHeaderBytes = -1; }, "Error in [rpc] section: max_header_bytes can't be negative"},
      {[](Config& c) { c.Mempool->CacheSize = -1; }, "Error in [mempool] section: cache_size can't be negative"},
      {[](Config& c) { c.FastSync->Version = "v2"; }, "Error in [fastsync] section: unknown fastsync version v2"},
      {[](Config& c) { c.Consensus->TimeoutCommit = -1ns; },
       "Error in [consensus] section: timeout_commit can't be negative"},
      {[](Config& c) { c.Instrumentation->MaxOpenConnections = -3; },
       "Error in [instrumentation] section: max_open_connections can't be negative"},
      {[](Config& c) {
         c.LogFormat = "xml";
         c.RPC->MaxBodyBytes = -1;
       },
       "unknown log_format (must be 'plain' or 'json')"},
  };
  for (const auto& cs : cases) {
    Config c = DefaultConfig();
    cs.change(c);
    auto r = c.ValidateBasic();
    ASSERT_FALSE(r.has_value()) << cs.want;
    EXPECT_EQ(r.error().Text(), cs.want);
  }
  Config ok = DefaultConfig();
  ok.FastSync->Version = "v1";
  ok.LogFormat = "json";
  EXPECT_TRUE(ok.ValidateBasic().has_value());
}

TEST(EngineConfig, PathsFollowTheRoot) {
  Config c = DefaultConfig();
  c.SetRoot("/x");
  EXPECT_EQ(c.GenesisFile(), "/x/config/genesis.json");
  EXPECT_EQ(c.PrivValidatorKeyFile(), "/x/config/priv_validator_key.json");
  EXPECT_EQ(c.PrivValidatorStateFile(), "/x/data/priv_validator_state.json");
  EXPECT_EQ(c.NodeKeyFile(), "/x/config/node_key.json");
  EXPECT_EQ(c.DBDir(), "/x/data");
  EXPECT_EQ(c.OldPrivValidatorFile(), "/x/config/priv_validator.json");
  EXPECT_EQ(c.P2P->AddrBookFile(), "/x/config/addrbook.json");
  EXPECT_EQ(c.Consensus->WalFile(), "/x/data/cs.wal/wal");
  c.Consensus->SetWalFile("/tmp/other");
  EXPECT_EQ(c.Consensus->WalFile(), "/tmp/other");
  c.Genesis = "/abs/genesis.json";
  EXPECT_EQ(c.GenesisFile(), "/abs/genesis.json");
  c.RPC->TLSKeyFile = "k.pem";
  c.RPC->TLSCertFile = "/etc/c.pem";
  EXPECT_EQ(c.RPC->KeyFile(), "/x/config/k.pem");
  EXPECT_EQ(c.RPC->CertFile(), "/etc/c.pem");
  EXPECT_TRUE(c.RPC->IsTLSEnabled());
  EXPECT_FALSE(c.RPC->IsCorsEnabled());
  Config rel = DefaultConfig();
  rel.SetRoot("home");
  EXPECT_EQ(rel.GenesisFile(), "home/config/genesis.json");
}

TEST(EngineConfig, DurationTexts) {
  EXPECT_EQ(DurationText(0s), "0s");
  EXPECT_EQ(DurationText(3s), "3s");
  EXPECT_EQ(DurationText(500ms), "500ms");
  EXPECT_EQ(DurationText(1500ms), "1.5s");
  EXPECT_EQ(DurationText(90s), "1m30s");
  EXPECT_EQ(DurationText(3h), "3h0m0s");
  EXPECT_EQ(DurationText(1500ns), "1.5\xc2\xb5s");
  EXPECT_EQ(DurationText(-2s), "-2s");
}

TEST(EngineConfig, RenderedFileReadsBackAsTheDefaults) {
  Config c = DefaultConfig();
  c.Genesis = "a\\b\"=c";
  std::string text = RenderConfigFile(c);
  EXPECT_NE(text.find("cors_allowed_methods = [\"HEAD\", \"GET\", \"POST\", ]"), std::string::npos);
  EXPECT_NE(text.find("genesis_file = \"a\\\\b\\\"\\u003Dc\""), std::string::npos);
  auto pos = text.find("cors_allowed_methods");
  text.replace(pos, text.find('\n', pos) - pos, "cors_allowed_methods = [\"HEAD\", \"GET\", \"POST\"]");
  pos = text.find("cors_allowed_headers");
  text.replace(pos, text.find('\n', pos) - pos, "");
  pos = text.find("cors_allowed_origins");
  text.replace(pos, text.find('\n', pos) - pos, "");
  auto tbl = toml::parse(text);
  EXPECT_EQ(tbl["proxy_app"].value<std::string>(), c.ProxyApp);
  EXPECT_EQ(tbl["fast_sync"].value<bool>(), true);
  EXPECT_EQ(tbl["rpc"]["max_open_connections"].value<int64_t>(), 900);
  EXPECT_EQ(tbl["rpc"]["timeout_broadcast_tx_commit"].value<std::string>(), "10s");
  EXPECT_EQ(tbl["p2p"]["flush_throttle_timeout"].value<std::string>(), "100ms");
  EXPECT_EQ(tbl["p2p"]["addr_book_file"].value<std::string>(), "config/addrbook.json");
  EXPECT_EQ(tbl["mempool"]["max_txs_bytes"].value<int64_t>(), 1073741824);
  EXPECT_EQ(tbl["consensus"]["timeout_propose_delta"].value<std::string>(), "500ms");
  EXPECT_EQ(tbl["consensus"]["create_empty_blocks_interval"].value<std::string>(), "0s");
  EXPECT_EQ(tbl["tx_index"]["indexer"].value<std::string>(), "kv");
  EXPECT_EQ(tbl["instrumentation"]["namespace"].value<std::string>(), "zidudodaro");
  EXPECT_FALSE(tbl["p2p"]["test_fuzz"]);
  EXPECT_FALSE(tbl["home"]);
}

TEST(EngineConfig, EnsureRootCreatesFoldersAndKeepsAnExistingFile) {
  platform::testing::TempDir tmp;
  const fs::path root = tmp.path / "home";
  EnsureRoot(root.string());
  auto file = root / "config" / "config.toml";
  EXPECT_TRUE(fs::is_directory(root / "data"));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all) & ~fs::perms::group_write & ~fs::perms::others_write,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::ofstream(file) << "mine";
  EnsureRoot(root.string());
  std::ifstream in(file);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "mine");
}

}  // namespace
}  // namespace engine::config
