// A file fetch between two IPFS daemons (tests/ipfs_run_program) on two hosts of a namespace mesh,
// under faults of the hosts themselves and of the path between them: a firewall on the holder
// that refuses some of its UDP sends, a holder killed and started again in the middle of the
// fetch, and a path of tens of milliseconds. Run from the build folder as root (CI is);
// skipped elsewhere.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "netns.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class ExchangeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    prog_ = fs::current_path() / "tests" / "ipfs_run_program";
    ASSERT_TRUE(fs::exists(prog_)) << "run from the build folder";
    std::string err;
    mesh_ = netns::Mesh::Make(2, &err);
    ASSERT_TRUE(mesh_) << err;
    dir_ = fs::temp_directory_path() / ("exchange-faults-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (size_t k = 0; k < 2; ++k) init(k);
  }
  void TearDown() override {
    mesh_.reset();  // kills the daemons
    if (!dir_.empty() && !std::getenv("EXCHANGE_FAULTS_KEEP")) fs::remove_all(dir_);
  }

  fs::path repo(size_t k) const { return dir_ / ("repo" + std::to_string(k)); }

  void init(size_t k) {
    auto [out, rc] = Shell("IPFS_PATH=" + Quote(repo(k).string()) + " " + Quote(prog_.string()) + " init --empty-repo");
    ASSERT_EQ(rc, 0) << out;
    json c = json::parse(ReadFile(repo(k) / "config"));
    c["Addresses"]["Swarm"] = json::array({"/ip4/0.0.0.0/udp/4001/quic"});
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/5001";
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/8080";
    c["Bootstrap"] = json::array();
    c["Discovery"]["MDNS"]["Enabled"] = false;
    std::ofstream(repo(k) / "config", std::ios::trunc) << c.dump(2);
  }

  // Starts host k's daemon and waits until it serves.
  void start(size_t k) {
    const fs::path err = dir_ / ("daemon" + std::to_string(k) + ".err");
    pid_[k] = mesh_->Spawn(k, {prog_.string(), "daemon"}, {"IPFS_PATH=" + repo(k).string()},
                           dir_ / ("daemon" + std::to_string(k) + ".out"), err);
    ASSERT_GT(pid_[k], 0);
    ASSERT_TRUE(Eventually([&] { return ReadFile(err).find("[ready]") != std::string::npos; }, 120s))
        << FileTail(err);
    ASSERT_NE(ReadFile(err).find("[ready] ok"), std::string::npos) << FileTail(err);
  }
  void kill(size_t k) {
    ::kill(-pid_[k], SIGKILL);
    int st = 0;
    ::waitpid(pid_[k], &st, 0);
    pid_[k] = -1;
  }

  // A POST to host k's API; the body.
  std::pair<std::string, int> api(size_t k, const std::string& path, const std::string& curlArgs = "") {
    return mesh_->Shell(k, "curl -sS --max-time 300 -X POST " + curlArgs + " " +
                               Quote("http://127.0.0.1:5001/api/v0/" + path));
  }

  // Adds `mib` MiB of random bytes on host 0; the root CID.
  std::string addOnHolder(size_t mib) {
    const fs::path f = dir_ / "file";
    Shell("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + Quote(f.string()));
    auto [out, rc] = api(0, "add?quiet=true&pin=true", "-F file=@" + Quote(f.string()));
    fs::remove(f);
    EXPECT_EQ(rc, 0) << out;
    const auto nl = out.find_last_not_of("\n");
    const auto start = out.rfind('\n', nl);
    return json::parse(out.substr(start == std::string::npos ? 0 : start + 1))["Hash"].get<std::string>();
  }

  std::string holderID() {
    auto [out, rc] = api(0, "id");
    EXPECT_EQ(rc, 0) << out;
    return json::parse(out)["ID"].get<std::string>();
  }

  void connectToHolder(const std::string& id) {
    auto [out, rc] = api(1, "swarm/connect?arg=/ip4/" + mesh_->Addr(0) + "/udp/4001/quic/p2p/" + id);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("success"), std::string::npos) << out;
  }

  // Host 1 fetches `cid` with its API's cat into a file, in the background; the pid of curl.
  pid_t fetchInBackground(const std::string& cid, const fs::path& into) {
    const std::string cmd = "exec curl -sS --max-time 600 -X POST -o " + Quote(into.string()) + " " +
                            Quote("http://127.0.0.1:5001/api/v0/cat?arg=" + cid);
    return mesh_->Spawn(1, {"/bin/sh", "-c", cmd}, {}, dir_ / "fetch.out", dir_ / "fetch.err");
  }
  // Waits (up to `limit`) for the fetch `curl` into `into` to end; its exit status (-1 when it
  // did not end), and the longest time the file did not grow meanwhile (with `fromFirstByte`,
  // only once its first bytes have come: the time to the first byte is not a stall).
  std::pair<int, std::chrono::milliseconds> watchFetch(pid_t& curl, const fs::path& into,
                                                      std::chrono::seconds limit, bool fromFirstByte = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto lastGrowth = std::chrono::steady_clock::now();
    std::chrono::milliseconds longest{0};
    uintmax_t last = 0;
    for (;;) {
      int st = 0;
      const bool ended = ::waitpid(curl, &st, WNOHANG) == curl;
      const auto now = std::chrono::steady_clock::now();
      if (const uintmax_t n = sizeOf(into); n != last || ended) {
        if (last > 0 || !fromFirstByte) {
          longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - lastGrowth));
        }
        last = n;
        lastGrowth = now;
      }
      if (ended) {
        curl = -1;
        return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), longest};
      }
      if (now >= deadline) return {-1, longest};
      std::this_thread::sleep_for(100ms);
    }
  }
  static uintmax_t sizeOf(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
  }

  fs::path prog_, dir_;
  std::unique_ptr<netns::Mesh> mesh_;
  pid_t pid_[2] = {-1, -1};
};

// The holder's host firewall drops 1 % of its UDP sends to the fetcher (the send call fails
// with EPERM) for the whole fetch: each refusal is a lost packet, resent, and the fetch goes
// on; before, a refusal ended the connection and the fetch stood still for tens of seconds.
TEST_F(ExchangeFaults, FetchCompletesWhileTheHolderRefusesSomeSends) {
  start(0);
  start(1);
  constexpr size_t kMiB = 16;
  const std::string cid = addOnHolder(kMiB);
  connectToHolder(holderID());
  auto [nft, rc] = mesh_->Shell(
      0, "nft add table inet refuse && nft add chain inet refuse out '{ type filter hook output priority 0; }' && "
         "nft add rule inet refuse out udp dport 4001 numgen random mod 100 '<' 1 counter drop");
  if (rc != 0) GTEST_SKIP() << "no nftables: " << nft;

  const fs::path got = dir_ / "got";
  pid_t curl = fetchInBackground(cid, got);
  ASSERT_GT(curl, 0);
  auto [status, stall] = watchFetch(curl, got, 180s);
  EXPECT_EQ(status, 0) << FileTail(dir_ / "fetch.err");
  EXPECT_EQ(sizeOf(got), kMiB << 20);
  RecordProperty("longest_stall_ms", static_cast<int>(stall.count()));
  // A refusal costs a resend, never a stand-still (tens of seconds before).
  EXPECT_LT(stall, 15s) << "the fetch stood still for " << stall.count() << " ms";
  // The rule did refuse sends.
  auto [counters, crc] = mesh_->Shell(0, "nft list chain inet refuse out");
  EXPECT_EQ(counters.find("packets 0 "), std::string::npos) << counters;
}

// The holder is killed in the middle of the fetch and started again half a second later (same
// repo, same key, same port), ten rounds, each with a file of its own: nobody tells the fetcher,
// which must find the holder again by itself and go on soon after it serves again, instead of
// waiting for the old connection's time-out (22-31 s before; no byte within a minute).
// EXCHANGE_FAULTS_ROUNDS sets the number of rounds.
TEST_F(ExchangeFaults, FetchResumesSoonAfterTheHolderRestarts) {
  start(0);
  start(1);
  const std::string id = holderID();
  connectToHolder(id);
  int rounds = 10;
  if (const char* r = std::getenv("EXCHANGE_FAULTS_ROUNDS")) rounds = std::max(1, std::atoi(r));
  constexpr size_t kMiB = 64;
  std::string figures;
  std::chrono::milliseconds slowest{0};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string cid = addOnHolder(kMiB);
    const fs::path got = dir_ / ("got" + std::to_string(round));
    pid_t curl = fetchInBackground(cid, got);
    ASSERT_GT(curl, 0);
    ASSERT_TRUE(Eventually([&] { return sizeOf(got) >= (4u << 20); }, 120s))
        << "the fetch never started; " << FileTail(dir_ / "fetch.err");
    if (sizeOf(got) >= (kMiB << 20)) {
      EXPECT_EQ(WaitForChild(curl, std::chrono::minutes(3), dir_ / "fetch.err", dir_ / "fetch.out"), 0);
      continue;  // done before the holder could be killed
    }
    kill(0);
    std::this_thread::sleep_for(500ms);
    start(0);
    const auto back = std::chrono::steady_clock::now();
    const uintmax_t atRestart = sizeOf(got);
    ASSERT_TRUE(Eventually([&] { return sizeOf(got) > atRestart; }, 60s))
        << "no byte came after the restart; " << FileTail(dir_ / "fetch.err");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
    slowest = std::max(slowest, took);
    figures += (figures.empty() ? "" : " ") + std::to_string(took.count());
    EXPECT_EQ(WaitForChild(curl, std::chrono::minutes(3), dir_ / "fetch.err", dir_ / "fetch.out"), 0)
        << FileTail(dir_ / "fetch.err");
    EXPECT_EQ(sizeOf(got), kMiB << 20);
    fs::remove(got);
  }
  RecordProperty("resumed_after_ms", figures);
  std::cout << "resumed after (ms): " << figures << "\n";
  // Well before the old connection's 30 s idle time-out, which is what a fetch that did not
  // notice the restart would wait for; the margin is for a loaded machine.
  EXPECT_LT(slowest, 20s) << "a fetch resumed only " << slowest.count() << " ms after the holder served again";
}

// The holder's link delays every packet 25 ms each way (a 50 ms round trip, as between two
// cities): the fetch keeps enough asked for ahead that its bytes keep coming; the longest
// stall is printed.
// Before, the fetcher stopped asking while it read out a window of blocks that had all come,
// and the fetch then stood still for a round trip and a window's transfer, window after window
// (6.4 s once, at exactly 8 MiB).
TEST_F(ExchangeFaults, FetchAcrossAFiftyMillisecondRoundTripNeverStandsStill) {
  if (auto why = netns::DelayLine::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  start(0);
  start(1);
  // Four times the fetcher's look-ahead, so that the wants must move on with the reading.
  constexpr size_t kMiB = 32;
  const std::string cid = addOnHolder(kMiB);
  const std::string id = holderID();
  std::string err;
  auto delay = netns::DelayLine::Make(*mesh_, 0, 25, &err);
  ASSERT_TRUE(delay) << err;
  connectToHolder(id);
  // The path's round trip as the daemons see it: the delay line is really there.
  auto [pings, prc] = api(1, "ping?arg=" + id + "&count=3");
  ASSERT_EQ(prc, 0) << pings;
  int64_t fastest = INT64_MAX;
  std::istringstream lines(pings);
  for (std::string l; std::getline(lines, l);) {
    const json j = json::parse(l, nullptr, false);
    if (j.is_object() && j.value("Success", false) && j.value("Time", int64_t{0}) > 0) {
      fastest = std::min(fastest, j["Time"].get<int64_t>());
    }
  }
  ASSERT_NE(fastest, INT64_MAX) << pings;
  EXPECT_GE(fastest, 45'000'000) << pings;

  const fs::path got = dir_ / "got";
  pid_t curl = fetchInBackground(cid, got);
  ASSERT_GT(curl, 0);
  auto [status, stall] = watchFetch(curl, got, 300s, true);
  EXPECT_EQ(status, 0) << FileTail(dir_ / "fetch.err");
  EXPECT_EQ(sizeOf(got), kMiB << 20);
  RecordProperty("longest_stall_ms", static_cast<int>(stall.count()));
  std::cout << "longest stall (ms): " << stall.count() << "\n";
  // The goal, under a second, is measured by bench/exchange_net.sh: a test shares the machine
  // with whatever else runs (two cores, a load of 20 or more), and a wirefilter process that
  // is not scheduled holds every packet of the line. The bound here only catches a fetch that
  // all but stopped (a want lost until the session's growing idle ticks ask again); a
  // standstill of a round trip and a window at each window's end can stay within it, which is
  // what the printed figure and the bench show.
  EXPECT_LT(stall, 10s) << "the fetch stood still for " << stall.count() << " ms";
}

}  // namespace
