#include "engine/types/vote.h"

#include <gtest/gtest.h>

#include "engine/types/codec.h"
#include "engine/types/canonical.h"
#include "engine/types/test_util.h"
#include "platform/amino/amino.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace engine::types {
namespace {

using platform::Bytes;
using testing::Key;
using testing::MakeBlockID;
using testing::MakeVote;

Bytes Fixed(int64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VoteSignBytesTest, CanonicalLayout) {
  Vote v;
  v.Type = SignedMsgType::kPrecommit;
  v.Height = 5;
  v.Round = 3;
  v.BlockID = BlockID{Bytes(32, 0xAA), PartSetHeader{2, Bytes(32, 0xBB)}};
  v.Timestamp = platform::gotext::Time::Unix(1, 2);
  const Bytes psh = Cat({{0x0A, 32}, Bytes(32, 0xBB), {0x10, 0x02}});  // hash first, then total
  const Bytes bid = Cat({{0x0A, 32}, Bytes(32, 0xAA), {0x12, static_cast<uint8_t>(psh.size())}, psh});
  const Bytes body = Cat({{0x08, 0x02}, {0x11}, Fixed(5), {0x19}, Fixed(3),
                          {0x22, static_cast<uint8_t>(bid.size())}, bid,
                          {0x2A, 0x04, 0x08, 0x01, 0x10, 0x02}, {0x32, 0x02, 'c', 'h'}});
  const Bytes want = Cat({{static_cast<uint8_t>(body.size())}, body});
  EXPECT_EQ(v.SignBytes("ch"), want);

  // A vote for nil: no block id field at all; the zero time is written with its seconds.
  Vote nil;
  nil.Type = SignedMsgType::kPrevote;
  const Bytes zeroTime = {0x2A, 0x0B, 0x08, 0x80, 0x92, 0xB8, 0xC3, 0x98, 0xFE, 0xFF, 0xFF, 0xFF, 0x01};
  const Bytes nilBody = Cat({{0x08, 0x01}, zeroTime});
  EXPECT_EQ(nil.SignBytes(""), Cat({{static_cast<uint8_t>(nilBody.size())}, nilBody}));
}

// The proposal is signed with type 32 whatever its own type, and its POL round as 8 bytes.
TEST(VoteSignBytesTest, ProposalLayout) {
  Proposal p;
  p.Height = 7;
  p.Round = 2;
  p.POLRound = -1;
  p.BlockID = MakeBlockID(3, 4);
  p.Timestamp = platform::gotext::Time::Unix(1600000000, 5);
  const std::string want = "7D082011070000000000000019020000000000000021FFFFFFFFFFFFFFFF2A480A20030303030303030303030303030303030303030303030303030303030303030312240A20FCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFC100432080880A0F8FA0510053A0A746573742D636861696E";
  EXPECT_EQ(platform::encoding::HexEncodeUpper(p.SignBytes("test-chain")), want);
  p.Type = SignedMsgType::kPrevote;
  EXPECT_EQ(platform::encoding::HexEncodeUpper(p.SignBytes("test-chain")), want);
}

TEST(VoteSignBytesTest, OnlySignedFieldsMatter) {
  auto key = Key(1);
  const Vote base = MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0, MakeBlockID(1));
  Vote v = base;
  v.ValidatorIndex = 9;
  v.ValidatorAddress = Bytes(20, 7);
  v.Signature = Bytes(64, 1);
  EXPECT_EQ(v.SignBytes("c"), base.SignBytes("c"));
  v.Round = 1;
  EXPECT_NE(v.SignBytes("c"), base.SignBytes("c"));
  EXPECT_NE(base.SignBytes("c"), base.SignBytes("d"));

  Proposal p;
  p.Height = 3;
  p.BlockID = MakeBlockID(2);
  const Bytes pb = p.SignBytes("c");
  p.Type = SignedMsgType::kPrevote;
  EXPECT_EQ(p.SignBytes("c"), pb);
  p.POLRound = 0;
  EXPECT_NE(p.SignBytes("c"), pb);
}

TEST(VoteTest, VerifyChecksSignerAndSignature) {
  auto key = Key(1);
  auto other = Key(2);
  const Vote v = MakeVote(key, 0, SignedMsgType::kPrecommit, 10, 2, MakeBlockID(3));
  EXPECT_TRUE(v.Verify("test-chain", *key.PubKey()).has_value());
  EXPECT_EQ(v.Verify("test-chain", *other.PubKey()).error().Text(), "invalid validator address");
  EXPECT_EQ(v.Verify("other-chain", *key.PubKey()).error().Text(), "invalid signature");
  EXPECT_TRUE(v.Verify("other-chain", *key.PubKey()).error().Is(ErrVoteInvalidSignature()));
}

TEST(VoteTest, ValidateBasicInOrder) {
  auto key = Key(1);
  const Vote good = MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0, MakeBlockID(3));
  struct Case {
    std::function<void(Vote&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Vote&) {}, ""},
      {[](Vote& v) { v.BlockID = BlockID{}; }, ""},  // a vote for nil
      {[](Vote& v) { v.Type = SignedMsgType::kProposal; }, "invalid Type"},
      {[](Vote& v) { v.Height = -1; }, "negative Height"},
      {[](Vote& v) { v.Round = -1; }, "negative Round"},
      {[](Vote& v) { v.BlockID.Hash = Bytes(31, 1); }, "wrong BlockID: wrong Hash"},
      {[](Vote& v) { v.BlockID.PartsHeader.Total = -1; },
       "wrong BlockID: wrong PartsHeader: negative Total"},
      {[](Vote& v) { v.BlockID.PartsHeader = PartSetHeader{}; },
       "blockID must be either empty or complete, got: "
       "0303030303030303030303030303030303030303030303030303030303030303:0:000000000000"},
      {[](Vote& v) { v.ValidatorAddress = Bytes(19, 1); },
       "expected ValidatorAddress size to be 20 bytes, got 19 bytes"},
      {[](Vote& v) { v.ValidatorIndex = -1; }, "negative ValidatorIndex"},
      {[](Vote& v) { v.Signature.clear(); }, "signature is missing"},
      {[](Vote& v) { v.Signature = Bytes(64, 1); }, ""},
      {[](Vote& v) { v.Signature = Bytes(65, 1); }, "signature is too big (max: 64)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Vote v = good;
    cases[i].change(v);
    auto r = v.ValidateBasic();
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
}

TEST(VoteTest, TextForm) {
  Vote v;
  v.Type = SignedMsgType::kPrecommit;
  v.Height = 5;
  v.Round = 3;
  v.BlockID = BlockID{Bytes{0xAB, 0xCD}, {}};
  v.ValidatorAddress = Bytes(20, 0x11);
  v.ValidatorIndex = 4;
  v.Signature = Bytes(10, 0x22);
  v.Timestamp = platform::gotext::Time::Unix(1600000000, 500000000);
  EXPECT_EQ(v.String(),
            "Vote{4:111111111111 5/03/2(Precommit) ABCD00000000 222222222222 @ 2020-09-13T12:26:40.5Z}");
  EXPECT_EQ(VoteString(nullptr), "nil-Vote");
  v.Type = SignedMsgType::kProposal;
  EXPECT_THROW(v.String(), platform::Panic);
}

TEST(ProposalTest, ValidateBasicInOrder) {
  Proposal good;
  good.Height = 1;
  good.BlockID = MakeBlockID(4);
  good.Signature = Bytes(64, 1);
  struct Case {
    std::function<void(Proposal&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Proposal&) {}, ""},
      {[](Proposal& p) { p.Type = SignedMsgType::kPrevote; }, "invalid Type"},
      {[](Proposal& p) { p.Height = -1; }, "negative Height"},
      {[](Proposal& p) { p.Round = -1; }, "negative Round"},
      {[](Proposal& p) { p.POLRound = -2; }, "negative POLRound (exception: -1)"},
      {[](Proposal& p) { p.BlockID.Hash = Bytes(33, 1); }, "wrong BlockID: wrong Hash"},
      {[](Proposal& p) { p.BlockID = BlockID{}; },
       "expected a complete, non-empty BlockID, got: :0:000000000000"},
      {[](Proposal& p) { p.Signature.clear(); }, "signature is missing"},
      {[](Proposal& p) { p.Signature = Bytes(65, 1); }, "signature is too big (max: 64)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Proposal p = good;
    cases[i].change(p);
    auto r = p.ValidateBasic();
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
  good.Timestamp = platform::gotext::Time::Unix(0, 0);
  EXPECT_EQ(good.String(),
            "Proposal{1/0 (0404040404040404040404040404040404040404040404040404040404040404:1:"
            "FBFBFBFBFBFB, -1) 010101010101 @ 1970-01-01T00:00:00Z}");
}

}  // namespace
}  // namespace engine::types

namespace engine::types {
namespace {

TEST(VoteTest, LargestVoteFitsTheReservedRoom) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Vote v;
  v.Type = SignedMsgType::kPrecommit;
  v.Height = kMax;
  v.Round = kMax;
  v.BlockID = BlockID{platform::Bytes(32, 0xFF), PartSetHeader{kMax, platform::Bytes(32, 0xFF)}};
  v.Timestamp = platform::gotext::Time::Unix(253402300799, 999999999);
  v.ValidatorAddress = platform::Bytes(20, 0xFF);
  v.ValidatorIndex = kMax;
  v.Signature = platform::Bytes(kMaxSignatureSize, 0xFF);
  const platform::Bytes bz = PlainCdc().MustMarshalBinaryBare(v);
  // As an entry of a list: key, length, body.
  EXPECT_LE(bz.size() + 1 + 2, 223u);
}

}  // namespace
}  // namespace engine::types

namespace engine::types {
namespace {

// The binary form of a full vote, a vote for nil, a vote at the Unix epoch (its time left out)
// and an empty vote; each decodes back to the same vote.
TEST(VoteCodecTest, BinaryForm) {
  const auto key = testing::Key(4);
  Vote full = testing::MakeVote(key, 5, SignedMsgType::kPrecommit, 9, 2, testing::MakeBlockID(3));
  Vote nil = testing::MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0, BlockID{});
  Vote epoch = full;
  epoch.Timestamp = platform::gotext::Time::Unix(0, 0);
  struct Case {
    const Vote* v;
    std::string hex;
  };
  const Case cases[] = {
      {&full, "08021009180222480A200303030303030303030303030303030303030303030303030303030303030303122408011220FCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFC2A0B0885A0F8FA0510959AEF3A3214C5B940ED3F65C391965DE8295FC5D25F474FA57B380542400CF67FC6D59FA2FB8729C44372EAF73C25C0863343312368B57DB12355DCE37C1CAF63D939AEC85E2F59DC269C41993B940ABFA376CEEF83B9079879CBCAFC01"},
      {&nil, "080110012A0B0880A0F8FA0510959AEF3A3214C5B940ED3F65C391965DE8295FC5D25F474FA57B4240AC5A7B1AD21C4D28FC019EC6E3402660163DDE320F4DD6DAAF2EA49463828115E257B11F50FD5D226225C66D8C3F879260A9DB9E540A846BF215602ACBF9910A"},
      {&epoch, "08021009180222480A200303030303030303030303030303030303030303030303030303030303030303122408011220FCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFCFC3214C5B940ED3F65C391965DE8295FC5D25F474FA57B380542400CF67FC6D59FA2FB8729C44372EAF73C25C0863343312368B57DB12355DCE37C1CAF63D939AEC85E2F59DC269C41993B940ABFA376CEEF83B9079879CBCAFC01"},
      {nullptr, "2A0B088092B8C398FEFFFFFF01"},  // only the zero time, with its seconds
  };
  const Vote empty;
  for (const auto& c : cases) {
    const Vote& v = c.v ? *c.v : empty;
    auto bz = Cdc().MarshalBinaryBare(v);
    ASSERT_TRUE(bz) << bz.error().Text();
    EXPECT_EQ(platform::encoding::HexEncodeUpper(*bz), c.hex) << v.Height;
    Vote back;
    ASSERT_TRUE(Cdc().UnmarshalBinaryBare(*bz, back));
    EXPECT_EQ(Cdc().MustMarshalBinaryBare(back), *bz);
    EXPECT_EQ(back.Timestamp, v.Timestamp);
    EXPECT_EQ(back.Signature, v.Signature);
  }
}

TEST(VoteCodecTest, JsonText) {
  const auto key = testing::Key(1);
  const Vote v = testing::MakeVote(key, 0, SignedMsgType::kPrevote, 3, 1, testing::MakeBlockID(1));
  const std::string text = *Cdc().MarshalJSON(v);
  const std::string expected =
      R"({"type":1,"height":"3","round":"1","block_id":{"hash":")" +
      HexBytes(platform::Bytes(32, 0x01)).String() + R"(","parts":{"total":"1","hash":")" +
      HexBytes(platform::Bytes(32, 0xFE)).String() +
      R"("}},"timestamp":"2020-09-13T12:26:40.123456789Z","validator_address":")" +
      v.ValidatorAddress.String() + R"(","validator_index":"0","signature":")" +
      platform::encoding::Base64Encode(v.Signature) + R"("})";
  EXPECT_EQ(text, expected);
  Vote back;
  ASSERT_TRUE(Cdc().UnmarshalJSON(text, back)) << text;
  EXPECT_EQ(back.SignBytes("test-chain"), v.SignBytes("test-chain"));
  EXPECT_EQ(back.Signature, v.Signature);
  EXPECT_EQ(back.ValidatorAddress, v.ValidatorAddress);
  // A vote with a bad field names it.
  auto bad = Cdc().UnmarshalJSON(R"({"type":1,"height":3})", back);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("\"height\""), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace engine::types
