#include "platform/datastore/retry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/datastore/flatfs.h"
#include "platform/testing/temp_dir.h"

namespace platform::datastore {
namespace {

// A store whose every operation fails with `failures` errors (temporary or not) before it
// answers, counting the attempts.
class FlakyStore final : public Datastore {
 public:
  int failures = 0;
  bool temporary = true;
  std::atomic<int> attempts{0};

  Result<void> Attempt() {
    ++attempts;
    if (failures > 0) {
      --failures;
      return std::unexpected(temporary ? PathError("open", "/x/" + std::to_string(attempts), EMFILE)
                                       : PathError("open", "/x", EACCES));
    }
    return {};
  }
  Result<Bytes> Get(const Key&) override {
    if (auto r = Attempt(); !r) return std::unexpected(r.error());
    return ToBytes("v");
  }
  Result<bool> Has(const Key&) override {
    if (auto r = Attempt(); !r) return std::unexpected(r.error());
    return true;
  }
  Result<int64_t> GetSize(const Key&) override {
    if (auto r = Attempt(); !r) return std::unexpected(r.error());
    return 1;
  }
  Result<SharedBytes> GetSharedCached(const Key&) override {
    if (auto r = Attempt(); !r) return std::unexpected(r.error());
    return SharedBytes(ToBytes("v"));
  }
  Result<void> Check() override { return Attempt(); }
  Result<std::unique_ptr<Results>> Query(const datastore::Query&) override {
    if (auto r = Attempt(); !r) return std::unexpected(r.error());
    return Err("unused");
  }
  Result<void> Put(const Key&, ByteView) override { return Attempt(); }
  Result<void> Delete(const Key&) override { return Attempt(); }
  Result<void> Sync(const Key&) override { return Attempt(); }
  Result<void> Close() override { return Attempt(); }
  Result<std::unique_ptr<datastore::Batch>> Batch() override {
    if (auto r = Attempt(); !r) return std::unexpected(r.error());
    return Err("unused");
  }
  Result<uint64_t> DiskUsage() override {
    if (auto r = Attempt(); !r) return std::unexpected(r.error());
    return uint64_t{1};
  }
};

using Op = std::function<Result<void>(Datastore&)>;
template <class F>
Op Void(F f) {
  return [f](Datastore& d) -> Result<void> {
    auto r = f(d);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

TEST(RetryDatastore, RetriesTemporaryErrorsOfTheRetriedOperationsOnly) {
  const Key k("/k");
  struct Case {
    const char* name;
    Op op;
    bool retried;
  };
  const Case cases[] = {
      {"get", Void([&](Datastore& d) { return d.Get(k); }), true},
      {"getshared", Void([&](Datastore& d) { return d.GetShared(k); }), true},
      {"getcached", Void([&](Datastore& d) { return d.GetSharedCached(k); }), false},
      {"put", [&](Datastore& d) { return d.Put(k, AsBytes("v")); }, true},
      {"has", Void([&](Datastore& d) { return d.Has(k); }), true},
      {"getsize", Void([&](Datastore& d) { return d.GetSize(k); }), true},
      {"sync", [&](Datastore& d) { return d.Sync(k); }, true},
      {"du", Void([&](Datastore& d) { return d.DiskUsage(); }), true},
      {"delete", [&](Datastore& d) { return d.Delete(k); }, false},
      {"query", Void([&](Datastore& d) { return d.Query(datastore::Query{}); }), false},
      {"batch", Void([&](Datastore& d) { return d.Batch(); }), false},
      {"close", [&](Datastore& d) { return d.Close(); }, false},
      {"check", [&](Datastore& d) { return d.Check(); }, false},
  };
  RetryOptions opts;
  opts.Delay = std::chrono::milliseconds(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Six temporary failures: the sixth retry succeeds.
    auto flaky = std::make_shared<FlakyStore>();
    RetryDatastore ds(flaky, opts);
    flaky->failures = 6;
    auto start = std::chrono::steady_clock::now();
    auto r = c.op(ds);
    if (c.retried) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(flaky->attempts.load(), 7);
      // Retry n waits n × delay: 21 delays in all, at least.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 21 * opts.Delay);
    } else {
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(flaky->attempts.load(), 1);
      continue;
    }
    // Seven: out of retries, the last error kept inside.
    flaky->attempts = 0;
    flaky->failures = 7;
    r = c.op(ds);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(flaky->attempts.load(), 7);
    EXPECT_EQ(r.error().Text(),
              "ran out of retries trying to get past temporary error: open /x/7: Too many open "
              "files");
    EXPECT_TRUE(IsTooManyFDError(r.error()));
    // A lasting error ends at once.
    flaky->attempts = 0;
    flaky->failures = 1;
    flaky->temporary = false;
    r = c.op(ds);
    EXPECT_EQ(r.error().Text(), "open /x: Permission denied");
    EXPECT_EQ(flaky->attempts.load(), 1);
  }
  EXPECT_FALSE(IsTooManyFDError(Error("open /x: Too many open files")));  // not a path error
  EXPECT_FALSE(IsTooManyFDError(PathError("open", "/x", ENFILE)));
}

// Fills the descriptor table of this process until open fails with EMFILE; returns the
// descriptors taken.
std::vector<int> ExhaustDescriptors() {
  std::vector<int> taken;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  return taken;
}

// A real EMFILE from the flat-file store, in a child process with a low descriptor limit: the
// retrying store gets past it when descriptors come free during its retries, and reports it
// when none do.
TEST(RetryDatastore, GetsPastARealShortageOfDescriptors) {
  testing::TempDir dir("retry-emfile");
  auto flat = FlatfsDatastore::CreateOrOpen(dir.File("blocks"), ShardFunc{}, false).value();
  ASSERT_TRUE(flat->Put(Key("/BLOCK"), AsBytes("content")).has_value());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
    RetryDatastore ds(flat, RetryOptions{});
    // Every path the shortage below takes is taken once while descriptors are plenty: under the
    // undefined-behaviour sanitizer, the first check of each pair of an object's class and the
    // type it is used as probes the object's memory through a pipe, which an exhausted table
    // would deny (a false report, not the store's); a pair once checked is remembered. So the
    // flat-file store's read and its failed open, and the retry loop run to its end with the
    // last error wrapped, over a store whose temporary errors need no descriptor.
    if (!ds.Get(Key("/BLOCK"))) _exit(18);
    {
      auto missing = ds.Get(Key("/MISSING"));
      if (missing || IsTooManyFDError(missing.error())) _exit(19);
    }
    {
      auto flaky = std::make_shared<FlakyStore>();
      flaky->failures = 7;
      RetryOptions quick;
      quick.Delay = std::chrono::milliseconds(1);
      auto r = RetryDatastore(flaky, quick).Get(Key("/BLOCK"));
      if (r || !IsTooManyFDError(r.error())) _exit(20);
    }
    // The thread that frees descriptors is started while some are left (starting a thread, and
    // the sanitizers' own checks, may need one).
    std::atomic<bool> armed{false};
    std::atomic<bool> failedOnce{false};
    std::vector<int> taken;
    std::thread freer([&] {
      while (!(armed && failedOnce)) std::this_thread::yield();
      for (int fd : taken) ::close(fd);
    });
    // No descriptor ever comes free: out of retries, the EMFILE path error inside.
    taken = ExhaustDescriptors();
    auto r = ds.Get(Key("/BLOCK"));
    if (taken.empty()) _exit(17);
    if (r) _exit(11);
    if (!IsTooManyFDError(r.error())) _exit(12);
    if (!r.error().Text().starts_with("ran out of retries trying to get past temporary error: open ")) _exit(13);
    if (r.error().Text().find("Too many open files") == std::string::npos) _exit(14);
    // Descriptors come free after the first attempt failed: a retry reads the block.
    RetryOptions opts;
    opts.TempErrFunc = [&](const Error& e) {
      failedOnce = true;
      return IsTooManyFDError(e);
    };
    RetryDatastore watched(flat, opts);
    armed = true;
    auto v = watched.Get(Key("/BLOCK"));
    freer.join();
    if (!v || AsStringView(*v) != "content") _exit(15);
    if (!failedOnce) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes of the child";
}

}  // namespace
}  // namespace platform::datastore
