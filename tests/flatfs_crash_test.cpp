// Processes killed while the flat-file store creates its folder or writes blocks. The child
// opens the store (synced writes, as the node configures it) and writes blocks without end; the
// parent kills it with SIGKILL and opens the same folder again. The next open must succeed
// whatever moment the kill hit (the first creation included), and must leave no temporary file
// behind, so the bytes on disk are exactly the blocks the store reports.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/datastore/flatfs.h"
#include "platform/datastore/query.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace platform;
using namespace platform::datastore;
namespace fs = std::filesystem;

[[noreturn]] void RunWriter(const std::string& dir, int ready, uint32_t seed) {
  auto ds = FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true);
  if (!ds) _exit(2);
  std::mt19937 rng(seed);
  for (uint64_t i = 0;; ++i) {
    Bytes data(1 + rng() % (512 << 10));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::string name = "B" + std::to_string(seed) + "X" + std::to_string(i);
    if (!(*ds)->Put(Key("/" + name), data)) _exit(3);
    char one = 1;
    if (ready >= 0 && ::write(ready, &one, 1) != 1) _exit(4);
  }
}

pid_t StartWriter(const std::string& dir, int ready, uint32_t seed) {
  pid_t pid = ::fork();
  if (pid == 0) RunWriter(dir, ready, seed);
  return pid;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void SleepMicros(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The bytes of every regular file under `dir` except the store's own two text files.
uint64_t BytesOnDisk(const std::string& dir) {
  uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (e.is_regular_file() && n != "SHARDING" && n != "_README") total += e.file_size();
  }
  return total;
}

TEST(FlatfsCrash, KillDuringFirstCreationLeavesAnOpenableFolder) {
  platform::testing::TempDir tmp("flatfs-create");
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::string dir = tmp.File("r" + std::to_string(round));
    pid_t pid = StartWriter(dir, -1, static_cast<uint32_t>(rng()));
    ASSERT_GE(pid, 0);
    // Anywhere within the first 4 ms: before, inside or after the creation of the folder.
    SleepMicros(static_cast<long>(rng() % 4000));
    KillAndReap(pid);
    auto ds = FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true);
    ASSERT_TRUE(ds.has_value()) << ds.error().Text();
    EXPECT_TRUE(fs::exists(dir + "/SHARDING"));
    EXPECT_FALSE(fs::exists(dir + "/.SHARDING.tmp"));
    EXPECT_EQ((*ds)->DiskUsage().value(), BytesOnDisk(dir));
    ASSERT_TRUE((*ds)->Put(Key("/AFTER"), AsBytes("x")).has_value());
    fs::remove_all(dir);
  }
}

TEST(FlatfsCrash, KilledPutsLeaveNoTemporaryFiles) {
  platform::testing::TempDir tmp("flatfs-temps");
  std::string dir = tmp.File("blocks");
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = StartWriter(dir, fds[1], static_cast<uint32_t>(rng()));
    ASSERT_GE(pid, 0);
    ::close(fds[1]);
    // A few blocks done, then the kill hits the next put at a random moment.
    int wanted = 1 + static_cast<int>(rng() % 4);
    for (int got = 0; got < wanted;) {
      char buf[8];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the writer stopped early";
      got += static_cast<int>(n);
    }
    SleepMicros(static_cast<long>(rng() % 3000));
    KillAndReap(pid);
    ::close(fds[0]);

    auto ds = FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true);
    ASSERT_TRUE(ds.has_value()) << ds.error().Text();
    EXPECT_TRUE(fs::is_empty(dir + "/.temp"));
    // Every byte on disk belongs to a block the store knows of: nothing leaks across crashes.
    EXPECT_EQ((*ds)->DiskUsage().value(), BytesOnDisk(dir));
  }
}

// The bytes of block `j` of batch `batch` of a writer seeded with `seed`: the parent recomputes
// them to tell a whole block from a torn one.
Bytes BatchBlock(uint32_t seed, uint64_t batch, int j) {
  std::mt19937 rng(seed ^ static_cast<uint32_t>(batch * 1000003u) ^ static_cast<uint32_t>(j * 7919u));
  Bytes data(1 + rng() % (300 << 10));
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

std::string BatchBlockName(uint32_t seed, uint64_t batch, int j) {
  return "B" + std::to_string(seed) + "X" + std::to_string(batch) + "Y" + std::to_string(j);
}

constexpr int kBatchBlocks = 24;

// Commits batches of kBatchBlocks blocks without end and reports each committed batch's number.
[[noreturn]] void RunBatchWriter(const std::string& dir, int ready, uint32_t seed) {
  auto ds = FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true);
  if (!ds) _exit(2);
  for (uint64_t batch = 0;; ++batch) {
    auto b = (*ds)->Batch();
    if (!b) _exit(3);
    for (int j = 0; j < kBatchBlocks; ++j) {
      if (!(*b)->Put(Key("/" + BatchBlockName(seed, batch, j)), BatchBlock(seed, batch, j))) _exit(3);
    }
    if (!(*b)->Commit()) _exit(3);
    if (::write(ready, &batch, sizeof batch) != sizeof batch) _exit(4);
  }
}

// Killed at any moment of a synced batch, the store shows each block whole or not at all, and
// every block of every batch whose commit returned.
TEST(FlatfsCrash, KilledBatchesLeaveWholeBlocksAndCommittedBatchesComplete) {
  platform::testing::TempDir tmp("flatfs-batches");
  std::string dir = tmp.File("blocks");
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const uint32_t seed = static_cast<uint32_t>(rng());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunBatchWriter(dir, fds[1], seed);
    ::close(fds[1]);
    // A batch or two committed, then the kill lands anywhere in a later one.
    int64_t committed = -1;
    for (int wanted = 1 + static_cast<int>(rng() % 2); committed + 1 < wanted;) {
      uint64_t n;
      ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "the writer stopped early";
      committed = static_cast<int64_t>(n);
    }
    SleepMicros(static_cast<long>(rng() % 20000));
    KillAndReap(pid);
    for (uint64_t n; ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) {
      committed = static_cast<int64_t>(n);  // reported before the kill landed
    }
    ::close(fds[0]);

    auto ds = FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true);
    ASSERT_TRUE(ds.has_value()) << ds.error().Text();
    EXPECT_TRUE(fs::is_empty(dir + "/.temp"));
    EXPECT_EQ((*ds)->DiskUsage().value(), BytesOnDisk(dir));
    // Every block this writer left is whole.
    const std::string mine = "/B" + std::to_string(seed) + "X";
    Query q;
    auto all = (*ds)->Query(q).value()->Rest().value();
    int seen = 0;
    for (const Entry& e : all) {
      if (!e.Key.starts_with(mine)) continue;
      ++seen;
      size_t y = e.Key.find('Y');
      uint64_t batch = std::stoull(e.Key.substr(mine.size(), y - mine.size()));
      int j = std::stoi(e.Key.substr(y + 1));
      ASSERT_EQ(e.Value, BatchBlock(seed, batch, j)) << e.Key << " is torn";
    }
    // Every block of every committed batch is there.
    for (int64_t batch = 0; batch <= committed; ++batch) {
      for (int j = 0; j < kBatchBlocks; ++j) {
        ASSERT_TRUE((*ds)->Has(Key("/" + BatchBlockName(seed, batch, j))).value()) << batch << "/" << j;
      }
    }
    EXPECT_GE(seen, (committed + 1) * kBatchBlocks);
  }
}

// A temporary file of a process that still runs is left alone: it may be a put in progress.
TEST(FlatfsCrash, TemporaryFilesOfLiveProcessesStay) {
  platform::testing::TempDir tmp("flatfs-live");
  std::string dir = tmp.File("blocks");
  ASSERT_TRUE(FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true).has_value());
  std::string live = dir + "/.temp/" + std::to_string(::getpid()) + "-7";
  std::ofstream(live) << "in progress";
  // A pid above the kernel's limit can name no running process.
  std::string dead = dir + "/.temp/" + std::to_string(1 << 23) + "-1";
  std::ofstream(dead) << "left by a crash";
  std::string odd = dir + "/.temp/not-a-pid";
  std::ofstream(odd) << "x";
  ASSERT_TRUE(FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true).has_value());
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(odd));
}

// A writer killed while a synced batch held its temporary files, whose pid is later handed to
// the process that opens the store (as a restarted container's daemon gets the same pid every
// time): the files it left are still a dead writer's and are removed, and the new process's own
// writes do not collide with them.
TEST(FlatfsCrash, TemporaryFilesOfADeadWriterWhosePidIsNowOursAreRemoved) {
  platform::testing::TempDir tmp("flatfs-pid-reuse");
  std::string dir = tmp.File("blocks");
  ASSERT_TRUE(FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true).has_value());
  // Start times count in clock ticks of 10 ms: the writer must not start within the tick this
  // process started in, or it would pass for this very process.
  SleepMicros(50000);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto ds = FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true);
    if (!ds) _exit(2);
    auto b = (*ds)->Batch();
    if (!b) _exit(3);
    for (int i = 0; i < 3; ++i) {
      if (!(*b)->Put(Key("/HELD" + std::to_string(i)), AsBytes("held until the commit"))) _exit(3);
    }
    char one = 1;
    if (::write(fds[1], &one, 1) != 1) _exit(4);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char got = 0;
  ASSERT_EQ(::read(fds[0], &got, 1), 1) << "the writer stopped early";
  ::close(fds[0]);
  KillAndReap(pid);

  // The dead writer's files, renamed as if its pid had been ours.
  const std::string dead = std::to_string(pid) + "-";
  const std::string mine = std::to_string(::getpid()) + "-";
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir + "/.temp")) {
    std::string n = e.path().filename().string();
    ASSERT_TRUE(n.starts_with(dead)) << n;
    std::string renamed = mine + n.substr(dead.size());
    fs::rename(e.path(), dir + "/.temp/" + renamed);
    left.push_back(renamed);
  }
  ASSERT_EQ(left.size(), 3u);

  auto ds = FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true);
  ASSERT_TRUE(ds.has_value()) << ds.error().Text();
  EXPECT_TRUE(fs::is_empty(dir + "/.temp"));
  EXPECT_EQ((*ds)->DiskUsage().value(), BytesOnDisk(dir));
  auto b = (*ds)->Batch().value();
  for (int i = 0; i < 3; ++i) {
    auto r = b->Put(Key("/HELD" + std::to_string(i)), AsBytes("written by the new process"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Another open meanwhile leaves this live process's files alone.
  ASSERT_TRUE(FlatfsDatastore::CreateOrOpen(dir, ShardFunc{}, true).has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/.temp"), fs::directory_iterator()), 3);
  ASSERT_TRUE(b->Commit().has_value());
  EXPECT_EQ((*ds)->Get(Key("/HELD2")).value(), ToBytes("written by the new process"));
}

}  // namespace
