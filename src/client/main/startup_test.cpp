// The program's start-up settings (a real `zuln.toml`), the chain's seed file and the port
// check against real listeners on this machine.
#include "client/main/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace client::main {
namespace {

using namespace std::chrono_literals;

// A TCP listener on `host` with a port the system picks; closed with the value.
class Listener {
 public:
  explicit Listener(uint32_t host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(StartSettings, MissingFileGivesTheNetworksDefaults) {
  platform::testing::TempDir dir;
  auto s = LoadStartSettings((dir.path / "zuln.toml").string());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->CheckedPorts(), (std::vector<uint16_t>{8000, 8080, 5001, 25565, 26657, 1317, 26658}));
  // The swarm is not on the probed port: it listens where the network's peers dial, UDP 4001.
  EXPECT_EQ(s->ipfs_swarm_port, 4001);
  EXPECT_EQ(s->p2p_port, 26656);
  EXPECT_EQ(s->timeout_propose, 3s);
  EXPECT_EQ(s->timeout_prevote, 1s);
  EXPECT_EQ(s->timeout_precommit, 1s);
  EXPECT_EQ(s->timeout_commit, 20s);
  EXPECT_TRUE(s->create_empty_blocks);
  EXPECT_EQ(s->repo_path, ".zuln");
  EXPECT_TRUE(s->ipfs_seed.empty());
  EXPECT_TRUE(s->network_seed.empty());
}

TEST(StartSettings, FileSetsPortsAndTimeoutsAndRefusesWrongKinds) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "zuln.toml").string();
  std::ofstream(path) << "[ports]\nrpc = 30001\nrest = 30002\np2p = 30003\nipfs_swarm = 30004\nprobe = 30005\n"
                      << "[consensus]\ntimeout_commit = \"300ms\"\ntimeout_propose = \"1.5s\"\n"
                      << "create_empty_blocks = false\n"
                      << "[local_network]\ncomplain_period = \"1m30s\"\n";
  auto s = LoadStartSettings(path);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->rpc_port, 30001);
  EXPECT_EQ(s->rest_port, 30002);
  EXPECT_EQ(s->p2p_port, 30003);
  EXPECT_EQ(s->api_port, 8000);  // not named: the default
  // The swarm's port and the probed one are two settings: moving one leaves the other.
  EXPECT_EQ(s->ipfs_swarm_port, 30004);
  EXPECT_EQ(s->CheckedPorts(), (std::vector<uint16_t>{8000, 8080, 5001, 30005, 30001, 30002, 26658}));
  EXPECT_EQ(s->timeout_commit, 300ms);
  EXPECT_EQ(s->timeout_propose, 1500ms);
  EXPECT_EQ(s->timeout_prevote, 1s);
  EXPECT_FALSE(s->create_empty_blocks);
  EXPECT_EQ(s->complain_period, 90s);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[ports]\nrpc = \"26657\"\n", "zuln.toml: ports.rpc must be a port number"},
      {"[ports]\nrest = 65536\n", "zuln.toml: ports.rest must be a port number"},
      {"[ports]\napi = -1\n", "zuln.toml: ports.api must be a port number"},
      {"[ports]\nprobe = 70000\n", "zuln.toml: ports.probe must be a port number"},
      {"[consensus]\ntimeout_commit = 5\n",
       "zuln.toml: consensus.timeout_commit must be a duration text such as \"1s\""},
      {"[consensus]\ntimeout_prevote = \"-1s\"\n", "zuln.toml: consensus.timeout_prevote: negative duration"},
      {"[consensus]\ntimeout_precommit = \"soon\"\n", "zuln.toml: consensus.timeout_precommit: "},
      {"[consensus]\ncreate_empty_blocks = \"yes\"\n", "zuln.toml: consensus.create_empty_blocks must be true or false"},
      {"[local_network]\ncomplain_period = 30\n",
       "zuln.toml: local_network.complain_period must be a duration text such as \"1s\""},
      {"[local_network]\ncomplain_period = \"0s\"\n", "zuln.toml: local_network.complain_period must be whole seconds"},
      {"[local_network]\ncomplain_period = \"1500ms\"\n",
       "zuln.toml: local_network.complain_period must be whole seconds"},
      {"[ipfs]\nrepo_path = \"\"\n", "zuln.toml: ipfs.repo_path must not be empty"},
      {"[ipfs]\nseed = 4001\n", "zuln.toml: ipfs.seed must be a text"},
      {"[ports\nrpc = 1\n", "zuln.toml: "},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    auto r = LoadStartSettings(path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << c.text << " -> " << r.error().Text();
  }
}

TEST(StartSettings, PlayerProgramAndIdAreSettings) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "zuln.toml").string();
  auto defaults = LoadStartSettings(path);
  ASSERT_TRUE(defaults) << defaults.error().Text();
  EXPECT_EQ(defaults->player_path, "util/player/vlc-3.0.8_New/vlc.exe");
  EXPECT_EQ(defaults->player_id, "zuln-player");
  std::ofstream(path) << "[player]\npath = \"/opt/player/run\"\nid = \"my-player\"\n";
  auto set = LoadStartSettings(path);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->player_path, "/opt/player/run");
  EXPECT_EQ(set->player_id, "my-player");
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"[player]\npath = 1\n", "zuln.toml: player.path must be a text"},
           {"[player]\nid = true\n", "zuln.toml: player.id must be a text"},
           {"[player]\npath = \"\"\n", "zuln.toml: player.path must not be empty"},
           {"[player]\nid = \"\"\n", "zuln.toml: player.id must not be empty"}}) {
    std::ofstream(path, std::ios::trunc) << text;
    auto r = LoadStartSettings(path);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), error);
  }
}

// The front-end's origins: file:// and loopback http(s) by default; a list replaces them (so
// "null" is named only by a user who wants it); anything that is not a list of origins stops the
// start with the key's name.
TEST(StartSettings, FrontendOriginsAreAListOfOrigins) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "zuln.toml").string();
  auto defaults = LoadStartSettings(path);
  ASSERT_TRUE(defaults) << defaults.error().Text();
  EXPECT_TRUE(defaults->frontend_origins.Names("file://"));
  EXPECT_TRUE(defaults->frontend_origins.Names("http://127.0.0.1:3000"));
  EXPECT_FALSE(defaults->frontend_origins.Names("null"));
  std::ofstream(path) << "[api]\nfrontend_origins = [\"null\", \"app://desk\"]\n";
  auto set = LoadStartSettings(path);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_TRUE(set->frontend_origins.Names("null"));
  EXPECT_TRUE(set->frontend_origins.Names("app://desk"));
  EXPECT_FALSE(set->frontend_origins.Names("file://"));
  const std::string kind = "zuln.toml: api.frontend_origins must be a list of origins such as [\"file://\", \"http://127.0.0.1:3000\"]";
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"[api]\nfrontend_origins = \"file://\"\n", kind},
           {"[api]\nfrontend_origins = [\"file://\", 3]\n", kind},
           {"[api]\nfrontend_origins = [\"*\"]\n",
            "zuln.toml: api.frontend_origins: frontend origin \"*\" is not an origin such as \"file://\" or \"http://127.0.0.1:3000\""},
           {"[api]\nfrontend_origins = [\"http://127.0.0.1:3000/app\"]\n",
            "zuln.toml: api.frontend_origins: frontend origin \"http://127.0.0.1:3000/app\" must be scheme://host or "
            "scheme://host:port, without a path or a user part"}}) {
    std::ofstream(path, std::ios::trunc) << text;
    auto r = LoadStartSettings(path);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), error);
  }
}

// The chain engine's peer settings keep the engine's defaults unless named; the metrics
// listener stays on loopback whether the port is moved by number or not at all, and serves
// another interface only when the setting names that address.
TEST(StartSettings, PeerSettingsAndTheMetricsAddress) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "zuln.toml").string();
  const std::string peer = std::string(40, 'a') + "@10.1.2.3:26656";
  struct Case {
    std::string text;
    std::string peers;
    bool strict;
    std::string metrics;
    uint16_t checked;  // the metrics port in the start-up check
  };
  const std::vector<Case> cases = {
      {"", "", true, "127.0.0.1:26658", 26658},
      {"[p2p]\naddr_book_strict = false\n", "", false, "127.0.0.1:26658", 26658},
      {"[p2p]\npersistent_peers = \"" + peer + "," + peer + "\"\naddr_book_strict = true\n", peer + "," + peer, true,
       "127.0.0.1:26658", 26658},
      {"[ports]\nprometheus = 30010\n", "", true, "127.0.0.1:30010", 30010},
      {"[ports]\nprometheus = \"0.0.0.0:30011\"\n", "", true, "0.0.0.0:30011", 30011},
      {"[ports]\nprometheus = \"[::1]:30012\"\n", "", true, "[::1]:30012", 30012},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    auto s = LoadStartSettings(path);
    ASSERT_TRUE(s) << c.text << " -> " << s.error().Text();
    EXPECT_EQ(s->persistent_peers, c.peers) << c.text;
    EXPECT_EQ(s->addr_book_strict, c.strict) << c.text;
    EXPECT_EQ(s->prometheus_addr, c.metrics) << c.text;
    EXPECT_EQ(s->CheckedPorts().back(), c.checked) << c.text;
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[p2p]\naddr_book_strict = \"no\"\n", "zuln.toml: p2p.addr_book_strict must be true or false"},
      {"[p2p]\npersistent_peers = [\"" + peer + "\"]\n", "zuln.toml: p2p.persistent_peers must be a text"},
      {"[ports]\nprometheus = \"localhost\"\n", "zuln.toml: ports.prometheus must be a port number or an address"},
      {"[ports]\nprometheus = \"127.0.0.1:70000\"\n", "zuln.toml: ports.prometheus must be a port number or an address"},
      {"[ports]\nprometheus = 70000\n", "zuln.toml: ports.prometheus must be a port number"},
  };
  for (const auto& [text, error] : refused) {
    std::ofstream(path, std::ios::trunc) << text;
    auto r = LoadStartSettings(path);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text().rfind(error, 0), 0u) << text << " -> " << r.error().Text();
  }
}

TEST(StartSettings, SeedFileIsOneAddressALine) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "seeds").string();
  const std::string a = std::string(40, 'a') + "@127.0.0.1:26500";
  const std::string b = std::string(40, 'b') + "@seed.example:26500";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"empty file", "", ""},
      {"one line", a + "\n", a},
      {"blanks, comments and empty lines", "  " + a + "\t\n\n# the second seed\n" + b + "  \n", a + "," + b},
      {"CRLF lines without a last line break", a + "\r\n" + b, a + "," + b},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.file) std::ofstream(path) << *c.file;
    auto r = LoadSeeds(path);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(StartSettings, PortCheckNamesTheFirstBusyPortInOrder) {
  Listener any(INADDR_ANY), loopback(INADDR_LOOPBACK), closed(INADDR_ANY);
  ASSERT_NE(any.port(), 0);
  ASSERT_NE(loopback.port(), 0);
  const uint16_t free = closed.port();
  ASSERT_NE(free, 0);
  closed.Close();
  struct Case {
    std::vector<uint16_t> ports;
    std::string error;  // empty: all free
  };
  const std::vector<Case> cases = {
      {{free}, ""},
      {{free, any.port()}, "端口" + std::to_string(any.port()) + "已被占用"},
      // A port held on the loopback interface only cannot be opened on all interfaces either.
      {{free, loopback.port(), any.port()}, "端口" + std::to_string(loopback.port()) + "已被占用"},
      {{any.port(), loopback.port()}, "端口" + std::to_string(any.port()) + "已被占用"},
  };
  for (const auto& c : cases) {
    auto r = CheckPorts(c.ports);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace client::main
