// The listen addresses the start writes into a real IPFS repository on disk: the swarm on QUIC
// only (where the network's peers dial it), the API and gateway on the loopback interface.
#include "client/main/ipfs_start.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/main/startup.h"
#include "ipfs/config/config.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "p2p/core/crypto/key.h"
#include "platform/testing/temp_dir.h"

namespace client::main {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The repository's configuration file as stored.
json StoredConfig(const fs::path& repo) {
  std::ifstream in(repo / "config");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

// A repository as the node's init makes it.
void InitRepo(const fs::path& repo) {
  ::ipfs::repo::fsrepo::EnsureDiskStoresForTest();
  auto kp = p2p::core::crypto::GenerateKeyPair(static_cast<int>(p2p::core::crypto::KeyType_Ed25519), 0);
  ASSERT_TRUE(kp) << kp.error().Text();
  std::ostringstream out;
  auto conf = ::ipfs::config::InitWithKey(out, kp->first);
  ASSERT_TRUE(conf) << conf.error().Text();
  auto made = ::ipfs::repo::fsrepo::Init(repo.string(), *conf);
  ASSERT_TRUE(made) << made.error().Text();
}

TEST(IpfsStartAddresses, SwarmIsTheOneQuicAddressOnItsPortAndTheApisStayOnLoopback) {
  // What the program's settings give without a settings file, and a test's moved ports.
  IpfsStartSettings moved;
  moved.api_port = 31002;
  moved.gateway_port = 31003;
  moved.swarm_port = 31001;
  struct Case {
    std::string name;
    IpfsStartSettings settings;
    // A swarm list already in the repository (one an earlier build wrote), or none.
    json before;
    json swarm, api, gateway;
  };
  const std::vector<Case> cases = {
      {"defaults, fresh repository", IpfsStartSettings{}, nullptr, json::array({"/ip4/0.0.0.0/udp/4001/quic"}),
       "/ip4/127.0.0.1/tcp/5001", "/ip4/127.0.0.1/tcp/8080"},
      {"moved ports", moved, nullptr, json::array({"/ip4/0.0.0.0/udp/31001/quic"}), "/ip4/127.0.0.1/tcp/31002",
       "/ip4/127.0.0.1/tcp/31003"},
      {"an earlier build's TCP and QUIC listeners are replaced", IpfsStartSettings{},
       json::array({"/ip4/0.0.0.0/tcp/25565", "/ip4/0.0.0.0/udp/25565/quic"}),
       json::array({"/ip4/0.0.0.0/udp/4001/quic"}), "/ip4/127.0.0.1/tcp/5001", "/ip4/127.0.0.1/tcp/8080"},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    const fs::path repo = dir.path / "data";
    InitRepo(repo);
    if (HasFatalFailure()) return;
    if (!c.before.is_null()) {
      auto r = ::ipfs::repo::fsrepo::Open(repo.string());
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_TRUE((*r)->SetConfigKey("Addresses.Swarm", nlohmann::ordered_json(c.before)));
      ASSERT_TRUE((*r)->Close());
    }
    auto set = SetAddresses(repo.string(), c.settings);
    ASSERT_TRUE(set) << c.name << ": " << set.error().Text();
    const json stored = StoredConfig(repo);
    ASSERT_TRUE(stored.is_object()) << c.name;
    EXPECT_EQ(stored["Addresses"]["Swarm"], c.swarm) << c.name;
    EXPECT_EQ(stored["Addresses"]["API"], c.api) << c.name;
    EXPECT_EQ(stored["Addresses"]["Gateway"], c.gateway) << c.name;
    // The node reads back what was stored, and the repository is left closed for the daemon.
    auto read = ::ipfs::repo::fsrepo::ConfigAt(repo.string());
    ASSERT_TRUE(read) << c.name << ": " << read.error().Text();
    EXPECT_EQ(json(read->Addresses.Swarm.value_or(std::vector<std::string>{})), c.swarm) << c.name;
    auto locked = ::ipfs::repo::fsrepo::LockedByOtherProcess(repo.string());
    ASSERT_TRUE(locked) << c.name;
    EXPECT_FALSE(*locked) << c.name;
  }
}

// With no settings file the start leaves the addresses exactly as the node's init wrote them.
TEST(IpfsStartAddresses, DefaultsWriteWhatInitWrote) {
  platform::testing::TempDir dir;
  const fs::path repo = dir.path / "data";
  InitRepo(repo);
  if (HasFatalFailure()) return;
  const json initial = StoredConfig(repo)["Addresses"];
  auto settings = LoadStartSettings((dir.path / "zuln.toml").string());
  ASSERT_TRUE(settings) << settings.error().Text();
  IpfsStartSettings s;
  s.api_port = settings->ipfs_api_port;
  s.gateway_port = settings->gateway_port;
  s.swarm_port = settings->ipfs_swarm_port;
  ASSERT_TRUE(SetAddresses(repo.string(), s));
  EXPECT_EQ(StoredConfig(repo)["Addresses"], initial);
  EXPECT_EQ(initial["Swarm"], json::array({"/ip4/0.0.0.0/udp/4001/quic"}));
}

}  // namespace
}  // namespace client::main
