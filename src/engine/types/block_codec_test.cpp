// Blocks, block records, votes and evidence read back from their binary forms: round trips keep
// every byte and hash, and malformed input is refused with nothing half-returned.
#include <gtest/gtest.h>

#include "engine/types/block.h"
#include "engine/types/codec.h"
#include "engine/types/test_util.h"
#include "platform/testing/hex.h"

namespace engine::types {
namespace {

using platform::Bytes;
using testing::Key;
using testing::MakeBlockID;
using testing::MakeVote;

std::shared_ptr<Block> SampleBlock() {
  auto key = Key(1);
  const BlockID last = MakeBlockID(7);
  Vote v = MakeVote(key, 0, SignedMsgType::kPrecommit, 1, 0, last);
  auto commit = std::make_shared<Commit>(
      1, 0, last, std::vector<CommitSig>{CommitSigFromVote(&v), CommitSig::NewAbsent()});
  auto a = std::make_shared<Vote>(MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0, MakeBlockID(1)));
  auto b = std::make_shared<Vote>(MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0, MakeBlockID(2)));
  auto block = MakeBlock(2, {platform::ToBytes("tx1"), Bytes{}, Bytes(300, 7)}, commit,
                         {NewDuplicateVoteEvidence(key.PubKey(), a, b)});
  block->Header.Populate({10, 1}, "chain", platform::gotext::Time::Unix(100, 5), last, Bytes(32, 1),
                         Bytes(32, 2), Bytes(32, 3), Bytes{9}, Bytes(32, 4), key.PubKey()->Address());
  return block;
}

TEST(BlockCodecTest, BlockRoundTrip) {
  auto block = SampleBlock();
  const Bytes bz = block->Marshal();
  Block back;
  ASSERT_TRUE(back.Unmarshal(bz));
  EXPECT_EQ(back.Marshal(), bz);
  EXPECT_EQ(back.Hash(), block->Hash());
  EXPECT_TRUE(back.ValidateBasic().has_value());
  ASSERT_EQ(back.Data.Txs.size(), 3u);
  EXPECT_TRUE(back.Data.Txs[1].empty());
  ASSERT_EQ(back.Evidence.Evidence.size(), 1u);
  EXPECT_TRUE(back.Evidence.Evidence[0]->Equal(*block->Evidence.Evidence[0]));

  auto ps = block->MakePartSet(kBlockPartSizeBytes);
  auto meta = NewBlockMeta(*block, ps.get());
  BlockMeta metaBack;
  ASSERT_TRUE(metaBack.Unmarshal(meta.Marshal()));
  EXPECT_EQ(metaBack.Marshal(), meta.Marshal());
  EXPECT_TRUE(metaBack.ValidateBasic().has_value());
}

TEST(BlockCodecTest, VoteRoundTripAndZeroTime) {
  Vote v = MakeVote(Key(2), 3, SignedMsgType::kPrecommit, 9, 2, MakeBlockID(4));
  const Bytes bz = Cdc().MustMarshalBinaryBare(v);
  Vote back;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(bz, back));
  EXPECT_EQ(Cdc().MustMarshalBinaryBare(back), bz);
  EXPECT_EQ(back.SignBytes("c"), v.SignBytes("c"));

  // A time field left out held the Unix epoch, whose encoding is empty.
  Vote empty;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(Bytes{}, empty));
  EXPECT_EQ(empty.Timestamp, platform::gotext::Time::Unix(0, 0));
}

// A record decoded into one that held another value ends up as if decoded into a fresh one:
// nothing of the old value survives, and the data's cached hash is that of the new transactions.
TEST(BlockCodecTest, DecodingIntoAUsedRecordKeepsNothingOfIt) {
  Vote full = MakeVote(Key(2), 3, SignedMsgType::kPrecommit, 9, 2, MakeBlockID(4));
  Vote sparse;
  sparse.Height = 5;
  for (const Vote* next : {&sparse, &full}) {
    Vote used = full;
    const Bytes bz = Cdc().MustMarshalBinaryBare(*next);
    ASSERT_TRUE(Cdc().UnmarshalBinaryBare(bz, used));
    Vote fresh;
    ASSERT_TRUE(Cdc().UnmarshalBinaryBare(bz, fresh));
    EXPECT_EQ(Cdc().MustMarshalBinaryBare(used), bz);
    EXPECT_EQ(used.ValidatorAddress, fresh.ValidatorAddress);
    EXPECT_EQ(used.Signature, fresh.Signature);
    EXPECT_TRUE(used.BlockID.Equals(fresh.BlockID));
    EXPECT_EQ(used.Timestamp, fresh.Timestamp);
  }

  auto first = SampleBlock();
  auto second = MakeBlock(3, {platform::ToBytes("other")}, nullptr, {});
  Block used;
  ASSERT_TRUE(used.Unmarshal(first->Marshal()));
  EXPECT_EQ(used.Data.Hash(), first->Data.Hash());  // cached now
  ASSERT_TRUE(used.Unmarshal(second->Marshal()));
  EXPECT_EQ(used.Data.Txs, second->Data.Txs);
  EXPECT_EQ(used.Data.Hash(), second->Data.Hash());
  EXPECT_TRUE(used.Evidence.Evidence.empty());
  ASSERT_NE(used.LastCommit, nullptr);  // nothing of the first block's commit is kept
  EXPECT_EQ(used.LastCommit->Size(), 0);
  EXPECT_EQ(used.Marshal(), second->Marshal());
}

// An empty entry in a block's evidence list decodes as a null evidence: validation refuses it,
// and hashing and printing the block do not follow it.
TEST(BlockCodecTest, EmptyEvidenceEntryIsRefusedNotFollowed) {
  auto block = SampleBlock();
  (void)block->Hash();  // fills the header's hashes
  block->Evidence.Evidence.push_back(nullptr);
  Block back;
  ASSERT_TRUE(back.Unmarshal(block->Marshal()));
  ASSERT_EQ(back.Evidence.Evidence.size(), 2u);
  EXPECT_EQ(back.Evidence.Evidence[1], nullptr);
  auto r = back.ValidateBasic();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid evidence (#1): nil evidence");
  EXPECT_EQ(back.Evidence.Hash().size(), 32u);
  EXPECT_NE(back.String().find("Evidence:nil-Evidence"), std::string::npos);

  // The block the fuzzer found: evidence data holding one empty entry.
  Block found;
  ASSERT_TRUE(found.Unmarshal(platform::testing::Unhex("1A0A0A0030E7D27D986DFC00")));
  EXPECT_FALSE(found.ValidateBasic());
  (void)found.Hash();
  EXPECT_NE(found.String().find("nil-Evidence"), std::string::npos);
}

// An empty last commit and an absent one encode alike (to nothing), so the encoding cannot tell
// them apart. Every block is made with a commit (the first one with an empty commit), so a
// decoded block gets an empty commit back and hashes as the block that was encoded.
TEST(BlockCodecTest, AbsentAndEmptyLastCommit) {
  InitCodec();
  Block absent;
  EXPECT_EQ(absent.LastCommit, nullptr);
  Block empty;
  empty.LastCommit = std::make_shared<Commit>();
  EXPECT_EQ(empty.Marshal(), absent.Marshal());
  for (const Bytes& bz : {Bytes{0x22, 0x00} /* field 4 with an empty body */, absent.Marshal()}) {
    Block back;
    ASSERT_TRUE(back.Unmarshal(bz));
    ASSERT_NE(back.LastCommit, nullptr);
    EXPECT_EQ(back.LastCommit->Size(), 0);
  }
  auto first = MakeBlock(1, {platform::ToBytes("tx")}, std::make_shared<Commit>(), {});
  first->Header.Populate({10, 1}, "test-chain", platform::gotext::Time::Unix(1600000001, 0), BlockID{}, Bytes(32, 1),
                         Bytes(32, 2), Bytes(32, 3), Bytes{}, Bytes{}, Bytes(20, 7));
  const Bytes hash = first->Hash();
  ASSERT_FALSE(hash.empty());
  Block back;
  ASSERT_TRUE(back.Unmarshal(first->Marshal()));
  EXPECT_EQ(back.Hash(), hash);
  // Above the first height an empty commit is refused as a nil one was.
  Block later;
  ASSERT_TRUE(later.Unmarshal(MakeBlock(2, {}, nullptr, {})->Marshal()));
  later.Header.Height = 2;
  EXPECT_FALSE(later.ValidateBasic());
}

TEST(BlockCodecTest, MalformedInputIsRefused) {
  auto block = SampleBlock();
  const Bytes bz = block->Marshal();
  struct Case {
    std::string name;
    Bytes input;
    std::string error;  // a part of the refusal text
  };
  const Case cases[] = {
      {"truncated", Bytes(bz.begin(), bz.begin() + static_cast<long>(bz.size() / 2)), ""},
      {"fields out of order", {0x12, 0x00, 0x0A, 0x00}, "encountered field #1 after field #2"},
      {"wrong wire type after a good field", {0x0A, 0x00, 0x10, 0x01}, "for # 2 of types.Block"},
      {"field twice", {0x0A, 0x00, 0x0A, 0x00}, "field #1 of types.Block appears twice"},
      {"wrong wire type", {0x0D, 0, 0, 0, 0}, "expected field type ByteLength for # 1 of types.Block"},
      {"bad key", {0x07}, ""},
      {"length past end", {0x0A, 0x05, 0x01}, ""},
      {"oversized length", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}, ""},
      {"evidence of an unknown kind", {0x1A, 0x06, 0x0A, 0x04, 1, 2, 3, 4}, "unrecognized prefix bytes"},
  };
  for (const auto& c : cases) {
    Block out;
    auto r = out.Unmarshal(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
  }
  // A vote type beyond one byte, a time beyond year 9999.
  Vote v;
  EXPECT_FALSE(Cdc().UnmarshalBinaryBare(Bytes{0x08, 0x80, 0x02}, v));
  EXPECT_FALSE(Cdc().UnmarshalBinaryBare(
      Bytes{0x2A, 0x07, 0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, v));
  // Evidence too short for its prefix bytes, or under a prefix nobody registered.
  EvidencePtr ev;
  EXPECT_FALSE(Cdc().UnmarshalBinaryBare(Bytes{1, 2}, ev));
  EXPECT_FALSE(Cdc().UnmarshalBinaryBare(Bytes{1, 2, 3, 4}, ev));
}

}  // namespace
}  // namespace engine::types
