// The built program from outside: started in a temporary working folder whose settings file
// picks free loopback ports and short consensus time-outs, it makes a local single-validator
// chain, serves the engine RPC and the chain REST server, ends with 143 on SIGTERM, keeps its
// keys and genesis across restarts, repairs a damaged validator state file, and refuses to start
// when one of its ports is busy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/http/client.h"
#include "platform/sql/database.h"
#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string Sha256File(const fs::path& p) {
  auto h = platform::crypto::Sha256(platform::AsBytes(ReadFile(p)));
  return platform::encoding::HexEncode(platform::ByteView(h.data(), h.size()));
}

class Program {
 public:
  // With `own_network`, the program runs in a network namespace of its own that has only its
  // loopback interface: no default route, and nothing else on this machine sees its ports.
  explicit Program(fs::path dir, bool own_network = false) : dir_(std::move(dir)), own_network_(own_network) {}
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  void Start() {
    const std::string exe = (fs::current_path() / "zuln").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (own_network_) {
        if (::unshare(CLONE_NEWNET) != 0) _exit(122);
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) _exit(123);
        lo.ifr_flags |= IFF_UP;
        if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) _exit(123);
        ::close(s);
      }
      if (::chdir(dir_.c_str()) != 0) _exit(120);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
  }
  // The exit code, or -1 when the program did not end within the limit: then what it was doing
  // is printed and it is killed.
  int Wait(std::chrono::seconds limit) { return WaitForChild(pid_, limit, dir_ / "stderr.txt", dir_ / "stdout.txt"); }
  pid_t Pid() const { return pid_; }
  int Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
    return Wait(60s);
  }

 private:
  fs::path dir_;
  bool own_network_ = false;
  pid_t pid_ = -1;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    rpc_ = FreePort();
    rest_ = FreePort();
    p2p_ = FreePort();
    ipfsApi_ = FreePort();
    gateway_ = FreePort();
    swarm_ = FreePort();
    std::ofstream(dir_.path / "zuln.toml") << "[ports]\n"
                                           << "api = " << FreePort() << "\n"
                                           << "gateway = " << gateway_ << "\n"
                                           << "ipfs_api = " << ipfsApi_ << "\n"
                                           << "ipfs_swarm = " << swarm_ << "\n"
                                           << "probe = " << FreePort() << "\n"
                                           << "rpc = " << rpc_ << "\n"
                                           << "rest = " << rest_ << "\n"
                                           << "prometheus = " << FreePort() << "\n"
                                           << "p2p = " << p2p_ << "\n"
                                           << "bittorrent = 0\n"
                                           << "[bittorrent]\n"
                                           << "port_mapping = false\n"
                                           << "[consensus]\n"
                                           << "timeout_propose = \"1s\"\n"
                                           << "timeout_prevote = \"200ms\"\n"
                                           << "timeout_precommit = \"200ms\"\n"
                                           << "timeout_commit = \"300ms\"\n";
  }

  int64_t Height() {
    auto r = http_.Get("http://127.0.0.1:" + std::to_string(rpc_) + "/status");
    if (!r || r->status != 200) return -1;
    auto j = json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return -1;
    return std::stoll(j["result"]["sync_info"]["latest_block_height"].get<std::string>());
  }

  int64_t StateHeight() {
    auto j = json::parse(ReadFile(config() / "priv_validator_state.json"), nullptr, false);
    if (j.is_discarded()) return -1;
    return std::stoll(j["height"].get<std::string>());
  }

  fs::path config() const { return dir_.path / ".data" / "config"; }

  platform::testing::TempDir dir_;
  uint16_t rpc_ = 0, rest_ = 0, p2p_ = 0, ipfsApi_ = 0, gateway_ = 0, swarm_ = 0;
  platform::http::Client http_;
};

TEST_F(ProgramTest, RunsALocalChainStopsOnSignalsAndRestarts) {
  std::string nodeKey, valKey, genesis;
  int64_t stateBefore = 0;
  {
    Program p(dir_.path);
    p.Start();
    ASSERT_TRUE(Eventually([&] { return Height() >= 2; }, 120s)) << ReadFile(dir_.path / "stderr.txt");
    EXPECT_EQ(json::parse(ReadFile(config() / "genesis.json"))["chain_id"], "copyright");
    const int64_t h1 = Height();
    ASSERT_TRUE(Eventually([&] { return Height() > h1; }, 60s));

    const std::string rest = "http://127.0.0.1:" + std::to_string(rest_);
    ASSERT_TRUE(Eventually([&] { return http_.Get(rest + "/syncing").has_value(); }, 30s));
    auto latest = http_.Get(rest + "/blocks/latest");
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->status, 200);
    EXPECT_FALSE(latest->header.Get("X-Server-Time").empty());
    auto bad = http_.Get(rest + "/blocks/abc");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(json::parse(bad->body)["error"], "couldn't parse block height. Assumed format is '/block/{height}'.");
    // The IPFS node and the task engine start after the chain; the line comes once start-up has
    // passed them.
    EXPECT_TRUE(Eventually([&] { return ReadFile(dir_.path / "stdout.txt").find("task engine started") != std::string::npos; }, 60s))
        << ReadFile(dir_.path / "stderr.txt");

    nodeKey = Sha256File(config() / "node_key.json");
    valKey = Sha256File(config() / "priv_validator_key.json");
    genesis = Sha256File(config() / "genesis.json");
    EXPECT_EQ(p.Signal(SIGTERM), 143) << ReadFile(dir_.path / "stderr.txt");
    stateBefore = StateHeight();
    EXPECT_GT(stateBefore, 0);
  }
  {
    Program p(dir_.path);
    p.Start();
    ASSERT_TRUE(Eventually([&] { return Height() > stateBefore; }, 120s)) << ReadFile(dir_.path / "stderr.txt");
    EXPECT_GE(StateHeight(), stateBefore);
    EXPECT_EQ(Sha256File(config() / "node_key.json"), nodeKey);
    EXPECT_EQ(Sha256File(config() / "priv_validator_key.json"), valKey);
    EXPECT_EQ(Sha256File(config() / "genesis.json"), genesis);
    EXPECT_EQ(p.Signal(SIGINT), 130) << ReadFile(dir_.path / "stderr.txt") << ReadFile(dir_.path / "stdout.txt");
  }
  // A damaged state file is rebuilt at height 0 for the same key; the chain goes on.
  std::ofstream(config() / "priv_validator_state.json", std::ios::trunc) << "garbage";
  {
    Program p(dir_.path);
    p.Start();
    ASSERT_TRUE(Eventually([&] { return Height() > stateBefore + 1; }, 120s)) << ReadFile(dir_.path / "stderr.txt");
    EXPECT_NE(ReadFile(dir_.path / ".data" / "logs" / "logs.log").find("创建state文件成功"), std::string::npos);
    EXPECT_EQ(Sha256File(config() / "priv_validator_key.json"), valKey);
    EXPECT_EQ(p.Signal(SIGTERM), 143);
  }
}

// The IPFS node the program starts beside the chain: its API takes a file and answers its hash,
// its gateway serves the bytes, and its identity and content survive a restart.
TEST_F(ProgramTest, ServesIpfsContentBesideTheChainAndKeepsItsIdentity) {
  const std::string api = "http://127.0.0.1:" + std::to_string(ipfsApi_) + "/api/v0/";
  const std::string hello = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
  auto post = [&](const std::string& cmd, const std::string& body = {}, const std::string& type = {}) {
    return http_.Post(api + cmd, type, body);
  };
  auto idOf = [&]() -> std::string {
    auto r = post("id");
    if (!r || r->status != 200) return {};
    auto j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? std::string() : j.value("ID", std::string());
  };
  std::string identity;
  {
    Program p(dir_.path);
    p.Start();
    ASSERT_TRUE(Eventually([&] { return Height() >= 2; }, 120s)) << ReadFile(dir_.path / "stderr.txt");
    ASSERT_TRUE(Eventually([&] { return !idOf().empty(); }, 60s)) << ReadFile(dir_.path / "stderr.txt");
    const std::string out = ReadFile(dir_.path / "stdout.txt");
    const auto at = out.find("peer identity: ");
    ASSERT_NE(at, std::string::npos) << out;
    identity = out.substr(at + 15, out.find('\n', at) - at - 15);
    EXPECT_EQ(idOf(), identity);
    const std::string boundary = "zulnboundary";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hello.txt\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\nhello world\n\r\n--" +
                             boundary + "--\r\n";
    auto added = post("add", body, "multipart/form-data; boundary=" + boundary);
    ASSERT_TRUE(added.has_value());
    ASSERT_EQ(added->status, 200) << added->body;
    EXPECT_EQ(json::parse(added->body)["Hash"], hello) << added->body;

    auto got = http_.Get("http://127.0.0.1:" + std::to_string(gateway_) + "/ipfs/" + hello);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello world\n");

    // Many peers are served without a thread each: an idle program stays well under 200.
    size_t threads = 0;
    for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/" + std::to_string(p.Pid()) + "/task")) ++threads;
    EXPECT_LE(threads, 200u);
    EXPECT_EQ(p.Signal(SIGTERM), 143);
    EXPECT_FALSE(fs::exists(dir_.path / ".zuln" / "data" / "api"));
  }
  {
    Program p(dir_.path);
    p.Start();
    ASSERT_TRUE(Eventually([&] { return !idOf().empty(); }, 120s)) << ReadFile(dir_.path / "stderr.txt");
    EXPECT_EQ(idOf(), identity);
    auto got = http_.Get("http://127.0.0.1:" + std::to_string(gateway_) + "/ipfs/" + hello);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, "hello world\n");
    EXPECT_EQ(p.Signal(SIGINT), 130) << ReadFile(dir_.path / "stderr.txt") << ReadFile(dir_.path / "stdout.txt");
  }
}

// Start-up steps 5, 6 and 9: the local database gets its defaults, the download folder is made,
// the task engine and its workers run, and a termination stops them before the local API and
// the chain node, ending with 143.
TEST_F(ProgramTest, StartsTheTaskEngineWithTheLocalDefaults) {
  Program p(dir_.path);
  p.Start();
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_.path / "stdout.txt").find("task engine started") != std::string::npos; }, 180s))
      << ReadFile(dir_.path / "stderr.txt");
  EXPECT_TRUE(fs::is_directory(dir_.path / "download"));
  {
    auto db = platform::sql::Database::OpenReadOnly((dir_.path / ".data" / ".cl").string());
    ASSERT_TRUE(db) << db.error().Text();
    std::map<std::string, std::string> settings;
    auto rows = (*db)->Query("SELECT key, value FROM config");
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const auto& r : rows->rows) settings[std::get<std::string>(r[0])] = std::get<std::string>(r[1]);
    EXPECT_EQ(settings["download_path"], (dir_.path / "download").string());
    EXPECT_EQ(settings["repo_path"], ".zuln");
    EXPECT_EQ(settings["repo_limit"], "80");
    EXPECT_EQ(settings["mint"], "false");
    EXPECT_TRUE(settings.count("seed"));
  }
  EXPECT_EQ(p.Signal(SIGTERM), 143) << ReadFile(dir_.path / "stderr.txt");
}

TEST_F(ProgramTest, RepairedStateStartsAtHeightZero) {
  {
    Program p(dir_.path);
    p.Start();
    ASSERT_TRUE(Eventually([&] { return Height() >= 1; }, 120s)) << ReadFile(dir_.path / "stderr.txt");
    EXPECT_EQ(p.Signal(SIGTERM), 143);
  }
  const std::string valKey = Sha256File(config() / "priv_validator_key.json");
  std::ofstream(config() / "priv_validator_state.json", std::ios::trunc) << "garbage";
  // The chain's peer port is held, so the engine stops before consensus signs anything: what is
  // left in the state file is exactly what the repair wrote.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The program that just stopped may leave connections of that port in TIME_WAIT.
  const int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(p2p_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);
  Program p(dir_.path);
  p.Start();
  EXPECT_EQ(p.Wait(120s), 1);
  ::close(fd);
  auto j = json::parse(ReadFile(config() / "priv_validator_state.json"), nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["height"], "0");
  EXPECT_EQ(j["round"], "0");
  EXPECT_EQ(j["step"], 0);
  EXPECT_EQ(Sha256File(config() / "priv_validator_key.json"), valKey);
}

// Counts the times `part` occurs in `text`.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A newcomer's first start and a restart, in a network of the program's own without a default
// route (a machine without a network; as root, which CI is): the block on standard output says
// what runs and where, names the genesis account's file on the first start only and holds none
// of its secrets; no line at warning or error level reaches standard output, standard error or
// a log file while the chain makes its first blocks and the coin table waits for the supply;
// the missing route is one info line per start; the IPFS daemon's stop line names the signal.
TEST_F(ProgramTest, AFirstStartAndARestartSayWhatRunsAndWriteNoWarningOrError) {
  const bool ownNetwork = ::geteuid() == 0;
  const fs::path out = dir_.path / "stdout.txt", err = dir_.path / "stderr.txt";
  auto coinsLoaded = [&] {
    auto [rows, rc] = Shell("sqlite3 -cmd '.timeout 5000' " + Quote((dir_.path / ".data" / ".cl").string()) +
                            " 'SELECT denom FROM coin' 2>/dev/null");
    return rc == 0 && rows.find("kqz") != std::string::npos;
  };
  int64_t heightBefore = 0;
  {
    Program p(dir_.path, ownNetwork);
    p.Start();
    ASSERT_TRUE(Eventually([&] { return ReadFile(out).find("Ctrl-C stops it.") != std::string::npos; }, 300s))
        << ReadFile(err) << ReadFile(out);
    // The first block stores the supply; the coin table is filled after it.
    ASSERT_TRUE(Eventually([&] { return StateHeight() >= 2 && coinsLoaded(); }, 180s)) << ReadFile(err);
    EXPECT_EQ(p.Signal(SIGTERM), 143) << ReadFile(err);
    heightBefore = StateHeight();
  }
  const std::string first = ReadFile(out);
  {
    Program p(dir_.path, ownNetwork);
    p.Start();
    ASSERT_TRUE(Eventually([&] { return Count(ReadFile(out), "Ctrl-C stops it.") == 2; }, 300s)) << ReadFile(err);
    ASSERT_TRUE(Eventually([&] { return StateHeight() > heightBefore + 1; }, 180s)) << ReadFile(err);
    EXPECT_EQ(p.Signal(SIGINT), 130) << ReadFile(err);
  }
  const std::string all = ReadFile(out);
  const std::string second = all.substr(first.size());

  // The block: the chain, each listener with its address, the folders, the genesis account's
  // file on the first start only.
  const std::string summary = first.substr(first.find("zuln is running: chain copyright, height "));
  for (const std::string& row : {"chain REST       127.0.0.1:" + std::to_string(rest_),
                                 "chain RPC        127.0.0.1:" + std::to_string(rpc_),
                                 "chain peers      0.0.0.0:" + std::to_string(p2p_),
                                 "IPFS API         127.0.0.1:" + std::to_string(ipfsApi_),
                                 "IPFS gateway     127.0.0.1:" + std::to_string(gateway_),
                                 "IPFS swarm       0.0.0.0:" + std::to_string(swarm_) + " (UDP, QUIC)",
                                 "working folder   " + dir_.path.string(),
                                 "data folder      " + (dir_.path / ".data").string(),
                                 "genesis account  " + (config() / "genesis_account.txt").string()}) {
    EXPECT_NE(summary.find(row), std::string::npos) << row << "\n" << summary;
  }
  EXPECT_NE(summary.find("chain metrics    127.0.0.1:"), std::string::npos) << summary;
  EXPECT_NE(second.find("zuln is running: chain copyright, height "), std::string::npos) << second;
  EXPECT_EQ(second.find("genesis account"), std::string::npos) << second;
  // What the account's file holds is in no output and no log.
  std::map<std::string, std::string> account;
  {
    std::istringstream in(ReadFile(config() / "genesis_account.txt"));
    for (std::string line; std::getline(in, line);) {
      const size_t c = line.find(": ");
      if (c != std::string::npos) account[line.substr(0, c)] = line.substr(c + 2);
    }
  }
  ASSERT_FALSE(account["password"].empty());
  ASSERT_FALSE(account["mnemonic"].empty());

  // Every file the program wrote its lines to.
  std::vector<fs::path> files{out, err, dir_.path / ".data" / "logs" / "logs.log", dir_.path / ".zuln" / "data" / "logs.log"};
  for (const auto& e : fs::directory_iterator(dir_.path / "log")) {
    if (e.is_regular_file() && e.path().filename().string().rfind("block.log.", 0) == 0) files.push_back(e.path());
  }
  for (const auto& f : files) {
    const std::string text = ReadFile(f);
    std::string bad;
    for (const auto& line : WarningOrErrorLines(text)) bad += line + "\n";
    EXPECT_EQ(bad, "") << f;
    EXPECT_EQ(text.find(account["password"]), std::string::npos) << f;
    EXPECT_EQ(text.find(account["mnemonic"].substr(0, 40)), std::string::npos) << f;
  }
  // Init runs once; the restart reuses the repository.
  EXPECT_EQ(Count(all, "peer identity: "), 1u) << all;
  EXPECT_EQ(Count(ReadFile(err), "ipfs repository reused"), 1u) << ReadFile(err);
  // The termination and the interrupt are each called by their name.
  EXPECT_NE(first.find("Received termination signal, shutting down..."), std::string::npos) << first;
  EXPECT_EQ(first.find("Received interrupt signal"), std::string::npos) << first;
  EXPECT_NE(second.find("Received interrupt signal, shutting down..."), std::string::npos) << second;
  if (ownNetwork) {
    EXPECT_EQ(Count(ReadFile(err), "no default route: "), 2u) << ReadFile(err);
  }
}

TEST_F(ProgramTest, BusyPortStopsTheStart) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(rpc_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Program p(dir_.path);
  p.Start();
  const int code = p.Wait(60s);
  ::close(fd);
  EXPECT_EQ(code, 1);
  const std::string msg = "端口" + std::to_string(rpc_) + "已被占用";
  EXPECT_EQ(ReadFile(dir_.path / "log" / "panic.log"), msg);
  EXPECT_NE(ReadFile(dir_.path / "stderr.txt").find(msg), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path / ".data" / "config"));
}

// The IPFS swarm listens on its UDP port over QUIC and on nothing else, so that port held by
// another socket leaves the daemon no address to listen on: the start stops with its reason.
// (With a TCP listener beside it the daemon would start on that one, unreachable where the
// network's peers dial.)
TEST_F(ProgramTest, BusySwarmPortStopsTheStartWithTheDaemonsReason) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(swarm_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  Program p(dir_.path);
  p.Start();
  const int code = p.Wait(300s);
  ::close(fd);
  EXPECT_EQ(code, 1) << ReadFile(dir_.path / "stderr.txt");
  const std::string panic = ReadFile(dir_.path / "log" / "panic.log");
  EXPECT_EQ(panic.rfind("failed to listen on any addresses: ", 0), 0u) << panic;
  EXPECT_NE(panic.find("udp 0.0.0.0:" + std::to_string(swarm_)), std::string::npos) << panic;
  EXPECT_EQ(panic.find("tcp"), std::string::npos) << panic;
}

}  // namespace
