#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chain/db/blockchain/tables.h"
#include "chain/db/client/classify.h"
#include "chain/db/client/sequence.h"
#include "chain/db/index_dbs.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace chain::db::client {
namespace {

namespace sql = platform::sql;
using platform::testing::TempDir;

class ClientDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = IndexDbs::initDb(MakePaths(dir.path), false);
    ASSERT_TRUE(dbs.Cl());
    cl = *dbs.Cl();
  }
  int64_t Mkdir(const std::string& name, const std::string& account, int64_t parent,
                int64_t isBuy = 0) {
    auto id = ClassifyMkdir(*cl, name, account, parent, isBuy, 100);
    EXPECT_TRUE(id) << (id ? "" : id.error().Text());
    return id ? *id : 0;
  }
  int64_t Rows() { return *sql::Count<CopyrightyClassify>(*cl); }
  TempDir dir;
  IndexDbs dbs;
  sql::Database* cl = nullptr;
};

TEST_F(ClientDbTest, FoldersAreUniquePerParentAndTree) {
  int64_t top = Mkdir("music", "alice", 0);
  EXPECT_GT(top, 0);
  EXPECT_FALSE(ClassifyMkdir(*cl, "music", "alice", 0, 0, 100));  // same name, parent, tree
  Mkdir("music", "alice", 0, 1);                                   // the other tree
  Mkdir("music", "alice", top);                                    // another parent
  Mkdir("music", "bob", 0);                                        // another account

  auto missing = QueryClassifyById(*cl, 999);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Uid, 0);
  auto byName = QueryClassifyByName(*cl, "alice", "music", 0, 1);
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->IsBuy, 1);
  auto list = QueryClassifyListByParentId(*cl, "alice", 0, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  std::string json = ClassifyJson(*list);
  EXPECT_EQ(json, "[{\"uid\":" + std::to_string(top) +
                      ",\"account\":\"alice\",\"classify_name\":\"music\",\"parent_id\":0,"
                      "\"copyright_uid\":0,\"createtime_stamp\":100,\"is_dir\":1,\"is_buy\":0}]");
}

TEST_F(ClientDbTest, RenameDeleteAndMoveActOnlyForTheOwner) {
  int64_t top = Mkdir("top", "alice", 0);
  int64_t mid = Mkdir("mid", "alice", top);
  int64_t low = Mkdir("low", "alice", mid);
  int64_t other = Mkdir("other", "alice", 0);
  int64_t bobs = Mkdir("bobs", "bob", 0);

  // A placement without a row yet is inserted; moving it again changes only its parent.
  ASSERT_TRUE(MoveCopyright(*cl, low, 0, 42, "alice", 0, 100));
  auto placed = QueryClassifyByIdAndCopyrightId(*cl, low, 42);
  ASSERT_TRUE(placed);
  ASSERT_GT(placed->Uid, 0);
  ASSERT_TRUE(MoveCopyright(*cl, mid, placed->Uid, 42, "alice", 0, 100));
  EXPECT_EQ(QueryClassifyById(*cl, placed->Uid)->ParentId, mid);
  EXPECT_TRUE(*QueryClassifyListByParent(*cl, top, mid));
  EXPECT_FALSE(*QueryClassifyListByParent(*cl, top, low));
  ASSERT_TRUE(MoveCopyright(*cl, low, 0, 43, "alice", 0, 100));

  // Bob cannot rename, delete or move into Alice's folders, nor move her placement.
  EXPECT_FALSE(ClassifyMkdirModify(*cl, "mine", top, "bob", 200));
  EXPECT_EQ(QueryClassifyById(*cl, top)->ClassifyName, "top");
  int64_t before = Rows();
  EXPECT_TRUE(ClassifyDelete(*cl, top, "bob"));
  EXPECT_EQ(Rows(), before);
  auto intoAlice = MoveCopyright(*cl, top, 0, 7, "bob", 0, 100);
  ASSERT_FALSE(intoAlice);
  EXPECT_EQ(intoAlice.error().Text(), kClassifyNotExist);
  EXPECT_FALSE(MoveCopyright(*cl, bobs, placed->Uid, 42, "bob", 0, 100));
  EXPECT_EQ(QueryClassifyById(*cl, placed->Uid)->ParentId, mid);

  ASSERT_TRUE(ClassifyMkdirModify(*cl, "renamed", top, "alice", 200));
  auto renamed = QueryClassifyById(*cl, top);
  EXPECT_EQ(renamed->ClassifyName, "renamed");
  EXPECT_EQ(renamed->CreatetimeStamp, 200);

  // Deleting the top removes both levels below and their placements, nothing else.
  ASSERT_TRUE(ClassifyDelete(*cl, top, "alice"));
  for (int64_t id : {top, mid, low, placed->Uid}) EXPECT_EQ(QueryClassifyById(*cl, id)->Uid, 0);
  EXPECT_EQ(QueryClassifyById(*cl, other)->Uid, other);
  EXPECT_EQ(QueryClassifyById(*cl, bobs)->Uid, bobs);
  EXPECT_EQ(Rows(), 2);
}

TEST_F(ClientDbTest, DeleteEndsOnAStoredLoop) {
  int64_t a = Mkdir("a", "alice", 0);
  int64_t b = Mkdir("b", "alice", a);
  ASSERT_TRUE(cl->Exec("update copyright_classify set parent_id = ? where uid = ?", b, a));
  ASSERT_TRUE(ClassifyDelete(*cl, a, "alice"));
  EXPECT_EQ(Rows(), 0);
}

// Rows that another account filed under the owner's folder (a sub-folder, a placement) go with
// it: nothing is left pointing at a folder that is gone, so the resource is back at the root.
TEST_F(ClientDbTest, DeleteLeavesNoRowUnderTheDeletedFolder) {
  int64_t top = Mkdir("top", "alice", 0);
  int64_t mid = Mkdir("mid", "alice", top);
  int64_t foreignDir = Mkdir("bobs", "bob", mid);
  CopyrightyClassify placement;
  placement.Account = "bob";
  placement.ParentId = top;
  placement.CopyrightUid = 42;
  ASSERT_TRUE(sql::Insert(*cl, placement));
  ASSERT_TRUE(MoveCopyright(*cl, foreignDir, 0, 43, "bob", 0, 100));
  int64_t elsewhere = Mkdir("kept", "bob", 0);

  ASSERT_TRUE(ClassifyDelete(*cl, top, "alice"));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(QueryClassifyById(*cl, elsewhere)->Uid, elsewhere);
  auto placed = QueryHasClassifyCopyright(*cl, "bob", 0);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->empty());
}

TEST_F(ClientDbTest, FolderListingsJoinBothFiles) {
  sql::Database& bl = **dbs.Bl();
  auto add = [&](const std::string& hash, const std::string& creator) {
    blockchain::Copyright c;
    c.DataHash = hash;
    c.Creator = creator;
    c.Status = 1;
    return *sql::Insert(bl, c);
  };
  int64_t a = add("A", "alice"), b = add("B", "alice"), c = add("C", "bob");
  add("D", "alice");
  ASSERT_TRUE(bl.Exec("insert into bindinfo(creator,id) values('alice','pa'),('bob','pb')"));
  ASSERT_TRUE(bl.Exec("insert into data_buy_list(datahash,purchaser) values('C','alice')"));
  int64_t folder = Mkdir("f", "alice", 0);
  int64_t bought = Mkdir("g", "alice", 0, 1);
  ASSERT_TRUE(MoveCopyright(*cl, folder, 0, a, "alice", 0, 1));
  ASSERT_TRUE(MoveCopyright(*cl, folder, 0, b, "alice", 0, 1));
  ASSERT_TRUE(MoveCopyright(*cl, bought, 0, c, "alice", 1, 1));
  using blockchain::ResourceOrder;
  auto in = QueryCopyrightByClassify(*cl, bl, "alice", ResourceOrder::kDownloadNum, folder, {0, 10}, 0);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->total, 2);
  EXPECT_EQ(in->list.size(), 2u);
  auto out = QueryCopyrightNotInClassify(*cl, bl, "alice", ResourceOrder::kDownloadNum, {0, 10}, 0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->list.size(), 1u);
  EXPECT_EQ(out->list[0].DataHash, "D");
  EXPECT_EQ(out->total, 1);
  auto boughtIn = QueryCopyrightByClassify(*cl, bl, "alice", ResourceOrder::kDownloadNum, bought, {0, 10}, 1);
  ASSERT_TRUE(boughtIn);
  ASSERT_EQ(boughtIn->list.size(), 1u);
  EXPECT_EQ(boughtIn->list[0].PublishId, "pb");
  auto boughtOut = QueryBuyCopyrightNotInClassify(*cl, bl, "alice", ResourceOrder::kDownloadNum, {0, 10}, 1);
  ASSERT_TRUE(boughtOut);
  EXPECT_TRUE(boughtOut->list.empty());
  EXPECT_EQ(boughtOut->total, 0);
}

TEST_F(ClientDbTest, SequenceGuardRefusesTheSameSequenceUntilReleased) {
  auto first = TakeSequence(*cl, "acc", 5, 1000);
  ASSERT_TRUE(first);
  auto again = TakeSequence(*cl, "acc", 5, 1001);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kSequenceBusy);
  ASSERT_TRUE(ConfirmSequence(*cl, *first, "HASH1", 1002));
  EXPECT_FALSE(TakeSequence(*cl, "acc", 5, 1030));
  EXPECT_TRUE(TakeSequence(*cl, "acc", 6, 1030));  // another sequence passes
  auto row = sql::Get<UserSequence>(*cl, sql::Where("account_address = 'acc'"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->SequenceNum, 6u);

  // Release by the replay: the same sequence passes at once.
  ASSERT_TRUE(cl->Exec("update user_sequence set tx_hash='HASH2', sequence_num=7, status=0"));
  EXPECT_FALSE(TakeSequence(*cl, "acc", 7, 1031));
  UpdateSequenceByTxhash(*cl, "HASH2");
  UpdateSequenceByTxhash(*cl, "HASH2");   // repeats harmlessly
  UpdateSequenceByTxhash(*cl, "NOHASH");  // no row: nothing changes
  EXPECT_TRUE(TakeSequence(*cl, "acc", 7, 1032));
  // The guard lapses after 60 s; sequence 0 is never refused.
  EXPECT_FALSE(TakeSequence(*cl, "acc", 7, 1091));
  EXPECT_TRUE(TakeSequence(*cl, "acc", 7, 1092));
  EXPECT_TRUE(TakeSequence(*cl, "zero", 0, 1));
  EXPECT_TRUE(TakeSequence(*cl, "zero", 0, 1));
}

// The replay releases a whole block's hashes at once; the rows must end exactly as releasing
// them one by one leaves them, across the query's split into parts of a few hundred hashes.
TEST(SequenceRelease, ABlocksHashesReleaseTheRowsOneByOneWould) {
  struct Case {
    const char* name;
    size_t hashes;                // "T0".."Tn-1" in the block
    std::vector<size_t> withRow;  // positions that have a pending row
    std::vector<size_t> twoRows;  // positions whose hash names one more row (the lower uid goes)
  };
  const Case cases[] = {
      {"no hash has a row", 40, {}, {}},
      {"empty block", 0, {}, {}},
      {"some rows", 40, {0, 7, 39}, {}},
      {"across the split", 1203, {0, 499, 500, 999, 1000, 1202}, {501}},
      {"a hash with two rows", 10, {3}, {3, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> hashes;
    for (size_t i = 0; i < c.hashes; ++i) hashes.push_back("T" + std::to_string(i));
    auto fill = [&](sql::Database& db) {
      int n = 0;
      auto add = [&](const std::string& hash) {
        const std::string acc = "acc" + std::to_string(n++);
        ASSERT_TRUE(db.Exec("insert into user_sequence (account_address, tx_hash, sequence_num, "
                            "createTimeStamp, status) values (?, ?, 3, 100, 0)",
                            acc, hash));
      };
      add("OTHER");  // a pending row of a hash outside the block
      for (size_t i : c.withRow) add(hashes[i]);
      for (size_t i : c.twoRows) add(hashes[i]);
    };
    auto rows = [](sql::Database& db) {
      std::vector<std::tuple<int64_t, std::string, int64_t>> out;
      auto all = sql::Find<UserSequence>(db, {}, {.order = {sql::Asc("uid")}});
      EXPECT_TRUE(all);
      for (const auto& r : *all) out.emplace_back(r.Uid, r.TxHash, r.Status);
      return out;
    };
    TempDir one, batch;
    auto oneDbs = IndexDbs::initDb(MakePaths(one.path), false);
    auto batchDbs = IndexDbs::initDb(MakePaths(batch.path), false);
    ASSERT_TRUE(oneDbs.Cl() && batchDbs.Cl());
    fill(**oneDbs.Cl());
    fill(**batchDbs.Cl());
    for (const auto& h : hashes) UpdateSequenceByTxhash(**oneDbs.Cl(), h);
    UpdateSequencesByTxhash(**batchDbs.Cl(), hashes);
    const auto want = rows(**oneDbs.Cl());
    EXPECT_EQ(rows(**batchDbs.Cl()), want);
    // The one-by-one path released what it should: each named hash's first row, nothing else.
    std::set<size_t> named(c.withRow.begin(), c.withRow.end());
    named.insert(c.twoRows.begin(), c.twoRows.end());
    size_t released = 0;
    for (const auto& [uid, hash, status] : want) released += status == 1;
    EXPECT_EQ(released, named.size());
  }
}

TEST_F(ClientDbTest, WithdrawRestoresTheRowBeforeTheClaim) {
  auto first = TakeSequence(*cl, "acc", 5, 1000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WithdrawSequence(*cl, *first));  // the inserted claim goes
  EXPECT_EQ(*sql::Count<UserSequence>(*cl), 0);
  auto second = TakeSequence(*cl, "acc", 5, 1000);
  ASSERT_TRUE(second && ConfirmSequence(*cl, *second, "H", 1000));
  UpdateSequenceByTxhash(*cl, "H");
  auto third = TakeSequence(*cl, "acc", 9, 1010);
  ASSERT_TRUE(third);
  ASSERT_TRUE(WithdrawSequence(*cl, *third));
  auto row = sql::Get<UserSequence>(*cl, sql::Where("account_address = 'acc'"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->TxHash, "H");
  EXPECT_EQ((*row)->SequenceNum, 5u);
  EXPECT_EQ((*row)->Status, 1);
}

TEST_F(ClientDbTest, TwoThreadsSendingOneSequenceOnePasses) {
  for (int round = 0; round < 50; ++round) {
    std::string account = "acc" + std::to_string(round);
    std::atomic<int> passed{0};
    std::thread t1([&] { passed += TakeSequence(*cl, account, 3, 500).has_value(); });
    std::thread t2([&] { passed += TakeSequence(*cl, account, 3, 500).has_value(); });
    t1.join();
    t2.join();
    EXPECT_EQ(passed.load(), 1) << account;
  }
}

TEST_F(ClientDbTest, TxRetryCopiesAreKept) {
  InsertTxRetry(*cl, "H1", "0a0b", 77);
  auto rows = sql::Find<TxRetry>(*cl);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Txbytestring, "0a0b");
  EXPECT_EQ((*rows)[0].RetryTimes, 0);
}

}  // namespace
}  // namespace chain::db::client
