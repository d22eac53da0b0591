#include "ipfs/bitswap/decision/blockstoremanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "platform/blockstore/caching.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/leveldb.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::bitswap::decision {
namespace {

using namespace std::chrono_literals;
namespace bstore = platform::blockstore;

// The real store, with one CID whose reads fail and a count of reads running at once.
class Probe final : public bstore::Blockstore {
 public:
  explicit Probe(std::shared_ptr<bstore::Blockstore> inner) : inner_(std::move(inner)) {}
  Cid broken;
  std::chrono::milliseconds delay{0};
  std::atomic<int> running{0}, most{0}, reads{0};

  Result<void> DeleteBlock(const Cid& c) override { return inner_->DeleteBlock(c); }
  Result<bool> Has(const Cid& c) override { return inner_->Has(c); }
  Result<Block> Get(const Cid& c) override {
    Count count(*this);
    if (c == broken) return platform::Err("disk on fire");
    return inner_->Get(c);
  }
  Result<int64_t> GetSize(const Cid& c) override {
    Count count(*this);
    if (c == broken) return platform::Err("disk on fire");
    return inner_->GetSize(c);
  }
  Result<void> Put(const Block& b) override { return inner_->Put(b); }
  Result<void> PutMany(const std::vector<Block>& bs) override { return inner_->PutMany(bs); }
  Result<void> AllKeys(const std::function<bool(const Cid&)>& fn) override { return inner_->AllKeys(fn); }
  void HashOnRead(bool on) override { inner_->HashOnRead(on); }

 private:
  struct Count {
    Probe& p;
    explicit Count(Probe& p) : p(p) {
      ++p.reads;
      int now = ++p.running;
      int m = p.most.load();
      while (now > m && !p.most.compare_exchange_weak(m, now)) {
      }
      if (p.delay.count()) std::this_thread::sleep_for(p.delay);
    }
    ~Count() { --p.running; }
  };
  std::shared_ptr<bstore::Blockstore> inner_;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ds = platform::datastore::LevelDatastore::Open(dir_.File("blocks"), platform::datastore::Compression::kNone);
    ASSERT_TRUE(ds.has_value());
    ds_ = *ds;
    probe_ = std::make_shared<Probe>(bstore::NewBlockstore(ds_));
  }
  void TearDown() override { (void)ds_->Close(); }

  std::vector<Block> Put(int n) {
    std::vector<Block> out;
    for (int i = 0; i < n; ++i) out.emplace_back(platform::ToBytes("block " + std::to_string(i)));
    EXPECT_TRUE(probe_->PutMany(out).has_value());
    return out;
  }

  platform::testing::TempDir dir_{"bitswap-pool"};
  std::shared_ptr<platform::datastore::LevelDatastore> ds_;
  std::shared_ptr<Probe> probe_;
};

TEST_F(PoolTest, SizesAndBlocksSkipMissingAndBrokenKeys) {
  auto blocks = Put(3);
  probe_->broken = blocks[2].Cid();
  blockstoreManager bsm(probe_, 8);
  auto px = cc::Process::New();
  bsm.start(px);
  const Cid absent = Block(platform::ToBytes("never stored")).Cid();
  std::vector<Cid> keys = {blocks[0].Cid(), absent, blocks[1].Cid(), blocks[2].Cid()};

  auto sizes = cc::BlockOn(bsm.getBlockSizes(cc::Background(), keys));
  ASSERT_TRUE(sizes.has_value());
  EXPECT_EQ(sizes->size(), 2u);
  EXPECT_EQ(sizes->at(blocks[0].Cid()), static_cast<int64_t>(blocks[0].Size()));

  auto got = cc::BlockOn(bsm.getBlocks(cc::Background(), keys));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(blocks[1].Cid()).Cid(), blocks[1].Cid());
  (void)px->Close();
}

// A failed read is one error line on "engine" naming the call and the CID; an absent block
// is skipped without a word.
TEST_F(PoolTest, BrokenReadsAreLoggedAbsentOnesAreNot) {
  auto blocks = Put(2);
  probe_->broken = blocks[1].Cid();
  const Cid absent = Block(platform::ToBytes("never stored")).Cid();
  const std::vector<Cid> keys = {blocks[0].Cid(), absent, blocks[1].Cid()};

  auto out = std::make_shared<platform::log::MemorySink>();
  ipfs::log::SetStdoutForTesting(out);
  ipfs::log::InitCore();
  ipfs::log::ReSetLogger();
  {
    blockstoreManager bsm(probe_, 8);
    auto px = cc::Process::New();
    bsm.start(px);
    EXPECT_EQ(cc::BlockOn(bsm.getBlockSizes(cc::Background(), keys))->size(), 1u);
    EXPECT_EQ(cc::BlockOn(bsm.getBlocks(cc::Background(), keys))->size(), 1u);
    (void)px->Close();
  }
  ipfs::log::SetStdoutForTesting(nullptr);
  ipfs::log::InitCore();
  ipfs::log::ReSetLogger();

  std::vector<std::string> msgs;
  for (const auto& line : out->Lines()) {
    auto j = nlohmann::json::parse(line);
    if (j["logger"] != "engine") continue;
    EXPECT_EQ(j["level"], "error");
    msgs.push_back(j["msg"]);
  }
  const std::string c = blocks[1].Cid().String();
  EXPECT_EQ(msgs, (std::vector<std::string>{"blockstore.GetSize(" + c + ") error: disk on fire",
                                            "blockstore.Get(" + c + ") error: disk on fire"}));
}

TEST_F(PoolTest, EmptyListTouchesNothing) {
  blockstoreManager bsm(probe_, 8);  // not started: a job could never be handed over
  auto sizes = cc::BlockOn(bsm.getBlockSizes(cc::Background(), {}));
  ASSERT_TRUE(sizes.has_value());
  EXPECT_TRUE(sizes->empty());
  EXPECT_EQ(probe_->reads.load(), 0);
}

// Sizes the cache in front of the store remembers (and absences it knows) need no place: a
// manager not started answers them at once, without a read. A key the cache does not know
// still waits for a place and is the only one read; after the close every key is refused.
TEST_F(PoolTest, SizesTheCacheKnowsNeedNoPlace) {
  auto blocks = Put(3);  // below the cache: unknown to it
  platform::blockstore::CacheOpts o;
  o.HasBloomFilterSize = 0;
  auto cached = platform::blockstore::NewCachedBlockstore(probe_, o).value();
  const Block known1(platform::ToBytes("known one")), known2(platform::ToBytes("known two, longer"));
  ASSERT_TRUE(cached->PutMany({known1, known2}).has_value());
  const Cid absent = Block(platform::ToBytes("never stored")).Cid();
  ASSERT_FALSE(cached->Has(absent).value());
  const int reads = probe_->reads.load();

  blockstoreManager bsm(cached, 8);
  // A key waiting for a place would wait out this (generous) limit.
  auto [limit, stop] = cc::WithTimeout(cc::Background(), 10s);
  auto sizes = cc::BlockOn(bsm.getBlockSizes(limit, {known1.Cid(), absent, known2.Cid()}));
  stop();
  ASSERT_TRUE(sizes.has_value()) << sizes.error().Text();
  EXPECT_EQ(*sizes, (std::unordered_map<Cid, int64_t>{{known1.Cid(), 9}, {known2.Cid(), 17}}));
  EXPECT_EQ(probe_->reads.load(), reads);

  const std::vector<Cid> mixed = {known1.Cid(), blocks[0].Cid(), absent};
  {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 50ms);
    auto r = cc::BlockOn(bsm.getBlockSizes(ctx, mixed));
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  }
  auto px = cc::Process::New();
  bsm.start(px);
  sizes = cc::BlockOn(bsm.getBlockSizes(cc::Background(), mixed));
  ASSERT_TRUE(sizes.has_value());
  EXPECT_EQ(*sizes, (std::unordered_map<Cid, int64_t>{{known1.Cid(), 9},
                                                      {blocks[0].Cid(), static_cast<int64_t>(blocks[0].Size())}}));
  EXPECT_EQ(probe_->reads.load(), reads + 1);

  (void)px->Close();
  auto r = cc::BlockOn(bsm.getBlockSizes(cc::Background(), {known1.Cid(), known2.Cid()}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "shutting down");
  cached->Close();
}

TEST_F(PoolTest, ReadsAtOnceNeverExceedTheWorkers) {
  auto blocks = Put(40);
  probe_->delay = 20ms;
  blockstoreManager bsm(probe_, 4);
  auto px = cc::Process::New();
  bsm.start(px);
  std::vector<Cid> keys;
  for (auto& b : blocks) keys.push_back(b.Cid());
  // Two callers share the same four places.
  std::thread other([&] { EXPECT_TRUE(cc::BlockOn(bsm.getBlockSizes(cc::Background(), keys)).has_value()); });
  auto r = cc::BlockOn(bsm.getBlockSizes(cc::Background(), keys));
  other.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 40u);
  EXPECT_LE(probe_->most.load(), 4);
  EXPECT_GE(probe_->most.load(), 2);
  (void)px->Close();
}

TEST_F(PoolTest, RefusesAfterCloseAndOnEndedContext) {
  auto blocks = Put(2);
  std::vector<Cid> keys = {blocks[0].Cid(), blocks[1].Cid()};
  {
    blockstoreManager bsm(probe_, 8);
    auto px = cc::Process::New();
    bsm.start(px);
    (void)px->Close();
    auto r = cc::BlockOn(bsm.getBlockSizes(cc::Background(), keys));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "shutting down");
  }
  {
    blockstoreManager bsm(probe_, 8);  // never started: only the context can end the wait
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 50ms);
    auto r = cc::BlockOn(bsm.getBlocks(ctx, keys));
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  }
  EXPECT_EQ(probe_->reads.load(), 0);
}

}  // namespace
}  // namespace ipfs::bitswap::decision
