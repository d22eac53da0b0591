#include "engine/types/record_decoder.h"

#include <gtest/gtest.h>

#include "engine/types/test_util.h"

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

TEST(RecordDecoderTest, BlockRoundTrip) {
  auto block = SampleBlock();
  const Bytes bz = block->Marshal();
  auto back = UnmarshalBlock(bz);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ((*back)->Marshal(), bz);
  EXPECT_EQ((*back)->Hash(), block->Hash());
  EXPECT_TRUE((*back)->ValidateBasic().has_value());
  ASSERT_EQ((*back)->Data.Txs.size(), 3u);
  EXPECT_TRUE((*back)->Data.Txs[1].empty());
  ASSERT_EQ((*back)->Evidence.Evidence.size(), 1u);
  EXPECT_TRUE((*back)->Evidence.Evidence[0]->Equal(*block->Evidence.Evidence[0]));

  auto ps = block->MakePartSet(kBlockPartSizeBytes);
  auto meta = NewBlockMeta(*block, ps.get());
  auto metaBack = UnmarshalBlockMeta(meta.Marshal());
  ASSERT_TRUE(metaBack.has_value());
  EXPECT_EQ(metaBack->Marshal(), meta.Marshal());
  EXPECT_TRUE(metaBack->ValidateBasic().has_value());
}

TEST(RecordDecoderTest, VoteRoundTripAndZeroTime) {
  Vote v = MakeVote(Key(2), 3, SignedMsgType::kPrecommit, 9, 2, MakeBlockID(4));
  Bytes bz;
  v.AppendTo(bz);
  auto back = UnmarshalVote(bz);
  ASSERT_TRUE(back.has_value());
  Bytes again;
  back->AppendTo(again);
  EXPECT_EQ(again, bz);
  EXPECT_EQ(back->SignBytes("c"), v.SignBytes("c"));

  auto empty = UnmarshalVote(Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Timestamp, platform::gotext::Time::Unix(0, 0));
}

TEST(RecordDecoderTest, MalformedInputIsRefused) {
  auto block = SampleBlock();
  const Bytes bz = block->Marshal();
  struct Case {
    std::string name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"truncated", Bytes(bz.begin(), bz.begin() + static_cast<long>(bz.size() / 2))},
      {"fields out of order", {0x10, 0x01, 0x08, 0x01}},
      {"field twice", {0x08, 0x01, 0x08, 0x02}},
      {"wrong wire type", {0x0D, 0, 0, 0, 0}},
      {"bad key", {0x07}},
      {"length past end", {0x0A, 0x05, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(UnmarshalBlock(c.input).has_value()) << c.name;
  }
  // A vote type beyond one byte, a time beyond year 9999, evidence of an unknown kind.
  EXPECT_FALSE(UnmarshalVote(Bytes{0x08, 0x80, 0x02}).has_value());
  EXPECT_FALSE(UnmarshalVote(Bytes{0x2A, 0x07, 0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}).has_value());
  EXPECT_FALSE(UnmarshalEvidence(Bytes{1, 2, 3, 4}).has_value());
  EXPECT_FALSE(UnmarshalEvidence(Bytes{1, 2}).has_value());
}

}  // namespace
}  // namespace engine::types
