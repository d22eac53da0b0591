// LevelDB stores on one folder, opened round after round by a child process that either ends
// with them open (as a crash would: the next open recovers the log into a table) or closes them
// right after writes that filled the write buffer several times. LevelDB writes its buffer out
// and merges tables on a background thread of its own: the open that recovers the log of the
// run before it and the close that destroys the database both meet that thread's work, which
// must be ordered with theirs. Every write a child made must be there at the end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/bytes.h"
#include "platform/kv/level_db.h"
#include "platform/testing/temp_dir.h"

namespace {

constexpr int kRounds = 12;
constexpr int kKeysPerRound = 400;
constexpr size_t kValueBytes = 600;
const char* const kStores[] = {"state", "blockstore"};

std::string Key(int round, int k) { return "round" + std::to_string(round) + "/key" + std::to_string(k); }
std::string Value(int round, int k) { return std::string(kValueBytes, char('a' + (round * 7 + k) % 26)); }

platform::kv::LevelDBOptions SmallBuffer() {
  platform::kv::LevelDBOptions o;
  o.write_buffer_bytes = 64 << 10;  // the smallest the library takes: a few flushes per round
  return o;
}

// Opens both stores, writes the round's keys into each, then ends with them open or closes
// them first. The exit code says which step failed.
[[noreturn]] void RunChild(const std::string& dir, int round, bool close) {
  std::shared_ptr<platform::kv::LevelDB> dbs[2];
  for (int i = 0; i < 2; ++i) {
    auto db = platform::kv::NewGoLevelDB(kStores[i], dir, SmallBuffer());
    if (!db) _exit(2);
    dbs[i] = *db;
  }
  for (int k = 0; k < kKeysPerRound; ++k) {
    const std::string key = Key(round, k), value = Value(round, k);
    for (auto& db : dbs) {
      if (!db->Set(platform::AsBytes(key), platform::AsBytes(value))) _exit(3);
    }
  }
  if (close) {
    for (auto& db : dbs) {
      if (!db->Close()) _exit(4);
    }
    dbs[0].reset();
    dbs[1].reset();
  }
  _exit(0);
}

TEST(KvCrashReopen, StoresReopenedAfterCrashesAndClosedWhileFlushingKeepEveryWrite) {
  platform::testing::TempDir tmp;
  const std::string dir = tmp.path.string();
  // No store is opened here before the last child has ended: a forked child would inherit
  // the library's record of a background thread that it does not have.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool close = round % 3 == 2;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunChild(dir, round, close);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << (close ? "closing" : "crashing") << " child failed";
  }
  for (const char* name : kStores) {
    SCOPED_TRACE(name);
    auto db = platform::kv::NewGoLevelDB(name, dir, SmallBuffer());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < kKeysPerRound; ++k) {
        auto got = (*db)->Get(platform::AsBytes(Key(round, k)));
        ASSERT_TRUE(got.has_value() && got->has_value()) << Key(round, k);
        ASSERT_EQ(platform::ToString(**got), Value(round, k)) << Key(round, k);
      }
    }
  }
}

}  // namespace
