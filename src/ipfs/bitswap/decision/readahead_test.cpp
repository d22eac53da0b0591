// The engine's read-ahead over a real LevelDB blockstore, with a count of reads and a gate
// that holds reads back: the byte budget, taking, dropping, waiting for room and failed reads.
#include "ipfs/bitswap/decision/readahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/concurrency/mutex.h"
#include "platform/datastore/leveldb.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::bitswap::decision {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using platform::cid::Cid;
using platform::ipld::Block;
namespace bstore = platform::blockstore;
namespace cc = platform::concurrency;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The real store; reads of `broken` fail, and while `gate` is shut every read waits for it.
class Gated final : public bstore::Blockstore {
 public:
  explicit Gated(std::shared_ptr<bstore::Blockstore> inner) : inner_(std::move(inner)) {}
  Cid broken;
  std::atomic<int> reads{0};

  void Shut() {
    cc::ScopedLock l(mu_);
    shut_ = true;
  }
  void Open() {
    cc::ScopedLock l(mu_);
    shut_ = false;
    cv_.NotifyAll();
  }

  Result<void> DeleteBlock(const Cid& c) override { return inner_->DeleteBlock(c); }
  Result<bool> Has(const Cid& c) override { return inner_->Has(c); }
  Result<Block> Get(const Cid& c) override {
    {
      cc::ScopedLock l(mu_);
      cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return !shut_; });
    }
    ++reads;
    {
      cc::ScopedLock l(mu_);
      order_.push_back(c);
    }
    if (c == broken) return platform::Err("disk on fire");
    return inner_->Get(c);
  }
  // The keys read, in the order their reads began.
  std::vector<Cid> Order() {
    cc::ScopedLock l(mu_);
    return order_;
  }
  Result<int64_t> GetSize(const Cid& c) override { return inner_->GetSize(c); }
  Result<void> Put(const Block& b) override { return inner_->Put(b); }
  Result<void> PutMany(const std::vector<Block>& bs) override { return inner_->PutMany(bs); }
  Result<void> AllKeys(const std::function<bool(const Cid&)>& fn) override { return inner_->AllKeys(fn); }
  void HashOnRead(bool on) override { inner_->HashOnRead(on); }

 private:
  std::shared_ptr<bstore::Blockstore> inner_;
  cc::Mutex mu_;
  cc::CondVar cv_;
  bool shut_ GUARDED_BY(mu_) = false;
  std::vector<Cid> order_ GUARDED_BY(mu_);
};

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ds = platform::datastore::LevelDatastore::Open(dir_.File("blocks"), platform::datastore::Compression::kNone);
    ASSERT_TRUE(ds.has_value());
    ds_ = *ds;
    store_ = std::make_shared<Gated>(bstore::NewBlockstore(ds_));
    // Ten blocks of 100 bytes each.
    for (int i = 0; i < 10; ++i) blocks_.emplace_back(platform::ToBytes(std::string(99, 'a' + i) + "!"));
    ASSERT_TRUE(store_->PutMany(blocks_).has_value());
  }
  void TearDown() override { (void)ds_->Close(); }

  // The blocks `idx` (100 bytes each), all wanted at `priority`.
  std::vector<ReadAhead::Want> Sized(std::initializer_list<int> idx, int64_t priority = 0) {
    std::vector<ReadAhead::Want> out;
    for (int i : idx) out.push_back(ReadAhead::Want{blocks_[i].Cid(), 100, priority});
    return out;
  }
  platform::testing::TempDir dir_{"bitswap-readahead"};
  std::shared_ptr<platform::datastore::LevelDatastore> ds_;
  std::shared_ptr<Gated> store_;
  std::vector<Block> blocks_;
};

// The budget bounds what is held and being read; a start past it reads only what fits, and
// the keys that do not fit wait.
TEST_F(ReadAheadTest, BudgetBoundsHeldAndPendingBytes) {
  struct Case {
    const char* name;
    int64_t budget;
    std::initializer_list<int> start;
    int64_t usedAfter;
    int reads;
    size_t waiting;
  } cases[] = {
      {"all fit", 1000, {0, 1, 2}, 300, 3, 0},
      {"only the first two fit", 250, {0, 1, 2}, 200, 2, 1},
      {"a block larger than the budget", 50, {0}, 0, 0, 0},
      {"repeated keys read once", 1000, {3, 3, 4}, 200, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->reads = 0;
    ReadAhead ra(store_, c.budget);
    ra.Start(Sized(c.start));
    ASSERT_TRUE(Eventually([&] { return store_->reads.load() == c.reads; }));
    EXPECT_EQ(ra.Used(), c.usedAfter);
    EXPECT_LE(ra.Used(), c.budget);
    EXPECT_EQ(ra.Waiting(), c.waiting);
  }
}

// Held blocks are the ones the workers send next: a later start ranked alike never drops them
// (a worker would then read them a second time) but waits, and its keys are read, the first
// come first, as taking or dropping makes room.
TEST_F(ReadAheadTest, KeysPastTheBudgetWaitAndHeldBlocksStay) {
  ReadAhead ra(store_, 200);
  ra.Start(Sized({0, 1}));
  ASSERT_TRUE(Eventually([&] { return ra.Held() == 2; }));
  ra.Start(Sized({2}));
  ra.Start(Sized({3}));
  EXPECT_EQ(ra.Waiting(), 2u);
  EXPECT_EQ(store_->reads.load(), 2);
  EXPECT_EQ(ra.Take({blocks_[0].Cid()}).size(), 1u) << "a held block gave way to a later start";
  // The room goes to the key that waited longest.
  ASSERT_TRUE(Eventually([&] { return ra.Held() == 2; }));
  EXPECT_EQ(ra.Waiting(), 1u);
  EXPECT_EQ(ra.Take({blocks_[1].Cid(), blocks_[2].Cid()}).size(), 2u);
  // And then to the last key waiting.
  ASSERT_TRUE(Eventually([&] { return ra.Held() == 1 && ra.Waiting() == 0; }));
  EXPECT_EQ(store_->reads.load(), 4);

  // Room held by reads still running is not given away: the start waits for it.
  store_->reads = 0;
  store_->Shut();
  ra.Start(Sized({4}));
  ra.Start(Sized({5, 6}));
  EXPECT_EQ(ra.Used(), 200);
  EXPECT_EQ(ra.Waiting(), 2u);
  // A waiting key taken by its worker is left to it, and never read here.
  EXPECT_TRUE(ra.Take({blocks_[5].Cid()}).empty());
  EXPECT_EQ(ra.Waiting(), 1u);
  // Dropping makes room too.
  ra.Drop(blocks_[3].Cid());
  store_->Open();
  ASSERT_TRUE(Eventually([&] { return ra.Held() == 2 && ra.Waiting() == 0; }));
  EXPECT_EQ(store_->reads.load(), 2);
  auto got = ra.Take({blocks_[4].Cid(), blocks_[5].Cid(), blocks_[6].Cid()});
  EXPECT_EQ(got.size(), 2u);
  EXPECT_FALSE(got.contains(blocks_[5].Cid()));
  EXPECT_EQ(ra.Used(), 0);
}

// Room goes to the waiting keys in the order the task queue serves a peer's wants: a newer
// message's wants rank above the older ones still queued and are popped first, so they are
// read first; keys ranked alike keep their arrival order. A held block keeps its room.
TEST_F(ReadAheadTest, RoomGoesToTheWantsTheQueueServesFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> starts;  // block, priority; one start each
    std::vector<int> reads;                       // the blocks read, in order
    std::vector<int> takes;                       // the blocks held in turn, each taken then
  } cases[] = {
      {"a newer want ranked above", {{0, 1}, {1, 1}, {2, 5}}, {0, 2, 1}, {0, 2, 1}},
      {"wants ranked alike", {{0, 5}, {1, 5}, {2, 5}}, {0, 1, 2}, {0, 1, 2}},
      {"wants ranked below wait behind", {{0, 5}, {1, 1}, {2, 3}}, {0, 2, 1}, {0, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = platform::datastore::LevelDatastore::Open(dir_.File(std::string("order ") + c.name),
                                                        platform::datastore::Compression::kNone);
    ASSERT_TRUE(ds.has_value());
    auto store = std::make_shared<Gated>(bstore::NewBlockstore(*ds));
    ASSERT_TRUE(store->PutMany(blocks_).has_value());
    {
      // Room for one block: every start past the first waits.
      ReadAhead ra(store, 100);
      for (const auto& [i, priority] : c.starts) {
        ra.Start({ReadAhead::Want{blocks_[i].Cid(), 100, priority}});
        // No read in flight before the next start: what it finds is held or waiting.
        ASSERT_TRUE(Eventually([&] { return ra.Used() == static_cast<int64_t>(ra.Held()) * 100; }));
      }
      // A worker takes each block once it is held (a key taken while it waits would be left
      // to the worker and never read here).
      for (int i : c.takes) {
        ASSERT_TRUE(Eventually([&] { return ra.Held() == 1; }));
        EXPECT_EQ(ra.Take({blocks_[i].Cid()}).size(), 1u) << "block " << i << " was not the one held";
      }
      std::vector<Cid> want;
      for (int i : c.reads) want.push_back(blocks_[i].Cid());
      EXPECT_EQ(store->Order(), want);
      EXPECT_EQ(ra.Used(), 0);
      EXPECT_EQ(ra.Waiting(), 0u);
    }
    (void)(*ds)->Close();
  }
}

// The keys waiting for room are bounded; later ones are left to the task workers.
TEST_F(ReadAheadTest, WaitingKeysAreBounded) {
  store_->Shut();
  ReadAhead ra(store_, 100);
  std::vector<ReadAhead::Want> many;
  for (size_t i = 0; i < ReadAhead::kMaxWaiting + 50; ++i) {
    many.push_back(ReadAhead::Want{Block(platform::ToBytes("absent " + std::to_string(i))).Cid(), 100, 0});
  }
  ra.Start(many);
  // The first of the keys let in is being read (held back at the gate), the others wait.
  EXPECT_EQ(ra.Used(), 100);
  EXPECT_EQ(ra.Waiting(), ReadAhead::kMaxWaiting - 1);
  // A key past the bound was never let in.
  EXPECT_TRUE(ra.Take({many.back().Key}).empty());
  EXPECT_EQ(ra.Waiting(), ReadAhead::kMaxWaiting - 1);
  store_->Open();
  // None of them is stored: every read fails, is forgotten and makes room for the next.
  ASSERT_TRUE(Eventually([&] { return ra.Waiting() == 0 && ra.Used() == 0; }));
  EXPECT_EQ(ra.Held(), 0u);
}

// Taken blocks leave at once with their bytes; a dropped or failed block is never handed out;
// a key taken while its read still runs is left to the caller and the late read discarded.
TEST_F(ReadAheadTest, TakeDropFailureAndLateReads) {
  store_->broken = blocks_[2].Cid();
  ReadAhead ra(store_, 10000);
  ra.Start(Sized({0, 1, 2, 3}));
  ASSERT_TRUE(Eventually([&] { return ra.Held() == 3 && ra.Used() == 300; }));  // the failed read is forgotten
  ra.Drop(blocks_[3].Cid());
  EXPECT_EQ(ra.Used(), 200);
  auto got = ra.Take({blocks_[0].Cid(), blocks_[2].Cid(), blocks_[3].Cid(), blocks_[9].Cid()});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got.contains(blocks_[0].Cid()));
  EXPECT_EQ(platform::ToString(got.at(blocks_[0].Cid()).RawData()), platform::ToString(blocks_[0].RawData()));
  EXPECT_EQ(ra.Used(), 100);
  EXPECT_TRUE(ra.Take({blocks_[0].Cid()}).empty()) << "a block is handed out once";

  // While reads wait at the gate, their keys are taken by the caller: nothing comes back for
  // them, and the reads that finish later file nothing.
  store_->reads = 0;
  store_->Shut();
  ra.Start(Sized({5, 6}));
  EXPECT_EQ(ra.Used(), 300);
  EXPECT_TRUE(ra.Take({blocks_[5].Cid(), blocks_[6].Cid()}).empty());
  EXPECT_EQ(ra.Used(), 100);
  store_->Open();
  // A read already at the gate goes on; the rest are skipped, their keys gone.
  std::this_thread::sleep_for(20ms);  // a late read files its outcome (or wrongly, a block)
  EXPECT_LE(store_->reads.load(), 1);
  EXPECT_EQ(ra.Used(), 100);
  EXPECT_EQ(ra.Held(), 1u);
  EXPECT_TRUE(ra.Take({blocks_[5].Cid(), blocks_[6].Cid()}).empty());
  EXPECT_EQ(ra.Take({blocks_[1].Cid()}).size(), 1u);
  EXPECT_EQ(ra.Used(), 0);
}

// Reads still running when the read-ahead goes end on their own and touch nothing of it.
TEST_F(ReadAheadTest, ReadsOutliveTheReadAhead) {
  store_->Shut();
  {
    ReadAhead ra(store_, 10000);
    ra.Start(Sized({0, 1, 2}));
  }
  store_->reads = 0;
  store_->Open();
  std::this_thread::sleep_for(20ms);
  // Skipped (only a read already at the gate goes on): nothing wants them any more.
  EXPECT_LE(store_->reads.load(), 1);
}

}  // namespace
}  // namespace ipfs::bitswap::decision
