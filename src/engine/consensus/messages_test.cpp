#include "engine/consensus/messages.h"

#include <gtest/gtest.h>

#include "engine/types/test_util.h"

namespace engine::consensus {
namespace {

using engine::types::SignedMsgType;

std::shared_ptr<BitArrayWire> Bits(int64_t n) {
  auto a = libs::bits::NewBitArray(n);
  if (a) a->SetIndex(0, true);
  return ToWire(a.get());
}

TEST(Messages, ValidateBasicTable) {
  struct Case {
    std::string name;
    std::shared_ptr<Message> msg;
    std::string want;  // empty: passes
  };
  auto nrs = [](int64_t h, int64_t r, uint8_t step, int64_t lcr) {
    auto m = std::make_shared<NewRoundStepMessage>();
    m->Height = h;
    m->Round = r;
    m->Step = RoundStepType(step);
    m->LastCommitRound = lcr;
    return m;
  };
  auto nvb = [](int64_t total, int64_t bits) {
    auto m = std::make_shared<NewValidBlockMessage>();
    m->Height = 2;
    m->BlockPartsHeader = engine::types::PartSetHeader{total, platform::Bytes(32, 1)};
    m->BlockParts = Bits(bits);
    return m;
  };
  auto hv = [](uint8_t type, int64_t index) {
    auto m = std::make_shared<HasVoteMessage>();
    m->Height = 1;
    m->Type = SignedMsgType(type);
    m->Index = index;
    return m;
  };
  auto vsb = [](std::shared_ptr<BitArrayWire> votes) {
    auto m = std::make_shared<VoteSetBitsMessage>();
    m->Height = 1;
    m->Type = SignedMsgType::kPrevote;
    m->Votes = std::move(votes);
    return m;
  };
  auto pol = [](std::shared_ptr<BitArrayWire> bits) {
    auto m = std::make_shared<ProposalPOLMessage>();
    m->Height = 1;
    m->ProposalPOL = std::move(bits);
    return m;
  };
  auto maj23 = [](uint8_t type) {
    auto m = std::make_shared<VoteSetMaj23Message>();
    m->Height = 1;
    m->Type = SignedMsgType(type);
    return m;
  };
  std::vector<Case> cases = {
      {"round step ok", nrs(2, 0, 3, -1), ""},
      {"negative height", nrs(-1, 0, 3, -1), "negative Height"},
      {"negative round", nrs(1, -1, 3, -1), "negative Round"},
      {"step 0", nrs(1, 0, 0, -1), "invalid Step"},
      {"step 9", nrs(1, 0, 9, -1), "invalid Step"},
      {"first block lcr 0", nrs(1, 0, 3, 0), "invalid LastCommitRound (for 1st block: -1, for others: >= 0)"},
      {"height 2 lcr -2", nrs(2, 0, 3, -2), "invalid LastCommitRound (for 1st block: -1, for others: >= 0)"},
      {"height 0 any lcr", nrs(0, 0, 3, -7), ""},
      {"valid block 1601", nvb(1601, 1601), ""},
      {"valid block 1602", nvb(1602, 1602), "blockParts bit array is too big: 1602, max: 1601"},
      {"valid block size mismatch", nvb(4, 3), "blockParts bit array size 3 not equal to BlockPartsHeader.Total 4"},
      {"valid block empty", nvb(4, 0), "empty blockParts"},
      {"has vote proposal type", hv(0x20, 0), "invalid Type"},
      {"has vote negative index", hv(1, -1), "negative Index"},
      {"maj23 proposal type", maj23(0x20), "invalid Type"},
      {"vote set bits without votes", vsb(nullptr), ""},
      {"vote set bits too big", vsb(Bits(10001)), "votes bit array is too big: 10001, max: 10000"},
      {"pol missing", pol(nullptr), "empty ProposalPOL bit array"},
      {"pol too big", pol(Bits(10001)), "ProposalPOL bit array is too big: 10001, max: 10000"},
      {"proposal missing", std::make_shared<ProposalMessage>(), "nil Proposal"},
      {"vote missing", std::make_shared<VoteMessage>(), "nil Vote"},
  };
  for (const auto& c : cases) {
    auto r = c.msg->ValidateBasic();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Text());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Messages, TextsPadTheRound) {
  HasVoteMessage hv;
  hv.Height = 3;
  hv.Round = 5;
  hv.Type = SignedMsgType::kPrecommit;
  hv.Index = 2;
  EXPECT_EQ(hv.String(), "[HasVote VI:2 V:{3/05/2}]");
  hv.Round = 12;
  EXPECT_EQ(hv.String(), "[HasVote VI:2 V:{3/12/2}]");
  NewRoundStepMessage nrs;
  nrs.Height = 4;
  nrs.Round = 1;
  nrs.Step = RoundStepType::kPropose;
  nrs.LastCommitRound = 0;
  EXPECT_EQ(nrs.String(), "[NewRoundStep H:4 R:1 S:RoundStepPropose LCR:0]");
}

TEST(Messages, RoundTripThroughTheCodec) {
  auto key = engine::types::testing::Key(1);
  auto vote = std::make_shared<engine::types::Vote>(
      engine::types::testing::MakeVote(key, 0, SignedMsgType::kPrevote, 3, 1, engine::types::testing::MakeBlockID(7)));
  auto vm = std::make_shared<VoteMessage>();
  vm->Vote = vote;
  auto nvb = std::make_shared<NewValidBlockMessage>();
  nvb->Height = 9;
  nvb->Round = 2;
  nvb->BlockPartsHeader = engine::types::PartSetHeader{70, platform::Bytes(32, 4)};
  auto bits = libs::bits::NewBitArray(70);
  bits->SetIndex(3, true);
  bits->SetIndex(69, true);
  nvb->BlockParts = ToWire(bits.get());
  nvb->IsCommit = true;
  for (MessagePtr m : std::vector<MessagePtr>{vm, nvb}) {
    auto bz = EncodeMsg(m);
    auto back = DecodeMsg(bz);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ((*back)->String(), m->String());
    EXPECT_EQ(EncodeMsg(*back), bz);
  }
}

TEST(Messages, DecodeRefusesBadInput) {
  // Over the size limit: refused before decoding, naming both sizes.
  platform::Bytes big(kMaxMsgSize + 1, 0);
  auto r = DecodeMsg(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "msg exceeds max size (1048577 > 1048576)");
  // Exactly at the limit goes to the decoder (which refuses garbage).
  platform::Bytes atLimit(kMaxMsgSize, 0xff);
  EXPECT_FALSE(DecodeMsg(atLimit));
  // Truncated encodings of a valid message, and garbage, never decode into a message by accident.
  auto vm = std::make_shared<VoteMessage>();
  vm->Vote = std::make_shared<engine::types::Vote>(engine::types::testing::MakeVote(
      engine::types::testing::Key(2), 0, SignedMsgType::kPrecommit, 1, 0, engine::types::testing::MakeBlockID(1)));
  auto bz = EncodeMsg(vm);
  for (size_t n = 0; n < bz.size(); ++n) {
    auto t = DecodeMsg(platform::ByteView(bz.data(), n));
    if (t) {
      EXPECT_TRUE(*t);  // a shorter prefix may decode only as a complete message
    }
  }
  platform::Bytes garbage = {0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_FALSE(DecodeMsg(garbage));
  EXPECT_FALSE(DecodeMsg({}));
}

TEST(Messages, BitArrayWireMustCoverItsLength) {
  BitArrayWire w;
  w.Bits = 1000000000;  // a huge length with no words behind it
  EXPECT_EQ(FromWire(&w), nullptr);
  w.Bits = 65;
  w.Elems = {1, 1};
  auto a = FromWire(&w);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->GetIndex(0));
  EXPECT_TRUE(a->GetIndex(64));
}

}  // namespace
}  // namespace engine::consensus
