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

}  // namespace
