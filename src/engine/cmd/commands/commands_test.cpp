#include "engine/cmd/commands/commands.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "engine/config/toml.h"
#include "engine/libs/os/os.h"
#include "engine/node/test_util.h"
#include "engine/p2p/key.h"
#include "engine/privval/file_pv.h"
#include "engine/types/codec.h"
#include "engine/types/genesis.h"
#include "platform/encoding/hex.h"
#include "platform/testing/temp_dir.h"

namespace engine::cmd::commands {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

struct PackageReady {
  PackageReady() {
    engine::types::InitCodec();
    Init();
    Init();  // a second start-up call registers nothing twice
  }
};

// Parses `args` on a command record freshly reset to its defaults.
void Parse(const Command& cmd, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  cmd->parse(args);
}

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(EngineCommands, RecordsAndFlags) {
  PackageReady ready;
  EXPECT_EQ(RootCmd()->get_name(), "zidudodaro");
  EXPECT_EQ(LiteCmd()->get_description(), "Run lite-client proxy server, verifying zidudodaro rpc");
  EXPECT_EQ(ResetAllCmd()->get_description(),
            "(unsafe) Remove all the data and WAL, reset this node's validator to genesis state");
  EXPECT_EQ(TestnetFilesCmd()->get_description(), "Initialize files for a Zidudodaro testnet");
  EXPECT_EQ(VersionCmd()->get_description(), "Show version info");
  // Each flag exists once on its record, whatever number of Init calls.
  struct Flag {
    const Command& cmd;
    std::string name, def;
  } flags[] = {
      {RootCmd(), "--log_level", "main:info,state:info,*:error"},
      {LiteCmd(), "--laddr", "tcp://localhost:8888"},
      {LiteCmd(), "--node", "tcp://localhost:26657"},
      {LiteCmd(), "--chain-id", "zidudodaro"},
      {LiteCmd(), "--home-dir", ".zidudodaro-lite"},
      {LiteCmd(), "--max-open-connections", "900"},
      {LiteCmd(), "--trusting-period", "168h0m0s"},
      {LiteCmd(), "--trusted-height", "1"},
      {LiteCmd(), "--trusted-hash", ""},
      {ResetAllCmd(), "--keep-addr-book", ""},
      {TestnetFilesCmd(), "--v", "4"},
      {TestnetFilesCmd(), "--n", "0"},
      {TestnetFilesCmd(), "--o", "./mytestnet"},
      {TestnetFilesCmd(), "--node-dir-prefix", "node"},
      {TestnetFilesCmd(), "--populate-persistent-peers", "true"},
      {TestnetFilesCmd(), "--hostname-prefix", "node"},
      {TestnetFilesCmd(), "--p2p-port", "26656"},
  };
  for (const auto& f : flags) {
    auto* opt = f.cmd->get_option_no_throw(f.name);
    ASSERT_NE(opt, nullptr) << f.name;
    EXPECT_EQ(opt->get_default_str(), f.def) << f.name;
  }
  // Flag values reach the package variables; with no node at the address the light client
  // cannot start and the command fails with the node client's error.
  TempDir dir;
  HomeFlag() = dir.path.string();
  try {
    Parse(LiteCmd(), {"--trusting-period", "1h30m", "--trusted-height", "7", "--node",
                      "tcp://127.0.0.1:" + std::to_string(ClosedPort()), "--home-dir", (dir.path / "lite").string()});
    ADD_FAILURE() << "the command ran without a node";
  } catch (const CLI::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Commit"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::exists(dir.path / "lite" / "lite-client-db.db"));
  EXPECT_EQ(Lite().trustingPeriod, std::chrono::minutes(90));
  EXPECT_EQ(Lite().trustedHeight, 7);
  EXPECT_THROW(Parse(LiteCmd(), {"--trusted-hash", "xyz"}), CLI::ValidationError);
  Lite() = LiteFlags{};
}

// Against a running node the command builds its light client and proxy; an address it cannot
// listen on is the command's failure (it used to be logged while the command reported success).
TEST(EngineCommands, LiteProxyThatCannotListenFails) {
  PackageReady ready;
  auto n = node::testing::StartTestNode(node::testing::TestGenesis(1), 1);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  node::testing::RPC rpc((*n)->rpcAddr);
  ASSERT_TRUE(node::testing::Eventually([&] { return rpc.Height() >= 2; }));
  const std::string hash = rpc.Result("commit", {{"height", "1"}})["signed_header"]["commit"]["block_id"]["hash"];

  // The port is held by a listener of this test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  TempDir dir;
  HomeFlag() = dir.path.string();
  try {
    Parse(LiteCmd(), {"--node", "tcp://" + (*n)->rpcAddr, "--chain-id", "test-chain", "--home-dir",
                      (dir.path / "lite").string(), "--trusted-height", "1", "--trusted-hash", hash, "--laddr",
                      "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    ADD_FAILURE() << "the command served on a busy port";
  } catch (const CLI::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("failed to listen on"), std::string::npos) << e.what();
  }
  ::close(fd);
  Lite() = LiteFlags{};
}

TEST(EngineCommands, VersionNeedsNoConfiguration) {
  PackageReady ready;
  TempDir dir;
  HomeFlag() = (dir.path / "nowhere").string();
  ::testing::internal::CaptureStdout();
  Parse(VersionCmd(), {});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0.33.0\n");
  EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
}

// Runs "testnet" with `args` through its record (the root's pre-run reads a configuration
// under `dir`); the flags start from their defaults and the nodes go below `dir`.
platform::Result<void> RunTestnet(const TempDir& dir, std::vector<std::string> args, std::string* out = nullptr) {
  Testnet() = TestnetFlags{};
  HomeFlag() = (dir.path / "home").string();
  args.insert(args.begin(), {"--o", (dir.path / "mytestnet").string()});
  ::testing::internal::CaptureStdout();
  std::optional<std::string> error;
  try {
    Parse(TestnetFilesCmd(), args);
  } catch (const CLI::Error& e) {
    error = e.what();
  }
  std::string text = ::testing::internal::GetCapturedStdout();
  if (out) *out = text;
  if (error) return platform::Err(*error);
  return {};
}

toml::table ReadToml(const fs::path& p) { return toml::parse_file(p.string()); }

TEST(EngineCommands, TestnetWithDefaults) {
  PackageReady ready;
  TempDir dir;
  std::string out;
  auto r = RunTestnet(dir, {}, &out);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(out.ends_with("Successfully initialized 4 node directories\n")) << out;
  std::string genesis0;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    fs::path node = dir.path / "mytestnet" / ("node" + std::to_string(i));
    std::ifstream g(node / "config" / "genesis.json");
    std::string text((std::istreambuf_iterator<char>(g)), {});
    if (i == 0) genesis0 = text;
    EXPECT_EQ(text, genesis0) << "every node has the same genesis";
    auto key = p2p::LoadNodeKey((node / "config" / "node_key.json").string());
    ASSERT_TRUE(key);
    ids.push_back(key->ID());
    EXPECT_TRUE(fs::exists(node / "config" / "priv_validator_key.json"));
    EXPECT_TRUE(fs::exists(node / "data" / "priv_validator_state.json"));
  }
  auto parsed = nlohmann::json::parse(genesis0);
  EXPECT_TRUE(std::regex_match(parsed["chain_id"].get<std::string>(), std::regex("chain-[A-Za-z0-9]{6}")));
  ASSERT_EQ(parsed["validators"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(parsed["validators"][i]["name"], "node" + std::to_string(i));
    EXPECT_EQ(parsed["validators"][i]["power"], "1");
  }
  std::string peers;
  for (int i = 0; i < 4; ++i) {
    peers += (i ? "," : "") + ids[i] + "@node" + std::to_string(i) + ":26656";
  }
  for (int i = 0; i < 4; ++i) {
    auto t = ReadToml(dir.path / "mytestnet" / ("node" + std::to_string(i)) / "config" / "config.toml");
    EXPECT_EQ(t["moniker"].value_or(std::string()), "node" + std::to_string(i));
    EXPECT_EQ(t["p2p"]["persistent_peers"].value_or(std::string()), peers);
    EXPECT_EQ(t["p2p"]["addr_book_strict"].value_or(true), false);
    EXPECT_EQ(t["p2p"]["allow_duplicate_ip"].value_or(false), true);
    // The file reads back into a configuration that validates.
    config::Config c = config::DefaultConfig();
    ASSERT_TRUE(config::ReadConfigFile(
        (dir.path / "mytestnet" / ("node" + std::to_string(i)) / "config" / "config.toml").string(), c));
    EXPECT_EQ(c.P2P->PersistentPeers, peers);
    EXPECT_TRUE(c.ValidateBasic());
  }
}

TEST(EngineCommands, TestnetHostsAndMonikers) {
  PackageReady ready;
  {
    TempDir dir;
    auto r = RunTestnet(dir, {"--v", "3", "--starting-ip-address", "10.0.0.254"});
    ASSERT_TRUE(r) << r.error().Text();
    std::set<std::string> monikers;
    for (int i = 0; i < 3; ++i) {
      auto t = ReadToml(dir.path / "mytestnet" / ("node" + std::to_string(i)) / "config" / "config.toml");
      auto peers = t["p2p"]["persistent_peers"].value_or(std::string());
      EXPECT_NE(peers.find("@10.0.0.254:26656"), std::string::npos) << peers;
      EXPECT_NE(peers.find("@10.0.0.255:26656"), std::string::npos) << peers;
      EXPECT_NE(peers.find("@10.0.0.0:26656"), std::string::npos) << peers;
      auto m = t["moniker"].value_or(std::string());
      EXPECT_TRUE(std::regex_match(m, std::regex("[0-9A-F]{16}"))) << m;
      monikers.insert(m);
    }
    EXPECT_EQ(monikers.size(), 3u);
  }
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"--hostname", "a", "--hostname", "b"},
       "testnet needs precisely 4 hostnames (number of validators plus non-validators) if --hostname parameter is "
       "used"},
      {{"--starting-ip-address", "fe80::1"}, "fe80::1: non ipv4 address"},
  };
  for (const auto& c : refusals) {
    TempDir dir;
    auto r = RunTestnet(dir, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_FALSE(fs::exists(dir.path / "mytestnet"));
  }
  Testnet() = TestnetFlags{};
}

TEST(EngineCommands, ResetAll) {
  PackageReady ready;
  auto logger = PackageLogger();
  struct Case {
    std::string name;
    bool keyFile;
    bool keepAddrBook;
  } cases[] = {{"no key generates one", false, false}, {"key kept, state zeroed", true, false},
               {"address book kept", true, true}};
  for (const auto& c : cases) {
    TempDir dir;
    auto root = dir.path;
    fs::create_directories(root / "config");
    fs::create_directories(root / "data" / "blockstore.db");
    std::ofstream(root / "data" / "blockstore.db" / "x") << "block";
    std::ofstream(root / "config" / "addrbook.json") << "{}";
    std::string keyFile = (root / "config" / "priv_validator_key.json").string();
    std::string stateFile = (root / "data" / "priv_validator_state.json").string();
    std::string address;
    if (c.keyFile) {
      auto pv = privval::GenFilePV(keyFile, stateFile);
      pv.LastSignState.Height = 9;
      pv.LastSignState.Round = 2;
      pv.LastSignState.Step = 3;
      pv.LastSignState.Signature = platform::Bytes{1, 2};
      pv.Save();
      address = platform::encoding::HexEncodeUpper(pv.Key.Address);
    }
    KeepAddrBook() = c.keepAddrBook;
    ResetAll((root / "data").string(), (root / "config" / "addrbook.json").string(), keyFile, stateFile, logger);
    KeepAddrBook() = false;
    EXPECT_FALSE(fs::exists(root / "data" / "blockstore.db")) << c.name;
    EXPECT_TRUE(fs::is_directory(root / "data")) << c.name;
    EXPECT_EQ(fs::exists(root / "config" / "addrbook.json"), c.keepAddrBook) << c.name;
    auto pv = privval::LoadFilePV(keyFile, stateFile);
    EXPECT_EQ(pv.LastSignState.Height, 0) << c.name;
    EXPECT_EQ(pv.LastSignState.Round, 0) << c.name;
    EXPECT_EQ(pv.LastSignState.Step, 0) << c.name;
    EXPECT_TRUE(pv.LastSignState.Signature.empty()) << c.name;
    if (c.keyFile) {
      EXPECT_EQ(platform::encoding::HexEncodeUpper(pv.Key.Address), address) << c.name;
    }
  }
  // A key file that cannot be read is never replaced by a new key.
  TempDir dir;
  std::string keyFile = (dir.path / "key.json").string();
  std::ofstream(keyFile) << "not json";
  ResetAll((dir.path / "data").string(), (dir.path / "addrbook.json").string(), keyFile,
           (dir.path / "state.json").string(), logger);
  std::ifstream f(keyFile);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "not json");
}

TEST(EngineCommands, ParseConfigWritesAndReadsTheFile) {
  PackageReady ready;
  TempDir dir;
  HomeFlag() = dir.path.string();
  auto c = ParseConfig();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(fs::exists(dir.path / "config" / "config.toml"));
  EXPECT_EQ(c->RootDir, dir.path.string());
  EXPECT_EQ(c->P2P->RootDir, dir.path.string());
  // A value changed in the file is read; a value of the wrong kind is refused with its key;
  // an invalid one fails validation.
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"moniker = \"", "moniker = \"renamed-", ""},
      {"timeout_commit = \"1s\"", "timeout_commit = 5", "consensus.timeout_commit: expected a duration text"},
      {"timeout_commit = \"1s\"", "timeout_commit = \"-1s\"", "error in config file: "},
  };
  auto file = dir.path / "config" / "config.toml";
  std::ifstream in(file);
  std::string original((std::istreambuf_iterator<char>(in)), {});
  for (const auto& cs : cases) {
    std::string text = original;
    auto at = text.find(cs.from);
    ASSERT_NE(at, std::string::npos) << cs.from;
    text.replace(at, cs.from.size(), cs.to);
    std::ofstream(file, std::ios::trunc) << text;
    auto r = ParseConfig();
    if (cs.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->Moniker.starts_with("renamed-"));
    } else {
      ASSERT_FALSE(r) << cs.to;
      EXPECT_TRUE(r.error().Text().starts_with(cs.error)) << r.error().Text();
    }
  }
}

TEST(EngineCommands, InitFilesKeepWhatExists) {
  PackageReady ready;
  TempDir dir;
  config::Config c = config::DefaultConfig();
  c.SetRoot(dir.path.string());
  fs::create_directories(dir.path / "config");
  fs::create_directories(dir.path / "data");
  ASSERT_TRUE(initFilesWithConfig(c));
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  auto genesis = read(c.GenesisFile()), key = read(c.PrivValidatorKeyFile()), node = read(c.NodeKeyFile());
  auto g = nlohmann::json::parse(genesis);
  EXPECT_TRUE(std::regex_match(g["chain_id"].get<std::string>(), std::regex("test-chain-[A-Za-z0-9]{6}")));
  EXPECT_EQ(g["validators"][0]["power"], "10");
  EXPECT_EQ(g["consensus_params"]["block"]["max_bytes"], "22020096");
  ASSERT_TRUE(initFilesWithConfig(c));
  EXPECT_EQ(read(c.GenesisFile()), genesis);
  EXPECT_EQ(read(c.PrivValidatorKeyFile()), key);
  EXPECT_EQ(read(c.NodeKeyFile()), node);
}

}  // namespace
}  // namespace engine::cmd::commands
