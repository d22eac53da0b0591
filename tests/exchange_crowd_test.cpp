// Many peers meeting one file on capped links, each daemon in a host of its own (see
// exchange_hosts.h), each host's link capped by a token bucket as a home line would be:
// - a crowd: one host adds a file and four others `cat` it at the same moment; every fetcher
//   gets the right bytes, the seeder sends about one copy (the fetchers serve each other the
//   rest), and the crowd never goes quiet while a fetch is unfinished;
// - many holders: four hosts hold a file, each sending at a low cap, and a fifth fetches it
//   faster than a file only one of them holds, receiving each block about once.
// Times are printed for the notes; the one comparison is between two fetches of the same run.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange_hosts.h"

namespace {

using namespace exchange_hosts;
using Clock = std::chrono::steady_clock;

class ExchangeCrowd : public ExchangeHosts {
 protected:
  ExchangeCrowd() : ExchangeHosts(5) {}

  // Every host in `ks` connected to every other one of them (and to A, its bootstrap).
  void ConnectAll(const std::vector<size_t>& ks) {
    for (size_t i : ks) {
      ASSERT_TRUE(Eventually([&] { return Knows(i, 0); }, 180s)) << hosts_[i].name << " never connected to A";
      for (size_t j : ks) {
        if (j <= i) continue;
        auto [out, rc] = Run(i, {"swarm", "connect", SwarmAddr(j)});
        ASSERT_EQ(rc, 0) << hosts_[i].name << " connecting to " << hosts_[j].name << ": " << out;
        ASSERT_TRUE(Eventually([&] { return Knows(i, j); }, 60s));
      }
    }
  }

  struct Fetch {
    size_t host;
    pid_t pid = -1;
    fs::path out, err;
    int rc = -1;
    Clock::time_point end;
  };

  // Starts `cat cid` on every host of `ks` at once.
  std::vector<Fetch> StartFetches(const std::vector<size_t>& ks, const std::string& cid) {
    std::vector<Fetch> fs;
    for (size_t k : ks) {
      Fetch f;
      f.host = k;
      f.out = hosts_[k].dir / ("crowd-" + cid);
      f.err = hosts_[k].dir / ("crowd-" + cid + ".err");
      fs.push_back(f);
    }
    for (Fetch& f : fs) {
      f.pid = mesh_->Spawn(f.host, {program_.string(), "cat", cid}, Env(f.host), f.out, f.err, hosts_[f.host].dir);
      EXPECT_GT(f.pid, 0);
    }
    return fs;
  }

  // Whether the fetch has ended (reaping it when it just did).
  static bool Ended(Fetch& f) {
    if (f.pid <= 0) return true;
    int st = 0;
    if (::waitpid(f.pid, &st, WNOHANG) != f.pid) return false;
    f.pid = -1;
    f.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    f.end = Clock::now();
    return true;
  }
};

// One seeder (A) and four fetchers (B to E), every link capped at 24 Mbit/s both ways, all
// fetchers connected to each other. Before, each want went to one peer chosen by load alone:
// the fetchers asked each other for blocks none of them had yet, waited through idle ticks for
// them (spells of seconds with every link idle), and the seeder sent each block to nearly every
// fetcher.
TEST_F(ExchangeCrowd, ACrowdFetchesFromOneSeederWithoutStallsAndTheSeederSendsAboutOneCopy) {
  const uint64_t size = 12 * kMiB;
  fs::path source;
  const std::string cid = AddFile(0, size, &source);
  ASSERT_FALSE(cid.empty());
  const std::vector<size_t> fetchers = {1, 2, 3, 4};
  ConnectAll(fetchers);
  for (size_t k = 0; k < hosts_.size(); ++k) Cap(k, 24, true);
  const uint64_t dagBytes = DagBytes(0, cid);
  ASSERT_GT(dagBytes, size);
  std::vector<uint64_t> sent0(hosts_.size()), recv0(hosts_.size());
  for (size_t k = 0; k < hosts_.size(); ++k) {
    sent0[k] = SentBytes(k);
    recv0[k] = ReceivedBytes(k);
  }

  const auto start = Clock::now();
  auto fetches = StartFetches(fetchers, cid);
  // The links' counters every 100 ms until every fetch has ended: the longest spell in which
  // all links together moved less than 64 KiB while a fetch was unfinished.
  uint64_t lastTotal = 0;
  for (size_t k = 0; k < hosts_.size(); ++k) lastTotal += SentBytes(k);
  Clock::time_point lastMoved = Clock::now();
  Clock::duration longestQuiet{0};
  const auto limit = start + 600s;
  for (;;) {
    bool all = true;
    for (Fetch& f : fetches) all = Ended(f) && all;
    if (all || Clock::now() > limit) break;
    std::this_thread::sleep_for(100ms);
    uint64_t total = 0;
    for (size_t k = 0; k < hosts_.size(); ++k) total += SentBytes(k);
    const auto now = Clock::now();
    if (total - lastTotal >= 64 * 1024) {
      lastTotal = total;
      lastMoved = now;
    } else {
      longestQuiet = std::max(longestQuiet, now - lastMoved);
    }
  }
  for (Fetch& f : fetches) {
    if (f.pid > 0) {
      ::kill(f.pid, SIGKILL);
      (void)WaitForChild(f.pid, 60s, f.err, f.out);
      ADD_FAILURE() << hosts_[f.host].name << "'s fetch did not end within ten minutes";
    }
  }

  std::vector<double> secs;
  for (Fetch& f : fetches) {
    ASSERT_EQ(f.rc, 0) << hosts_[f.host].name << " cat: " << ReadFile(f.err);
    StripApiLine(f.out);
    ASSERT_EQ(fs::file_size(f.out), size) << hosts_[f.host].name;
    EXPECT_TRUE(SameBytes(f.out, source)) << hosts_[f.host].name << " fetched other bytes";
    secs.push_back(std::chrono::duration<double>(f.end - start).count());
  }
  const double seederShare = static_cast<double>(SentBytes(0) - sent0[0]) / static_cast<double>(dagBytes);
  std::cout << "[ note ] crowd of 4, " << size / kMiB << " MiB at 24 Mbit/s: fetches took";
  for (double s : secs) std::cout << " " << s;
  std::cout << " s; the seeder sent " << seederShare << " copies; longest quiet spell "
            << std::chrono::duration<double>(longestQuiet).count() << " s\n";
  for (size_t k : fetchers) {
    const double got = static_cast<double>(ReceivedBytes(k) - recv0[k]) / static_cast<double>(dagBytes);
    std::cout << "[ note ] " << hosts_[k].name << " received " << got << " copies\n";
    // The link's bytes count packet headers and the fetch's own control messages too.
    if (!kSanitized) {
      EXPECT_LE(got, 1.35) << hosts_[k].name;
    }
  }
  // Below the two and a half to three copies the seeder sent before; what a run sends on top of
  // one copy varies with the machine's load (1.8 to 2.1 copies at loads of 10 to 100).
  // Before, spells of many seconds passed with every link idle: first while the fetchers asked
  // each other for blocks none of them had, and later, under load, while two fetchers each
  // waited for a block the other had asked it for (3 to 14 s at loads of 25 to 60, every fetch
  // of the pair ending together once the spell was over). Now the longest spell is mostly the
  // crowd's first blocks, under a second at those loads, with a rare one of two to three.
  if (!kSanitized) {
    EXPECT_LE(seederShare, 2.4);
    EXPECT_LT(longestQuiet, 5s) << "the crowd went quiet";
  }
}

// A fetcher (E) with its download not capped, four holders (A to D) that each send at 16
// Mbit/s: a file that all four hold comes faster than one only A holds, and each of its blocks
// about once.
TEST_F(ExchangeCrowd, AFetchFromFourHoldersBeatsAFetchFromOne) {
  const uint64_t size = 8 * kMiB;
  fs::path shared, alone;
  const std::string sharedCid = AddFile(0, size, &shared, "shared.bin");
  ASSERT_FALSE(sharedCid.empty());
  ConnectAll({1, 2, 3, 4});
  for (size_t k : {1, 2, 3}) {
    auto [out, rc] = Run(k, {"pin", "add", sharedCid});
    ASSERT_EQ(rc, 0) << hosts_[k].name << " taking the file from A: " << out;
  }
  const std::string aloneCid = AddFile(0, size, &alone, "alone.bin");
  ASSERT_FALSE(aloneCid.empty());
  for (size_t k : {0, 1, 2, 3}) Cap(k, 16, false);
  const uint64_t dagBytes = DagBytes(0, sharedCid);

  auto timedFetch = [&](const std::string& cid, const fs::path& source) {
    const auto t0 = Clock::now();
    FetchAndCheck(4, cid, source);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const double one = timedFetch(aloneCid, alone);
  const json before = Stat(4);
  const double four = timedFetch(sharedCid, shared);
  json after;
  ASSERT_TRUE(Eventually(
      [&] {
        after = Stat(4);
        return after.contains("Wantlist") && after["Wantlist"].empty();
      },
      60s));
  const double received = static_cast<double>(after["DataReceived"].get<uint64_t>() -
                                              before["DataReceived"].get<uint64_t>());
  std::cout << "[ note ] " << size / kMiB << " MiB at 16 Mbit/s per holder: one holder " << one << " s, four "
            << four << " s, " << received / static_cast<double>(dagBytes) << " copies received\n";
  if (!kSanitized) {
    EXPECT_LT(four, 0.75 * one) << "four holders were no faster than one";
    EXPECT_LE(received, 1.15 * static_cast<double>(dagBytes));
  }
}

}  // namespace
