// A process killed at any point of a commit must restart at the last committed version with the
// same application hash. A child process commits block after block into a real LevelDB folder
// and is killed at a random moment; the parent then reopens the folder and checks the loaded
// version against a replay of the same blocks in memory, and that no commit that returned was
// lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <random>
#include <thread>

#include "framework/iavl/tree.h"
#include "framework/store/rootmulti/store.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"

namespace {

using framework::store::rootmulti::Store;
namespace types = framework::store::types;

struct Keys {
  std::shared_ptr<types::KVStoreKey> main = types::NewKVStoreKey("main");
  std::shared_ptr<types::KVStoreKey> bank = types::NewKVStoreKey("bank");
};

std::unique_ptr<Store> Mount(std::shared_ptr<platform::kv::DB> db, const Keys& k) {
  auto st = std::make_unique<Store>(std::move(db));
  st->MountStoreWithDB(k.main, types::StoreType::IAVL, nullptr);
  st->MountStoreWithDB(k.bank, types::StoreType::IAVL, nullptr);
  return st;
}

// The changes of block `v`: a function of `v` only, so a replay gives the same state.
void ApplyBlock(Store& st, const Keys& k, int64_t v) {
  std::mt19937 rng(static_cast<uint32_t>(v));
  auto cache = st.CacheMultiStore();
  for (int i = 0; i < 400; ++i) {
    auto& key = (i % 3 == 0) ? *k.bank : *k.main;
    std::string name = "k" + std::to_string(rng() % 5000);
    if (rng() % 4 == 0) {
      cache->GetKVStore(key)->Delete(platform::AsBytes(name));
    } else {
      cache->GetKVStore(key)->Set(platform::AsBytes(name), platform::ToBytes(std::to_string(v)));
    }
  }
  cache->Write();
}

// Opens `dir` and commits block after block, reporting on `fd` the version of each commit once
// it returned.
[[noreturn]] void RunChild(const std::string& dir, int fd) {
  Keys k;
  auto db = platform::kv::LevelDB::Open(dir);
  if (!db) _exit(2);
  auto st = Mount(*db, k);
  if (!st->LoadLatestVersion()) _exit(3);
  for (;;) {
    ApplyBlock(*st, k, st->LastCommitID().Version + 1);
    int64_t v = st->Commit().Version;
    if (write(fd, &v, sizeof v) != sizeof v) _exit(4);
  }
}

// A child process that reports a number on a pipe after each commit. The parent lets it make a
// few commits and then kills it at a random moment of the next ones: it waits on the reports,
// never on a fixed time, so a slow machine only makes the test slower.
struct Child {
  pid_t pid = -1;
  int reports = -1;  // the pipe's read end

  template <class Body>
  static Child Start(Body body) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      close(fds[0]);
      body(fds[1]);
    }
    close(fds[1]);
    return Child{pid, fds[0]};
  }
  // Reads reports until `want` came or the child ended; the last one read goes to `last`.
  void Read(uint32_t want, int64_t& last) const {
    int64_t n = 0;
    for (uint32_t seen = 0; seen < want && read(reports, &n, sizeof n) == sizeof n; ++seen) last = n;
  }
};

// The folder as the parent reopened it after a kill.
struct Reopened {
  Keys k;
  std::shared_ptr<platform::kv::LevelDB> db;
  std::unique_ptr<Store> st;
};

// Runs `body` in a child, lets it make a few commits, kills it at a random moment of the next
// ones (it must not have ended on its own), reads its reports into `reported` and reopens `dir`
// at its latest committed version.
template <class Body>
void CrashAndReopen(Body body, std::mt19937& rng, int64_t& reported, const std::filesystem::path& dir, Reopened& out) {
  Child child = Child::Start(body);
  child.Read(1 + rng() % 8, reported);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10'000));
  ASSERT_EQ(kill(child.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own with " << status;
  child.Read(UINT32_MAX, reported);
  close(child.reports);
  auto opened = platform::kv::LevelDB::Open(dir.string());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  out.db = *opened;
  out.st = Mount(out.db, out.k);
  auto loaded = out.st->LoadLatestVersion();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
}

TEST(StoreCrash, KilledMidCommitRestartsAtLastCommittedVersion) {
  auto dir = std::filesystem::temp_directory_path() / ("store_crash_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  // Replay in memory, extended as far as the child gets.
  Keys rk;
  auto replay = Mount(platform::kv::NewMemDB(), rk);
  ASSERT_TRUE(replay->LoadLatestVersion().has_value());
  std::map<int64_t, types::CommitID> expected = {{0, types::CommitID{}}};
  auto expect_at = [&](int64_t v) {
    while (expected.rbegin()->first < v) {
      int64_t next = expected.rbegin()->first + 1;
      ApplyBlock(*replay, rk, next);
      expected[next] = replay->Commit();
    }
    return expected[v];
  };

  std::mt19937 rng(42);
  int64_t last = 0, reported = 0;
  for (int round = 0; round < 12; ++round) {
    Reopened r;
    ASSERT_NO_FATAL_FAILURE(CrashAndReopen([&](int fd) { RunChild(dir.string(), fd); }, rng, reported, dir, r));
    auto& [k, db, st] = r;
    types::CommitID got = st->LastCommitID();
    EXPECT_GE(got.Version, last);
    EXPECT_GE(got.Version, reported) << "a commit that returned is lost, round " << round;
    EXPECT_EQ(got, expect_at(got.Version)) << "round " << round;
    // The state itself matches, not only the hash.
    // A child killed before its first commit leaves nothing: version 0 has no stored state.
    auto a = st->GetKVStore(*k.main)->Iterator({}, {});
    if (got.Version == 0) {
      EXPECT_FALSE(a->Valid()) << "round " << round;
    } else {
      auto at = replay->CacheMultiStoreWithVersion(got.Version);
      ASSERT_TRUE(at.has_value()) << at.error().Text();
      auto b = (*at)->GetKVStore(*rk.main)->Iterator({}, {});
      for (; a->Valid() && b->Valid(); a->Next(), b->Next()) {
        ASSERT_EQ(platform::Compare(a->Key(), b->Key()), 0);
        ASSERT_EQ(platform::Compare(a->Value(), b->Value()), 0);
      }
      EXPECT_EQ(a->Valid(), b->Valid());
    }
    last = got.Version;
    (void)db->Close();
  }
  EXPECT_GT(last, 0);
  std::filesystem::remove_all(dir);
}

// A history with returns to older versions: every fifth step loads the version three below the
// last commit, every other step commits block `step`. The state records the step of its commit,
// so a restarted child carries on from whatever is durable and the history is a function of the
// step numbers alone.
constexpr int64_t kReturnEvery = 5;
constexpr int64_t kReturnBy = 3;

int64_t StepOf(Store& st, const Keys& k) {
  auto v = st.GetKVStore(*k.main)->Get(platform::AsBytes("step"));
  return v ? std::stoll(platform::ToString(*v)) : 0;
}

// Runs step `i`; answers the commit it made, or none for a return.
std::optional<types::CommitID> RunStep(Store& st, const Keys& k, int64_t i) {
  if (i % kReturnEvery == 0) {
    auto r = st.LoadVersion(std::max<int64_t>(0, st.LastCommitID().Version - kReturnBy));
    if (!r) throw std::runtime_error(r.error().Text());
    return std::nullopt;
  }
  ApplyBlock(st, k, i);
  st.GetKVStore(*k.main)->Set(platform::AsBytes("step"), platform::ToBytes(std::to_string(i)));
  return st.Commit();
}

// Reports each committed step on `fd` once its commit returned.
[[noreturn]] void RunReturningChild(const std::string& dir, int fd) {
  Keys k;
  auto db = platform::kv::LevelDB::Open(dir);
  if (!db) _exit(2);
  auto st = Mount(*db, k);
  if (!st->LoadLatestVersion()) _exit(3);
  for (int64_t i = StepOf(*st, k) + 1;; ++i) {
    if (RunStep(*st, k, i) && write(fd, &i, sizeof i) != sizeof i) _exit(4);
  }
}

TEST(StoreCrash, ReturnToAnOlderVersionStaysDoneAfterAKill) {
  auto dir = std::filesystem::temp_directory_path() / ("store_return_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  Keys rk;
  auto replay = Mount(platform::kv::NewMemDB(), rk);
  ASSERT_TRUE(replay->LoadLatestVersion().has_value());
  std::map<int64_t, types::CommitID> expected = {{0, types::CommitID{}}};  // by step
  int64_t replayed = 0;
  auto expect_at = [&](int64_t step) {
    for (; replayed < step; ++replayed) {
      if (auto c = RunStep(*replay, rk, replayed + 1)) expected[replayed + 1] = *c;
    }
    return expected.at(step);
  };

  std::mt19937 rng(7);
  int64_t reported = 0;
  for (int round = 0; round < 12; ++round) {
    Reopened r;
    ASSERT_NO_FATAL_FAILURE(CrashAndReopen([&](int fd) { RunReturningChild(dir.string(), fd); }, rng, reported, dir, r));
    auto& [k, db, st] = r;
    // Every commit that returned is still there, whatever was forgotten before it.
    int64_t step = StepOf(*st, k);
    EXPECT_GE(step, reported) << "round " << round;
    types::CommitID got = st->LastCommitID();
    EXPECT_EQ(got, expect_at(step)) << "round " << round << " step " << step;
    // Nothing of a forgotten version is left to come back: each store's own latest version is
    // the committed one, and no commit record lies above it.
    for (const auto& key : {k.main, k.bank}) {
      framework::iavl::MutableTree tree(db, platform::ToBytes("s/k:" + key->Name() + "/"));
      auto latest = tree.Load();
      ASSERT_TRUE(latest.has_value()) << latest.error().Text();
      EXPECT_EQ(*latest, got.Version) << "round " << round << " store " << key->Name();
    }
    for (int64_t v = got.Version + 1; v <= got.Version + kReturnBy; ++v) {
      EXPECT_FALSE(*db->Has(platform::ToBytes("s/" + std::to_string(v)))) << "round " << round << " version " << v;
    }
    (void)db->Close();
  }
  EXPECT_GT(reported, kReturnEvery);
  std::filesystem::remove_all(dir);
}

}  // namespace
