// The block store over a real LevelDB folder: saving and loading a chain, the stored layout byte
// for byte, broken preconditions, corrupt records and a database that refuses writes.
#include "engine/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/libs/rand/rand.h"
#include "engine/types/codec.h"
#include "engine/types/test_util.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/varint.h"
#include "platform/testing/expect_panic.h"
#include "platform/testing/hex.h"

namespace engine::store {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::testing::Unhex;
using types::Block;
using types::Commit;
using types::CommitPtr;
using types::CommitSig;

struct TempDB {
  TempDB() : dir(fs::temp_directory_path() / ("engine-store-" + libs::rand::Str(10))) {
    fs::create_directories(dir);
    Open();
  }
  ~TempDB() {
    if (db) (void)db->Close();
    fs::remove_all(dir);
  }
  void Open() { db = *platform::kv::NewDB("blockstore", platform::kv::kGoLevelDBBackend, dir.string()); }
  void Reopen() {
    (void)db->Close();
    db.reset();
    Open();
  }
  std::optional<Bytes> Get(const std::string& key) { return *db->Get(platform::AsBytes(key)); }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    auto it = *db->Iterator({}, {});
    for (; it->Valid(); it->Next()) out.push_back(platform::ToString(it->Key()));
    return out;
  }
  fs::path dir;
  std::shared_ptr<platform::kv::DB> db;
};

// A commit for block `height` with one signature; small enough to write out by hand.
CommitPtr SmallCommit(int64_t height) {
  CommitSig sig;
  sig.Flag = types::BlockIDFlag::kCommit;
  sig.ValidatorAddress = Bytes{0x04};
  sig.Timestamp = platform::gotext::Time::Unix(1, 2);
  sig.Signature = Bytes{0x05};
  return std::make_shared<Commit>(height, 1,
                                  types::BlockID{Bytes{0x01, 0x02}, types::PartSetHeader{1, Bytes{0x03}}},
                                  std::vector<CommitSig>{sig});
}

// Block `height` whose last commit is SmallCommit(height - 1), holding `txs`.
std::shared_ptr<Block> MakeTestBlock(int64_t height, types::Txs txs) {
  types::InitCodec();
  auto block = types::MakeBlock(height, std::move(txs), SmallCommit(height - 1), {});
  block->Header.Populate({10, 1}, "test-chain", platform::gotext::Time::Unix(1600000000 + height, 0),
                         types::BlockID{Bytes(32, uint8_t(height)), {1, Bytes(32, 9)}},
                         Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes{}, Bytes{}, Bytes(20, 7));
  return block;
}

struct Saved {
  std::shared_ptr<Block> block;
  std::shared_ptr<types::PartSet> parts;
  CommitPtr seen;
};

Saved SaveNext(BlockStore& bs, types::Txs txs = {platform::ToBytes("tx")}) {
  const int64_t h = bs.Height() + 1;
  Saved s{MakeTestBlock(h, std::move(txs)), nullptr, SmallCommit(h)};
  s.parts = s.block->MakePartSet(types::kBlockPartSizeBytes);
  bs.SaveBlock(s.block, s.parts, s.seen);
  return s;
}

Bytes CommitBytes(const CommitPtr& c) { return types::Cdc().MustMarshalBinaryBare(*c); }

TEST(BlockStore, EmptyStoreHasNothing) {
  TempDB t;
  BlockStore bs(t.db);
  EXPECT_EQ(bs.Height(), 0);
  for (int64_t h : {0, 1, 2}) {
    EXPECT_EQ(bs.LoadBlock(h), nullptr);
    EXPECT_EQ(bs.LoadBlockMeta(h), nullptr);
    EXPECT_EQ(bs.LoadBlockPart(h, 0), nullptr);
    EXPECT_EQ(bs.LoadBlockCommit(h), nullptr);
    EXPECT_EQ(bs.LoadSeenCommit(h), nullptr);
  }
  EXPECT_EQ(bs.LoadBlockByHash(Bytes(32, 1)), nullptr);
  EXPECT_EQ(LoadBlockStoreStateJSON(*t.db).Height, 0);
}

TEST(BlockStore, SavesAChainAndReadsItBackAfterReopening) {
  TempDB t;
  std::vector<Saved> saved;
  {
    BlockStore bs(t.db);
    saved.push_back(SaveNext(bs));
    // Block 2 spans three parts.
    saved.push_back(SaveNext(bs, {Bytes(70000, 0xAB), Bytes(70000, 0xCD), platform::ToBytes("x")}));
    saved.push_back(SaveNext(bs));
    EXPECT_EQ(bs.Height(), 3);
  }
  ASSERT_EQ(saved[1].parts->Total(), 3);
  t.Reopen();
  BlockStore bs(t.db);
  EXPECT_EQ(bs.Height(), 3);
  EXPECT_EQ(platform::ToString(*t.Get("blockStore")), R"({"height":"3"})");

  for (int64_t h = 1; h <= 3; ++h) {
    SCOPED_TRACE(h);
    const Saved& s = saved[h - 1];
    auto block = bs.LoadBlock(h);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->Marshal(), s.block->Marshal());
    EXPECT_EQ(block->Hash(), s.block->Hash());
    auto byHash = bs.LoadBlockByHash(s.block->Hash());
    ASSERT_NE(byHash, nullptr);
    EXPECT_EQ(byHash->Marshal(), s.block->Marshal());
    auto meta = bs.LoadBlockMeta(h);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->Marshal(), types::NewBlockMeta(*s.block, s.parts.get()).Marshal());
    EXPECT_EQ(meta->BlockSize, s.block->Size());
    EXPECT_EQ(meta->NumTxs, static_cast<int64_t>(s.block->Data.Txs.size()));
    for (int64_t i = 0; i < s.parts->Total(); ++i) {
      auto part = bs.LoadBlockPart(h, i);
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(part->Bytes, s.parts->GetPart(i)->Bytes);
    }
    EXPECT_EQ(bs.LoadBlockPart(h, s.parts->Total()), nullptr);
    auto seen = bs.LoadSeenCommit(h);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(CommitBytes(seen), CommitBytes(s.seen));
    // The commit for h-1 came with block h.
    auto last = bs.LoadBlockCommit(h - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(CommitBytes(last), CommitBytes(s.block->LastCommit));
  }
  EXPECT_EQ(bs.LoadBlockCommit(3), nullptr) << "the newest block has only its seen commit";
  EXPECT_EQ(bs.LoadBlockByHash(Bytes(32, 0xEE)), nullptr);

  // The reopened store goes on from its height.
  SaveNext(bs);
  EXPECT_EQ(bs.Height(), 4);
  EXPECT_NE(bs.LoadBlockCommit(3), nullptr);
}

// The first block's last commit is empty, and an empty nested record encodes to nothing; the
// block read back must still hold an empty commit and hash as the block that was saved.
TEST(BlockStore, FirstBlockWithEmptyLastCommitKeepsItsHash) {
  TempDB t;
  types::InitCodec();
  auto block = types::MakeBlock(1, {platform::ToBytes("tx")}, std::make_shared<Commit>(), {});
  block->Header.Populate({10, 1}, "test-chain", platform::gotext::Time::Unix(1600000001, 0), types::BlockID{},
                         Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes{}, Bytes{}, Bytes(20, 7));
  const Bytes hash = block->Hash();
  ASSERT_FALSE(hash.empty());
  {
    BlockStore bs(t.db);
    bs.SaveBlock(block, block->MakePartSet(types::kBlockPartSizeBytes), SmallCommit(1));
  }
  t.Reopen();
  BlockStore bs(t.db);
  for (const auto& loaded : {bs.LoadBlock(1), bs.LoadBlockByHash(hash)}) {
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded->LastCommit, nullptr);
    EXPECT_EQ(loaded->LastCommit->Size(), 0);
    EXPECT_EQ(loaded->Hash(), hash);
    EXPECT_TRUE(loaded->ValidateBasic().has_value());
  }
  // The same holds for a block decoded from its own encoding (a proposal's parts).
  Block decoded;
  ASSERT_TRUE(decoded.Unmarshal(block->Marshal()).has_value());
  EXPECT_EQ(decoded.Hash(), hash);
}

// The stored layout, byte for byte: keys, the bare encodings and the height record.
TEST(BlockStore, StoredLayoutIsExact) {
  TempDB t;
  BlockStore bs(t.db);
  auto s = SaveNext(bs, {platform::ToBytes("abc")});
  const std::string hashHex = platform::encoding::HexEncode(s.block->Hash());
  std::vector<std::string> want = {"", "BH:" + hashHex, "C:0", "H:1", "P:1:0", "SC:1", "blockStore"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(t.Keys(), want);

  EXPECT_EQ(*t.Get(""), Bytes{});
  EXPECT_EQ(platform::ToString(*t.Get("BH:" + hashHex)), "1");
  EXPECT_EQ(platform::ToString(*t.Get("blockStore")), R"({"height":"1"})");

  // Commit{2 -> height, 1 -> round, block id {hash 0102, parts {1, 03}}, one signature {flag 2,
  // address 04, time 1s 2ns, signature 05}}, bare (no length prefix).
  // Height 0 is a zero value and left out.
  const Bytes commit0 = Unhex(
      "1001" "1a0b0a020102120508011201" "03"
      "220e0802120104" "1a0408011002" "220105");
  const Bytes seen1 = Unhex(
      "0801" "1001" "1a0b0a020102120508011201" "03"
      "220e0802120104" "1a0408011002" "220105");
  EXPECT_EQ(platform::encoding::HexEncode(*t.Get("C:0")), platform::encoding::HexEncode(commit0));
  EXPECT_EQ(platform::encoding::HexEncode(*t.Get("SC:1")), platform::encoding::HexEncode(seen1));

  // The one part: field 1 (index 0) left out, field 2 the bytes, field 3 the proof of a
  // one-leaf tree {total 1, index 0 left out, leaf hash = SHA-256(0x00 || bytes)}.
  const auto& part = *s.parts->GetPart(0);
  Bytes leafInput{0x00};
  platform::Append(leafInput, part.Bytes);
  const auto leaf = platform::crypto::Sha256(leafInput);
  Bytes proof = Unhex("0801" "1a20");
  proof.insert(proof.end(), leaf.begin(), leaf.end());
  Bytes wantPart{0x12};
  platform::encoding::PutUvarint(wantPart, part.Bytes.size());
  platform::Append(wantPart, part.Bytes);
  wantPart.push_back(0x1a);
  wantPart.push_back(static_cast<uint8_t>(proof.size()));
  platform::Append(wantPart, proof);
  EXPECT_EQ(platform::encoding::HexEncode(*t.Get("P:1:0")), platform::encoding::HexEncode(wantPart));

  // The parts hold the length-prefixed block; the meta record is the bare meta, beginning with
  // its block id (field 1).
  const Bytes lp = types::Cdc().MustMarshalBinaryLengthPrefixed(*s.block);
  EXPECT_EQ(Bytes(part.Bytes.begin(), part.Bytes.end()), lp);
  const Bytes meta = *t.Get("H:1");
  ASSERT_FALSE(meta.empty());
  EXPECT_EQ(meta[0], 0x0a);
  EXPECT_EQ(meta, types::NewBlockMeta(*s.block, s.parts.get()).Marshal());
}

TEST(BlockStore, KeysAreDecimalWithoutPadding) {
  EXPECT_EQ(calcBlockMetaKey(1234567), "H:1234567");
  EXPECT_EQ(calcBlockPartKey(10, 2), "P:10:2");
  EXPECT_EQ(calcBlockCommitKey(0), "C:0");
  EXPECT_EQ(calcSeenCommitKey(99), "SC:99");
  EXPECT_EQ(calcBlockHashKey(Bytes{0xAB, 0x01}), "BH:ab01");
}

TEST(BlockStore, BrokenPreconditionsWriteNothing) {
  TempDB t;
  BlockStore bs(t.db);
  for (int i = 0; i < 3; ++i) SaveNext(bs);
  const auto keysBefore = t.Keys();

  auto b5 = MakeTestBlock(5, {});
  EXPECT_PANIC(bs.SaveBlock(b5, b5->MakePartSet(types::kBlockPartSizeBytes), SmallCommit(5)),
               "BlockStore can only save contiguous blocks. Wanted 4, got 5");
  auto b3 = MakeTestBlock(3, {});
  EXPECT_PANIC(bs.SaveBlock(b3, b3->MakePartSet(types::kBlockPartSizeBytes), SmallCommit(3)),
               "BlockStore can only save contiguous blocks. Wanted 4, got 3");
  EXPECT_PANIC(bs.SaveBlock(nullptr, nullptr, nullptr), "BlockStore can only save a non-nil block");

  // Block 4 with a part set lacking one of its two parts.
  auto b4 = MakeTestBlock(4, {Bytes(70000, 1)});
  auto full = b4->MakePartSet(types::kBlockPartSizeBytes);
  ASSERT_EQ(full->Total(), 2);
  auto partial = types::PartSet::NewFromHeader(full->Header());
  ASSERT_TRUE(partial->AddPart(full->GetPart(0)).has_value());
  EXPECT_PANIC(bs.SaveBlock(b4, partial, SmallCommit(4)),
               "BlockStore can only save complete block part sets");
  EXPECT_PANIC(bs.SaveBlock(b4, nullptr, SmallCommit(4)),
               "BlockStore can only save complete block part sets");

  EXPECT_EQ(t.Keys(), keysBefore);
  EXPECT_EQ(bs.Height(), 3);
  bs.SaveBlock(b4, full, SmallCommit(4));
  EXPECT_EQ(bs.Height(), 4);
}

TEST(BlockStore, CorruptRecordsAreFatalWithTheirTexts) {
  struct Case {
    const char* name;
    std::string key;
    Bytes value;
    std::function<void(BlockStore&)> load;
    std::string wantPrefix;
  };
  const Bytes garbage = Unhex("ffffffff");
  const Case cases[] = {
      {"meta", "H:1", garbage, [](BlockStore& bs) { bs.LoadBlockMeta(1); }, "Error reading block meta: "},
      {"meta through block", "H:1", garbage, [](BlockStore& bs) { bs.LoadBlock(1); },
       "Error reading block meta: "},
      {"part", "P:1:0", garbage, [](BlockStore& bs) { bs.LoadBlockPart(1, 0); },
       "Error reading block part: "},
      {"part through block", "P:1:0", garbage, [](BlockStore& bs) { bs.LoadBlock(1); },
       "Error reading block part: "},
      {"part bytes not a block", "P:1:0", Unhex("1203050607"),
       [](BlockStore& bs) { bs.LoadBlock(1); }, "Error reading block: "},
      {"commit", "C:0", garbage, [](BlockStore& bs) { bs.LoadBlockCommit(0); },
       "Error reading block commit: "},
      {"seen commit", "SC:1", garbage, [](BlockStore& bs) { bs.LoadSeenCommit(1); },
       "Error reading block seen commit: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDB t;
    BlockStore bs(t.db);
    SaveNext(bs);
    ASSERT_TRUE(t.db->Set(platform::AsBytes(c.key), c.value));
    try {
      c.load(bs);
      ADD_FAILURE() << "no failure raised";
    } catch (const platform::Panic& p) {
      EXPECT_TRUE(std::string(p.what()).starts_with(c.wantPrefix)) << p.what();
    }
  }

  TempDB t;
  {
    BlockStore bs(t.db);
    auto s = SaveNext(bs, {Bytes(70000, 3)});
    ASSERT_TRUE(t.db->Delete(platform::AsBytes("P:1:1")));
    EXPECT_PANIC(bs.LoadBlock(1), "Error reading block: part 1 of 2 of block 1 is missing");
    ASSERT_TRUE(t.db->Set(platform::AsBytes(calcBlockHashKey(s.block->Hash())), platform::AsBytes("abc")));
    EXPECT_PANIC(bs.LoadBlockByHash(s.block->Hash()),
                 "failed to extract height from abc: strconv.ParseInt: parsing \"abc\": invalid syntax");
  }
  ASSERT_TRUE(t.db->Set(platform::AsBytes("blockStore"), platform::AsBytes("{")));
  EXPECT_PANIC(BlockStore bs(t.db), "Could not unmarshal bytes: 7B");
}

TEST(BlockStore, RefusedWriteIsFatalAndLeavesTheHeight) {
  TempDB t;
  BlockStore bs(t.db);
  SaveNext(bs);
  ASSERT_TRUE(t.db->Close());
  auto b2 = MakeTestBlock(2, {});
  try {
    bs.SaveBlock(b2, b2->MakePartSet(types::kBlockPartSizeBytes), SmallCommit(2));
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_TRUE(std::string(p.what()).starts_with("BlockStore could not save block 2: ")) << p.what();
  }
  EXPECT_EQ(bs.Height(), 1);
  EXPECT_THROW(SaveBlockStoreStateJSON(*t.db, {5}), platform::Panic);
  t.Open();
}

// Readers that see height h can load block h while the writer goes on.
TEST(BlockStore, ReadersSeeOnlyCompleteBlocks) {
  TempDB t;
  BlockStore bs(t.db);
  std::atomic<bool> stop{false};
  std::atomic<int> loads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const int64_t h = bs.Height();
        if (h == 0) continue;
        auto block = bs.LoadBlock(h);
        EXPECT_NE(block, nullptr);
        EXPECT_NE(bs.LoadSeenCommit(h), nullptr);
        if (block) { EXPECT_EQ(block->Header.Height, h); }
        ++loads;
      }
    });
  }
  for (int i = 0; i < 30; ++i) SaveNext(bs);
  while (loads.load() < 3) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bs.Height(), 30);
}

}  // namespace
}  // namespace engine::store
