// A process killed while writing blocks must leave no torn block. A child process writes blocks
// of random content and size into the flat-file block store (synced writes, as the node
// configures it) and reports each one through a pipe; the parent kills it with SIGKILL after a
// random number of blocks, while it is in the middle of further writes, and then reads every
// block back: each must hash to its CID. Twenty rounds on the same folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platform/blockstore/blockstore.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/mount.h"
#include "platform/ipld/raw.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

std::shared_ptr<blockstore::Blockstore> Open(const std::string& dir) {
  auto flat = datastore::FlatfsDatastore::CreateOrOpen(dir, datastore::ShardFunc{}, true);
  if (!flat) return nullptr;
  auto mount = std::make_shared<datastore::MountDatastore>(
      std::vector<datastore::Mount>{{datastore::Key("/blocks"), *flat}});
  return blockstore::NewBlockstore(mount);
}

[[noreturn]] void RunChild(const std::string& dir, int out, uint32_t seed) {
  auto bs = Open(dir);
  if (!bs) _exit(2);
  std::mt19937 rng(seed);
  for (;;) {
    Bytes data(1 + rng() % (256 << 10));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    if (!bs->Put(ipld::RawNode(std::move(data)).AsBlock())) _exit(3);
    char one = 1;
    if (::write(out, &one, 1) != 1) _exit(4);
  }
}

TEST(BlockstoreCrash, KilledWriterLeavesNoTornBlock) {
  auto dir = (fs::temp_directory_path() / ("blockstore_crash_" + std::to_string(::getpid())))
                 .string();
  fs::remove_all(dir);
  std::mt19937 rng(std::random_device{}());
  size_t total = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    uint32_t seed = static_cast<uint32_t>(rng());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunChild(dir, fds[1], seed);
    }
    ::close(fds[1]);
    // Let the child finish a random number of blocks; it is writing the next one when killed.
    int wanted = 1 + static_cast<int>(rng() % 8);
    for (int got = 0; got < wanted;) {
      char buf[8];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the writer stopped early";
      got += static_cast<int>(n);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto bs = Open(dir);
    ASSERT_NE(bs, nullptr);
    size_t count = 0;
    auto r = bs->AllKeys([&](const cid::Cid& c) {
      auto b = bs->Get(c);
      EXPECT_TRUE(b.has_value());
      if (b) {
        EXPECT_TRUE(ipld::Matches(b->RawData(), c)) << "torn block " << c.String();
      }
      ++count;
      return true;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(count, total + static_cast<size_t>(wanted));
    total = count;
  }
  fs::remove_all(dir);
}

}  // namespace
