#include "ipfs/log/writer/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace ipfs::log::writer {
namespace {

using namespace std::chrono_literals;

// A destination that keeps what it gets; it can fail every write, or hold every write until it is
// released or closed (a stalled reader).
class Dest : public WriteCloser {
 public:
  enum class Mode { kKeep, kFail, kStall };
  explicit Dest(Mode mode = Mode::kKeep) : mode_(mode) {}

  Result<size_t> Write(std::string_view data) override {
    std::unique_lock l(mu_);
    if (closed_) return platform::Err("write on closed destination");
    if (mode_ == Mode::kFail) return platform::Err("broken destination");
    if (mode_ == Mode::kStall) {
      ++stalled_;
      cv_.notify_all();
      cv_.wait(l, [&] { return closed_ || released_; });
      if (closed_) return platform::Err("closed while writing");
    }
    got_.emplace_back(data);
    cv_.notify_all();
    return data.size();
  }
  Result<void> Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Waits (bounded) until `pred` holds under the lock.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, pred);
  }
  int stalled() const { return stalled_; }
  size_t got_count() const { return got_.size(); }
  bool closed() const { return closed_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;
  std::vector<std::string> got_;
  bool closed_ = false;
  bool released_ = false;
  int closes_ = 0;
  int stalled_ = 0;
};

bool PollUntil(const std::function<bool()>& pred) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(MirrorWriterTest, RecordsReachDestinationsAttachedBeforeThem) {
  MirrorWriter mw;
  EXPECT_FALSE(mw.Active());
  EXPECT_EQ(mw.Write("dropped\n"), 8u);
  auto a = std::make_shared<Dest>();
  mw.AddWriter(a);
  EXPECT_TRUE(mw.Active());
  std::string buf = "one\n";
  mw.Write(buf);
  buf = "xxxx";  // the caller may reuse its buffer at once
  auto b = std::make_shared<Dest>();
  mw.AddWriter(b);
  for (int i = 0; i < 200; ++i) mw.Write("r" + std::to_string(i));
  ASSERT_TRUE(a->WaitFor([&] { return a->got_count() == 201; }));
  ASSERT_TRUE(b->WaitFor([&] { return b->got_count() == 200; }));
  auto ga = a->Got();
  EXPECT_EQ(ga[0], "one\n");
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ga[i + 1], "r" + std::to_string(i));
    EXPECT_EQ(b->Got()[i], "r" + std::to_string(i));
  }
  mw.Close();
  EXPECT_TRUE(PollUntil([&] { return a->Closed() && b->Closed(); }));
  EXPECT_EQ(mw.Write("after close"), 11u);  // dropped, and still reported whole
}

TEST(MirrorWriterTest, FailingDestinationIsDroppedOthersGoOn) {
  MirrorWriter mw;
  auto bad = std::make_shared<Dest>(Dest::Mode::kFail);
  auto good = std::make_shared<Dest>();
  mw.AddWriter(bad);
  mw.AddWriter(good);
  for (int i = 0; i < 50; ++i) mw.Write(std::to_string(i));
  ASSERT_TRUE(good->WaitFor([&] { return good->got_count() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(good->Got()[i], std::to_string(i));
  EXPECT_TRUE(PollUntil([&] { return bad->Closed(); }));
  mw.Write("after");
  ASSERT_TRUE(good->WaitFor([&] { return good->got_count() == 51; }));
  EXPECT_TRUE(mw.Active());
}

TEST(MirrorWriterTest, ActiveTurnsFalseOnlyWithTheRecordAfterTheLastDeath) {
  MirrorWriter mw;
  auto bad = std::make_shared<Dest>(Dest::Mode::kFail);
  mw.AddWriter(bad);
  mw.Write("kills it");
  ASSERT_TRUE(PollUntil([&] { return bad->Closed(); }));
  EXPECT_TRUE(mw.Active());
  mw.Write("notices it");
  EXPECT_TRUE(PollUntil([&] { return !mw.Active(); }));
}

TEST(MirrorWriterTest, StalledDestinationIsCutOffPastTheBufferLimit) {
  const std::string big(300 * 1024, 'x');
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // records after the one that stalls the writing thread
    bool dies;
  } cases[] = {
      // On offer (not counted) + 300 KiB waiting: within the limit.
      {"within", {big.size(), big.size()}, false},
      // On offer + 600 KiB waiting: over the limit.
      {"over", {big.size(), big.size(), big.size()}, true},
      // One record larger than the limit arriving while another is on offer.
      {"large behind", {10, MaxWriterBuffer + 1}, true},
      // The same record with nothing waiting goes straight on offer.
      {"large alone", {MaxWriterBuffer + 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorWriter mw;
    auto d = std::make_shared<Dest>(Dest::Mode::kStall);
    mw.AddWriter(d);
    mw.Write("first");
    ASSERT_TRUE(d->WaitFor([&] { return d->stalled() == 1; }));
    for (size_t n : c.sizes) mw.Write(std::string(n, 'y'));
    if (c.dies) {
      EXPECT_TRUE(d->WaitFor([&] { return d->closed(); }));
    } else {
      // Another destination attached and fed proves the distribution went past these records.
      auto probe = std::make_shared<Dest>();
      mw.AddWriter(probe);
      mw.Write("probe");
      ASSERT_TRUE(probe->WaitFor([&] { return probe->got_count() == 1; }));
      EXPECT_FALSE(d->Closed());
    }
  }
}

TEST(MirrorWriterTest, SlowDestinationDoesNotHoldUpOthers) {
  MirrorWriter mw;
  auto slow = std::make_shared<Dest>(Dest::Mode::kStall);
  auto fast = std::make_shared<Dest>();
  mw.AddWriter(slow);
  mw.AddWriter(fast);
  for (int i = 0; i < 1000; ++i) mw.Write(std::string(100, 'a'));
  EXPECT_TRUE(fast->WaitFor([&] { return fast->got_count() == 1000; }));
  mw.Close();  // closes the stalled one too, which lets its writing thread go
}

}  // namespace
}  // namespace ipfs::log::writer
