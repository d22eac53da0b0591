// File exchange between IPFS daemons on separate hosts: three daemons of the program's IPFS node
// (tests/ipfs_run_program) in three network namespaces on one bridge (tests/netns.h), on the
// node's default ports, each bootstrapped to the first (A). A file added on A is fetched with
// the command line's `cat`, as a user would; the bytes, the CID and the block exchange's own
// statistics (`bitswap stat`) are checked. Needs root; skips otherwise.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exchange_hosts.h"

namespace {

using namespace exchange_hosts;

class ExchangeMesh : public ExchangeHosts {
 protected:
  ExchangeMesh() : ExchangeHosts(3) {}
};

TEST_F(ExchangeMesh, AFileAddedOnOneHostIsFetchedWholeOnAnother) {
  fs::path source;
  const std::string cid = AddFile(0, 24 * kMiB, &source);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(Eventually([&] { return Knows(1, 0); }, 180s)) << "B never connected to A";
  FetchAndCheck(1, cid, source);
  // B holds the whole DAG now: its own blocks answer a second read without the network.
  auto st = Stat(1);
  ASSERT_TRUE(st.contains("BlocksReceived")) << st.dump();
  EXPECT_EQ(st["BlocksReceived"].get<uint64_t>() - st["DupBlksReceived"].get<uint64_t>(), DagBlocks(0, cid))
      << st.dump();
}

// C fetches from two holders that both have every block: once it knows both, each block is
// asked of one of them, so C receives about the file's bytes, not twice them, and both holders
// share the work. Every copy beyond the first of a block is counted as a duplicate, so what C
// received less its duplicates is exactly the DAG.
TEST_F(ExchangeMesh, AFetchFromTwoHoldersReceivesEachBlockAboutOnceAndCountsEveryDuplicate) {
  const uint64_t size = 48 * kMiB;
  fs::path source;
  const std::string cid = AddFile(0, size, &source);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(Eventually([&] { return Knows(1, 0); }, 180s)) << "B never connected to A";
  {
    auto [out, rc] = Run(1, {"pin", "add", cid});
    ASSERT_EQ(rc, 0) << "B taking the file from A: " << out;
  }
  // C knows both holders before it starts.
  ASSERT_TRUE(Eventually([&] { return Knows(2, 0); }, 180s)) << "C never connected to A";
  {
    auto [out, rc] = Run(2, {"swarm", "connect", SwarmAddr(1)});
    ASSERT_EQ(rc, 0) << "C connecting to B: " << out;
  }
  ASSERT_TRUE(Eventually([&] { return Knows(2, 1); }, 60s)) << "C never connected to B";
  const json a0 = Stat(0), b0 = Stat(1);
  ASSERT_TRUE(a0.contains("BlocksSent") && b0.contains("BlocksSent")) << a0.dump() << b0.dump();

  FetchAndCheck(2, cid, source);

  const uint64_t dagBytes = DagBytes(0, cid), dagBlocks = DagBlocks(0, cid);
  ASSERT_GT(dagBytes, size);
  // Copies still on their way when the file was complete are counted once they land.
  json c, a, b;
  auto settled = [&] {
    c = Stat(2);
    a = Stat(0);
    b = Stat(1);
    if (!c.contains("BlocksReceived") || !a.contains("BlocksSent") || !b.contains("BlocksSent")) return false;
    const uint64_t sent = a["BlocksSent"].get<uint64_t>() - a0["BlocksSent"].get<uint64_t>() +
                          b["BlocksSent"].get<uint64_t>() - b0["BlocksSent"].get<uint64_t>();
    return c["BlocksReceived"].get<uint64_t>() == sent && c["Wantlist"].empty();
  };
  EXPECT_TRUE(Eventually(settled, 120s)) << "C: " << c.dump() << "\nA: " << a.dump() << "\nB: " << b.dump();
  const uint64_t received = c["DataReceived"], blocks = c["BlocksReceived"];
  const uint64_t dups = c["DupBlksReceived"], dupBytes = c["DupDataReceived"];
  std::cout << "[ note ] C received " << static_cast<double>(received) / static_cast<double>(dagBytes)
            << " copies from two holders\n";
  // How many copies come twice depends on how long a block takes against the wants' deadlines,
  // which a sanitizer's slowness moves: the bound is the release build's.
  if (!kSanitized) {
    EXPECT_LE(static_cast<double>(received), 1.1 * static_cast<double>(dagBytes))
        << "C received " << received << " bytes for a DAG of " << dagBytes << ": " << c.dump();
  }
  EXPECT_EQ(blocks - dups, dagBlocks) << c.dump();
  EXPECT_EQ(received - dupBytes, dagBytes) << c.dump();
  EXPECT_GT(a["BlocksSent"].get<uint64_t>(), a0["BlocksSent"].get<uint64_t>()) << "A sent nothing: " << a.dump();
  EXPECT_GT(b["BlocksSent"].get<uint64_t>(), b0["BlocksSent"].get<uint64_t>()) << "B sent nothing: " << b.dump();
}

// C fetches from two holders and one of them (B) is killed partway: the wants B held go to A
// (C drops B from the fetch once its connection ends, or once B stays silent through an idle
// wait), and the read completes with the right bytes. How long it took is printed for the
// notes, not checked.
TEST_F(ExchangeMesh, AFetchFromTwoHoldersCompletesWhenOneIsKilledPartway) {
  const uint64_t size = 48 * kMiB;
  fs::path source;
  const std::string cid = AddFile(0, size, &source);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(Eventually([&] { return Knows(1, 0); }, 180s)) << "B never connected to A";
  {
    auto [out, rc] = Run(1, {"pin", "add", cid});
    ASSERT_EQ(rc, 0) << "B taking the file from A: " << out;
  }
  ASSERT_TRUE(Eventually([&] { return Knows(2, 0); }, 180s)) << "C never connected to A";
  {
    auto [out, rc] = Run(2, {"swarm", "connect", SwarmAddr(1)});
    ASSERT_EQ(rc, 0) << "C connecting to B: " << out;
  }
  ASSERT_TRUE(Eventually([&] { return Knows(2, 1); }, 60s)) << "C never connected to B";
  const json b0 = Stat(1);
  ASSERT_TRUE(b0.contains("BlocksSent")) << b0.dump();

  Host& c = hosts_[2];
  const fs::path got = c.dir / "fetched.bin", err = c.dir / "fetch.err";
  const auto start = std::chrono::steady_clock::now();
  pid_t cat = mesh_->Spawn(2, {program_.string(), "cat", cid}, Env(2), got, err, c.dir);
  ASSERT_GT(cat, 0);
  int rc = -1;
  // B is killed once it has sent some blocks of this fetch; a fetch that is over first (a fast
  // run) still checks the bytes.
  bool killedPartway = false;
  for (int i = 0; i < 600; ++i) {
    int st = 0;
    if (::waitpid(cat, &st, WNOHANG) == cat) {
      cat = -1;
      rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    const json b = Stat(1);
    if (b.contains("BlocksSent") && b["BlocksSent"].get<uint64_t>() - b0["BlocksSent"].get<uint64_t>() >= 30) {
      ::kill(hosts_[1].daemon, SIGKILL);
      (void)WaitForChild(hosts_[1].daemon, 60s, hosts_[1].dir / "daemon.err", hosts_[1].dir / "daemon.out");
      hosts_[1].daemon = -1;
      killedPartway = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (cat > 0) rc = WaitForChild(cat, 300s, err, got);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(rc, 0) << "C cat: " << ReadFile(err);
  StripApiLine(got);
  ASSERT_EQ(fs::file_size(got), fs::file_size(source));
  EXPECT_TRUE(SameBytes(got, source)) << "C fetched other bytes";
  std::cout << "[ note ] " << size / kMiB << " MiB from A and B, B killed " << (killedPartway ? "partway" : "never")
            << ": " << seconds << " s\n";
}

}  // namespace
