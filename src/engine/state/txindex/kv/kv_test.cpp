// The key-value transaction index over real LevelDB: the stored keys and values byte for byte,
// the searches with their errors, and the indexer service fed by a running event bus.
#include "engine/state/txindex/kv/kv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/libs/rand/rand.h"
#include "engine/state/txindex/indexer_service.h"
#include "engine/state/txindex/null/null.h"
#include "engine/types/codec.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace engine::state::txindex::kv {
namespace {

namespace fs = std::filesystem;
namespace abcitypes = engine::abci::types;
using platform::Bytes;
using platform::ToBytes;
using Query = libs::pubsub::query::Query;

// A LevelDB folder whose database records the start bound of every iteration it opens.
class RecordingDB final : public platform::kv::DB {
 public:
  explicit RecordingDB(std::shared_ptr<platform::kv::DB> db) : db_(std::move(db)) {}
  platform::Result<std::optional<Bytes>> Get(platform::ByteView k) override { return db_->Get(k); }
  platform::Result<bool> Has(platform::ByteView k) override { return db_->Has(k); }
  platform::Result<void> Set(platform::ByteView k, platform::ByteView v) override { return db_->Set(k, v); }
  platform::Result<void> SetSync(platform::ByteView k, platform::ByteView v) override {
    return db_->SetSync(k, v);
  }
  platform::Result<void> Delete(platform::ByteView k) override { return db_->Delete(k); }
  platform::Result<void> DeleteSync(platform::ByteView k) override { return db_->DeleteSync(k); }
  platform::Result<std::unique_ptr<platform::kv::Iterator>> Iterator(platform::ByteView s,
                                                                     platform::ByteView e) override {
    starts.push_back(platform::ToString(s));
    return db_->Iterator(s, e);
  }
  platform::Result<std::unique_ptr<platform::kv::Iterator>> ReverseIterator(platform::ByteView s,
                                                                            platform::ByteView e) override {
    return db_->ReverseIterator(s, e);
  }
  std::unique_ptr<platform::kv::Batch> NewBatch() override { return db_->NewBatch(); }
  platform::Result<void> Close() override { return db_->Close(); }
  std::map<std::string, std::string> Stats() override { return db_->Stats(); }

  std::vector<std::string> starts;

 private:
  std::shared_ptr<platform::kv::DB> db_;
};

struct TempIndex {
  explicit TempIndex(std::vector<Option> options = {IndexAllEvents()})
      : dir(fs::temp_directory_path() / ("engine-txindex-" + libs::rand::Str(10))) {
    fs::create_directories(dir);
    leveldb = *platform::kv::NewDB("tx_index", platform::kv::kGoLevelDBBackend, dir.string());
    db = std::make_shared<RecordingDB>(leveldb);
    idx = NewTxIndex(db, std::move(options));
  }
  ~TempIndex() {
    (void)leveldb->Close();
    fs::remove_all(dir);
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    auto it = *leveldb->Iterator({}, {});
    for (; it->Valid(); it->Next()) out.push_back(platform::ToString(it->Key()));
    return out;
  }
  platform::Result<std::vector<TxResultPtr>> Search(const std::string& q) {
    db->starts.clear();
    return idx->Search(*Query::MustParse(q));
  }

  fs::path dir;
  std::shared_ptr<platform::kv::DB> leveldb;
  std::shared_ptr<RecordingDB> db;
  std::shared_ptr<TxIndex> idx;
};

abcitypes::Event MakeEvent(std::string type, std::vector<std::pair<std::string, std::string>> attrs) {
  abcitypes::Event e;
  e.Type = std::move(type);
  for (auto& [k, v] : attrs) e.Attributes.push_back({ToBytes(k), ToBytes(v), {}});
  return e;
}

types::TxResult MakeResult(int64_t height, uint32_t index, std::vector<abcitypes::Event> events,
                           std::string tx = "") {
  types::TxResult r;
  r.Height = height;
  r.Index = index;
  r.Tx = ToBytes(tx.empty() ? "tx-" + std::to_string(height) + "-" + std::to_string(index) : tx);
  r.Result.Events = std::move(events);
  return r;
}

// Indexes one block of `n` transactions, each with the given events.
void AddBlock(TxIndex& idx, int64_t height, int n,
              std::function<std::vector<abcitypes::Event>(int)> events) {
  Batch b(n);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(b.Add(std::make_shared<types::TxResult>(MakeResult(height, i, events(i)))));
  }
  auto r = idx.AddBatch(b);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

std::string HashOf(const types::TxResult& r) {
  auto d = platform::crypto::Sha256(r.Tx);
  return std::string(d.begin(), d.end());
}

std::vector<std::pair<int64_t, uint32_t>> Positions(const std::vector<TxResultPtr>& rs) {
  std::vector<std::pair<int64_t, uint32_t>> out;
  for (const auto& r : rs) out.emplace_back(r->Height, r->Index);
  return out;
}

TEST(TxIndex, StoredKeysAndValuesAreExact) {
  TempIndex t;
  AddBlock(*t.idx, 12, 3, [](int) { return std::vector{MakeEvent("transfer", {{"recipient", "a1"}})}; });
  std::vector<std::string> want = {
      "transfer.recipient/a1/12/0", "transfer.recipient/a1/12/1", "transfer.recipient/a1/12/2",
      "tx.height/12/12/0",          "tx.height/12/12/1",          "tx.height/12/12/2"};
  for (int i = 0; i < 3; ++i) want.push_back(HashOf(MakeResult(12, i, {})));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(t.Keys(), want);
  const auto hash1 = HashOf(MakeResult(12, 1, {}));
  EXPECT_EQ(platform::ToString(**t.leveldb->Get(platform::AsBytes("transfer.recipient/a1/12/1"))), hash1);
  EXPECT_EQ(platform::ToString(**t.leveldb->Get(platform::AsBytes("tx.height/12/12/1"))), hash1);

  // The result record: the bare TxResult {height 12, index 1, tx "ab", result {code 5, log "x",
  // events [{type "t", attributes [{key "k", value "v"}]}]}}.
  TempIndex u;
  auto r = MakeResult(12, 1, {MakeEvent("t", {{"k", "v"}})}, "ab");
  r.Result.Code = 5;
  r.Result.Log = "x";
  ASSERT_TRUE(u.idx->Index(r));
  const Bytes want_value = platform::testing::Unhex(
      "080c" "1001" "1a026162" "2212" "0805" "1a0178" "3a0b" "0a0174" "1206" "0a016b" "120176");
  auto got = u.leveldb->Get(platform::AsBytes(HashOf(r)));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(platform::encoding::HexEncode(**got), platform::encoding::HexEncode(want_value));
  auto back = u.idx->Get(platform::AsBytes(HashOf(r)));
  ASSERT_TRUE(back.has_value() && *back);
  EXPECT_EQ((*back)->Result.Log, "x");
  EXPECT_EQ((*back)->Index, 1u);
}

TEST(TxIndex, WhatIsIndexedFollowsTheOptions) {
  auto events = [](int) {
    return std::vector{MakeEvent("transfer", {{"recipient", "a"}, {"recipient", "a"}, {"", "skip"}}),
                       MakeEvent("", {{"key", "skip"}}), MakeEvent("app", {{"key", "k/1"}})};
  };
  struct Case {
    const char* name;
    std::vector<Option> options;
    std::vector<std::string> tagKeys;
  } cases[] = {
      {"all", {IndexAllEvents()}, {"app.key/k/1/3/0", "transfer.recipient/a/3/0", "tx.height/3/3/0"}},
      {"chosen keys", {IndexEvents({"app.key"})}, {"app.key/k/1/3/0"}},
      {"height only", {IndexEvents({"tx.height"})}, {"tx.height/3/3/0"}},
      {"nothing", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempIndex t(c.options);
    AddBlock(*t.idx, 3, 1, events);
    auto keys = t.Keys();
    const std::string hash = HashOf(MakeResult(3, 0, {}));
    ASSERT_EQ(std::count(keys.begin(), keys.end(), hash), 1);
    keys.erase(std::find(keys.begin(), keys.end(), hash));
    EXPECT_EQ(keys, c.tagKeys);
  }
}

TEST(TxIndex, GetAndBatches) {
  TempIndex t;
  auto r = t.idx->Get({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "transaction hash cannot be empty");
  auto none = t.idx->Get(Bytes(32, 1));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  ASSERT_TRUE(t.leveldb->Set(Bytes(32, 2), Bytes{0xFF, 0xFF}));
  auto bad = t.idx->Get(Bytes(32, 2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("error reading TxResult: ")) << bad.error().Text();

  Batch b(2);
  EXPECT_EQ(b.Size(), 2);
  EXPECT_FALSE(b.Add(std::make_shared<types::TxResult>(MakeResult(1, 2, {}))).has_value());
  ASSERT_TRUE(b.Add(std::make_shared<types::TxResult>(MakeResult(1, 1, {}))).has_value());
  ASSERT_TRUE(t.idx->AddBatch(b)) << "an empty slot is skipped";
  EXPECT_NE(*t.idx->Get(platform::AsBytes(HashOf(MakeResult(1, 1, {})))), nullptr);
  ASSERT_TRUE(t.idx->AddBatch(Batch(0))) << "a block without transactions";
}

// Blocks 1..8, two transactions each; transaction i of block h has a "transfer" event whose
// recipient is "a<h>" and whose sender is "s<i>", and block 5's second transaction also has the
// recipient values "ba" and "x/a".
class TxIndexSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int64_t h = 1; h <= 8; ++h) {
      AddBlock(*t.idx, h, 2, [h](int i) {
        std::vector<abcitypes::Event> ev{MakeEvent(
            "transfer", {{"recipient", "a" + std::to_string(h)}, {"sender", "s" + std::to_string(i)}})};
        if (h == 5 && i == 1) ev.push_back(MakeEvent("transfer", {{"recipient", "ba"}, {"recipient", "x/a"}}));
        return ev;
      });
    }
  }
  TempIndex t;
};

TEST_F(TxIndexSearch, Conditions) {
  using P = std::vector<std::pair<int64_t, uint32_t>>;
  const std::string hash52 =
      platform::encoding::HexEncode(platform::crypto::Sha256(ToBytes("tx-5-1")));
  struct Case {
    std::string query;
    P want;
  } cases[] = {
      {"tx.height = 5", {{5, 0}, {5, 1}}},
      {"tx.height > 5 AND tx.height <= 7", {{6, 0}, {6, 1}, {7, 0}, {7, 1}}},
      // Several bounds of one side: every one of them holds, whatever their order.
      {"tx.height >= 7 AND tx.height > 6", {{7, 0}, {7, 1}, {8, 0}, {8, 1}}},
      {"tx.height > 6 AND tx.height >= 5", {{7, 0}, {7, 1}, {8, 0}, {8, 1}}},
      {"tx.height <= 2 AND tx.height < 4", {{1, 0}, {1, 1}, {2, 0}, {2, 1}}},
      {"tx.height > 9223372036854775807", {}},
      {"tx.height < 2", {{1, 0}, {1, 1}}},
      {"tx.height > 5 AND tx.height < 5", {}},
      {"transfer.recipient = 'a3'", {{3, 0}, {3, 1}}},
      {"transfer.recipient = 'a3' AND transfer.sender = 's1'", {{3, 1}}},
      {"transfer.sender = 's1' AND tx.height > 6", {{7, 1}, {8, 1}}},
      {"transfer.recipient = 'a4' AND transfer.sender = 's9'", {}},
      {"transfer.recipient = 'zz' AND transfer.sender = 's1'", {}},
      {"transfer.recipient CONTAINS 'a'", {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0},
                                           {4, 1}, {5, 0}, {5, 1}, {6, 0}, {6, 1}, {7, 0}, {7, 1},
                                           {8, 0}, {8, 1}}},
      {"transfer.recipient CONTAINS 'a' AND transfer.sender = 's0'",
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}}},
      {"transfer.recipient CONTAINS 'b'", {{5, 1}}},
      {"transfer.recipient CONTAINS '/'", {}},
      {"tx.height <= 1.5", {}},
      {"tx.hash = '" + hash52 + "'", {{5, 1}}},
      {"tx.hash = '" + hash52 + "' AND tx.height = 99", {{5, 1}}},
      {"tx.hash = '" + std::string(64, '0') + "'", {}},
      {"transfer.recipient EXISTS AND tx.height > 100", {}},
  };
  for (const auto& c : cases) {
    auto got = t.Search(c.query);
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().Text();
    EXPECT_EQ(Positions(*got), c.want) << c.query;
  }
}

TEST_F(TxIndexSearch, Failures) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {"tx.hash = 'abc'", "error during searching for a hash in the query: encoding/hex: odd length hex string"},
      {"tx.hash = 'zz'", "error during searching for a hash in the query: encoding/hex: invalid byte: U+007A 'z'"},
      {"tx.hash = 5", "error during searching for a hash in the query: tx.hash operand must be text"},
      {"tx.hash = ''", "error while retrieving the result: transaction hash cannot be empty"},
      {"tx.height < 1.5", "not implemented"},
      {"tx.height > 5 AND tx.height <= 7.5", "not implemented"},
      {"transfer.recipient EXISTS", "other operators should be handled already"},
      {"tx.height = 'x'", "tx.height must be compared with an integer"},
  };
  for (const auto& c : cases) {
    auto got = t.Search(c.query);
    ASSERT_FALSE(got.has_value()) << c.query;
    EXPECT_EQ(got.error().Text(), c.want) << c.query;
  }
}

TEST_F(TxIndexSearch, ReadsOnlyWhatItNeeds) {
  // A height equality narrows the start key of the other conditions.
  ASSERT_TRUE(t.Search("transfer.recipient = 'a5' AND tx.height = 5"));
  EXPECT_EQ(t.db->starts, (std::vector<std::string>{"transfer.recipient/a5/5/", "tx.height/5/5/"}));
  // An empty first match stops the search before any further condition is read.
  ASSERT_TRUE(t.Search("transfer.recipient = 'zz' AND transfer.sender = 's1' AND tx.height = 3"));
  EXPECT_EQ(t.db->starts, (std::vector<std::string>{"transfer.recipient/zz/3/"}));
  // So does an empty range.
  ASSERT_TRUE(t.Search("tx.height > 100 AND transfer.sender = 's1'"));
  EXPECT_EQ(t.db->starts, (std::vector<std::string>{"tx.height/"}));
  // A hash condition reads no iteration at all.
  ASSERT_TRUE(t.Search("tx.hash = '" + std::string(64, 'A') + "' AND transfer.sender = 's1'"));
  EXPECT_TRUE(t.db->starts.empty());
}

TEST(NullTxIndex, KeepsNothing) {
  null::TxIndex idx;
  EXPECT_TRUE(idx.AddBatch(Batch(1)).has_value());
  EXPECT_TRUE(idx.Index(MakeResult(1, 0, {})).has_value());
  auto got = idx.Get(Bytes(32, 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), R"(indexing is disabled (set 'tx_index = "kv"' in config))");
  auto found = idx.Search(*Query::MustParse("tx.height = 1"));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

// The service indexes what block execution publishes: the header with the transaction count,
// then one transaction event per transaction.
TEST(IndexerService, IndexesPublishedBlocksAndStopsCleanly) {
  types::InitEventQueries();
  TempIndex t;
  auto bus = std::make_shared<types::EventBus>();
  ASSERT_TRUE(bus->Start());
  auto svc = NewIndexerService(t.idx, bus);
  ASSERT_TRUE(svc->Start());
  EXPECT_EQ(bus->NumClientSubscriptions("IndexerService"), 2);

  auto publish = [&](int64_t height, int n) {
    types::EventDataNewBlockHeader header;
    header.Header.Height = height;
    header.NumTxs = n;
    ASSERT_TRUE(bus->PublishEventNewBlockHeader(header));
    for (int i = 0; i < n; ++i) {
      types::EventDataTx tx;
      tx.TxResult = MakeResult(height, i, {MakeEvent("app", {{"key", "k" + std::to_string(i)}})});
      ASSERT_TRUE(bus->PublishEventTx(tx));
    }
  };
  publish(1, 2);
  publish(2, 0);
  publish(3, 1);
  // The bus waits for the unbuffered subscriber, so once block 3 is found everything before it is
  // written too.
  const Bytes last = [] { auto d = platform::crypto::Sha256(ToBytes("tx-3-0")); return Bytes(d.begin(), d.end()); }();
  for (int i = 0; i < 5000; ++i) {
    auto r = t.idx->Get(last);
    if (r && *r) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto found = t.Search("app.key = 'k0'");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Positions(*found), (std::vector<std::pair<int64_t, uint32_t>>{{1, 0}, {3, 0}}));

  ASSERT_TRUE(svc->Stop());
  EXPECT_EQ(bus->NumClientSubscriptions("IndexerService"), 0);
  ASSERT_TRUE(bus->Stop());

  // A second subscriber of the same name with the same query fails the start.
  auto bus2 = std::make_shared<types::EventBus>();
  ASSERT_TRUE(bus2->Start());
  auto blocker = bus2->SubscribeUnbuffered(platform::concurrency::Background(), "IndexerService",
                                           types::EventQuery().NewBlockHeader);
  ASSERT_TRUE(blocker.has_value());
  auto svc2 = NewIndexerService(t.idx, bus2);
  EXPECT_FALSE(svc2->Start().has_value());
  ASSERT_TRUE(bus2->Stop());
}

}  // namespace
}  // namespace engine::state::txindex::kv
