#include "engine/types/evidence.h"

#include <gtest/gtest.h>

#include "engine/crypto/merkle/simple_tree.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "engine/types/test_util.h"
#include "platform/amino/amino.h"
#include "platform/amino/prefix.h"
#include "platform/encoding/hex.h"

namespace engine::types {
namespace {

using platform::Bytes;
using testing::Key;
using testing::MakeBlockID;
using testing::MakeVote;

constexpr std::string_view kChain = "test-chain";

// The SHA-256 of an encoding too long to pin whole, and its length.
std::string Digest(const Bytes& b) {
  return platform::encoding::HexEncodeUpper(crypto::tmhash::Sum(b)) + " " + std::to_string(b.size());
}

struct Pair {
  crypto::ed25519::PrivKeyEd25519 key = Key(1);
  VotePtr a, b;  // a's block key is the smaller
  Pair() {
    a = std::make_shared<Vote>(MakeVote(key, 0, SignedMsgType::kPrevote, 3, 1, MakeBlockID(1)));
    b = std::make_shared<Vote>(MakeVote(key, 0, SignedMsgType::kPrevote, 3, 1, MakeBlockID(2)));
  }
};

TEST(DuplicateVoteEvidenceTest, OrderIndependentConstruction) {
  Pair p;
  auto e1 = NewDuplicateVoteEvidence(p.key.PubKey(), p.a, p.b);
  auto e2 = NewDuplicateVoteEvidence(p.key.PubKey(), p.b, p.a);
  EXPECT_EQ(e1->VoteA, p.a);
  EXPECT_EQ(e2->VoteA, p.a);
  EXPECT_EQ(e1->Hash(), e2->Hash());
  EXPECT_TRUE(e1->Equal(*e2));
  EXPECT_EQ(NewDuplicateVoteEvidence(p.key.PubKey(), nullptr, p.b), nullptr);
  MockEvidence mock;
  EXPECT_FALSE(e1->Equal(mock));
  EXPECT_FALSE(mock.Equal(*e1));
  EXPECT_EQ(e1->Height(), 3);
  EXPECT_EQ(e1->Time(), p.a->Timestamp);
  EXPECT_EQ(Bytes(e1->Address()), Bytes(p.key.PubKey()->Address()));
  EXPECT_EQ(ErrVoteConflictingVotes(*e1).Text(),
            "Conflicting votes from validator " + HexBytes(e1->Address()).String());
}

TEST(DuplicateVoteEvidenceTest, BytesCarryTheRegisteredPrefix) {
  Pair p;
  auto ev = NewDuplicateVoteEvidence(p.key.PubKey(), p.a, p.b);
  const Bytes bz = ev->Bytes();
  const auto prefix = platform::amino::NameToDisfix("zidudodaro/DuplicateVoteEvidence").prefix;
  ASSERT_GT(bz.size(), 4u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bz.begin()));
  // Field 1 is the key in its own registered form.
  const Bytes key = p.key.PubKey()->Bytes();
  EXPECT_EQ(bz[4], 0x0A);
  EXPECT_EQ(bz[5], key.size());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), bz.begin() + 6));
  EXPECT_EQ(bz[6 + key.size()], 0x12);
  EXPECT_EQ(ev->Hash(), crypto::tmhash::Sum(bz));
}

// The registered form made by the codec is the encoding that blocks hash, and it decodes back
// behind the evidence interface.
TEST(DuplicateVoteEvidenceTest, CodecFormIsTheHashedEncoding) {
  Pair p;
  const platform::amino::Codec* codecs[] = {&Cdc()};
  auto full = NewDuplicateVoteEvidence(p.key.PubKey(), p.a, p.b);
  auto halves = std::make_shared<DuplicateVoteEvidence>();  // votes absent: left out
  halves->PubKey = p.key.PubKey();
  halves->VoteB = p.b;
  EXPECT_EQ(Digest(full->Bytes()), "554EE24D890E5A053CC15680981366B09446C4D7EB6C7EFB97C4CF8F37AD8F3F 411");
  EXPECT_EQ(Digest(halves->Bytes()), "3A4CA7AE7CBD649A2CDBDB870932BDA8C219C098093AEEE2E7ED8022D68C5D12 227");
  for (const auto* cdc : codecs) {
    for (const auto& ev : {full, halves}) {
      const EvidencePtr asEvidence = ev;
      auto bz = cdc->MarshalBinaryBare(asEvidence);
      ASSERT_TRUE(bz) << bz.error().Text();
      EXPECT_EQ(*bz, ev->Bytes());
      EvidencePtr back;
      ASSERT_TRUE(cdc->UnmarshalBinaryBare(*bz, back));
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->Bytes(), ev->Bytes());
      const auto* dup = dynamic_cast<const DuplicateVoteEvidence*>(back.get());
      ASSERT_NE(dup, nullptr);
      EXPECT_EQ(dup->VoteA == nullptr, ev->VoteA == nullptr);

      auto text = cdc->MarshalJSON(asEvidence);
      ASSERT_TRUE(text) << text.error().Text();
      EvidencePtr fromJson;
      ASSERT_TRUE(cdc->UnmarshalJSON(*text, fromJson)) << *text;
      EXPECT_EQ(fromJson->Bytes(), ev->Bytes());
    }
  }
  // The JSON form wraps the kind's name and uses the member names as keys.
  const std::string text = *Cdc().MarshalJSON(EvidencePtr(halves));
  EXPECT_EQ(text.rfind(R"({"type":"zidudodaro/DuplicateVoteEvidence","value":{"PubKey":{"type":"zidudodaro/PubKeyEd25519","value":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("VoteA":null,"VoteB":{"type":1,"height":"3","round":"1",)"), std::string::npos) << text;
  // A wrong prefix is refused with the interface's name.
  Bytes wrong = full->Bytes();
  wrong[0] ^= 0xFF;
  EvidencePtr out;
  auto r = Cdc().UnmarshalBinaryBare(wrong, out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("types.Evidence"), std::string::npos) << r.error().Text();
}

TEST(DuplicateVoteEvidenceTest, ValidateBasicInOrder) {
  Pair p;
  auto good = NewDuplicateVoteEvidence(p.key.PubKey(), p.a, p.b);
  EXPECT_TRUE(good->ValidateBasic().has_value());
  struct Case {
    std::function<void(DuplicateVoteEvidence&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& e) { e.PubKey = nullptr; }, "empty PubKey"},
      {[](auto& e) { e.VoteB = nullptr; }, "one or both of the votes are empty " + p.a->String() + ", nil-Vote"},
      {[](auto& e) {
         auto v = std::make_shared<Vote>(*e.VoteA);
         v->Height = -1;
         e.VoteA = v;
       },
       "invalid VoteA: negative Height"},
      {[](auto& e) {
         auto v = std::make_shared<Vote>(*e.VoteB);
         v->Signature.clear();
         e.VoteB = v;
       },
       "invalid VoteB: signature is missing"},
      {[](auto& e) { std::swap(e.VoteA, e.VoteB); }, "duplicate votes in invalid order"},
      {[](auto& e) { e.VoteB = e.VoteA; }, "duplicate votes in invalid order"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    DuplicateVoteEvidence e = *good;
    cases[i].change(e);
    auto r = e.ValidateBasic();
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
}

TEST(DuplicateVoteEvidenceTest, VerifyInOrder) {
  Pair p;
  auto key = p.key.PubKey();
  auto other = Key(2);
  const auto otherKey = other.PubKey();
  auto good = NewDuplicateVoteEvidence(key, p.a, p.b);
  EXPECT_TRUE(good->Verify(kChain, *key).has_value());
  auto withB = [&](std::function<void(Vote&)> change, bool resign) {
    auto v = std::make_shared<Vote>(*p.b);
    change(*v);
    if (resign) v->Signature = *p.key.Sign(v->SignBytes(kChain));
    DuplicateVoteEvidence e = *good;
    e.VoteB = v;
    return e;
  };
  struct Case {
    DuplicateVoteEvidence ev;
    const crypto::PubKey* key;
    std::string want;
  };
  const auto otherRound = withB([](Vote& v) { v.Round = 2; }, true);
  const auto sameBlock = withB([&](Vote& v) { v.BlockID = p.a->BlockID; }, true);
  const std::vector<Case> cases = {
      {otherRound, key.get(),
       "duplicateVoteEvidence Error: H/R/S does not match. Got " + p.a->String() + " and " +
           otherRound.VoteB->String()},
      {withB([](Vote& v) { v.ValidatorAddress = Bytes(20, 9); }, false), key.get(),
       "duplicateVoteEvidence Error: Validator addresses do not match. Got " +
           HexBytes(p.a->ValidatorAddress).String() + " and 0909090909090909090909090909090909090909"},
      {withB([](Vote& v) { v.ValidatorIndex = 1; }, false), key.get(),
       "duplicateVoteEvidence Error: Validator indices do not match. Got 0 and 1"},
      {sameBlock, key.get(),
       "duplicateVoteEvidence Error: BlockIDs are the same (" + p.a->BlockID.String() +
           ") - not a real duplicate vote"},
      {*good, otherKey.get(),
       "duplicateVoteEvidence FAILED SANITY CHECK - address (" + HexBytes(p.a->ValidatorAddress).String() +
           ") doesn't match pubkey (" + other.PubKey()->String() + " - " +
           HexBytes(other.PubKey()->Address()).String() + ")"},
      {withB([](Vote& v) { v.Signature[0] ^= 1; }, false), key.get(),
       "duplicateVoteEvidence Error verifying VoteB: invalid signature"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = cases[i].ev.Verify(kChain, *cases[i].key);
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
  EXPECT_EQ(good->Verify("other-chain", *key).error().Text(),
            "duplicateVoteEvidence Error verifying VoteA: invalid signature");
}

TEST(EvidenceListTest, HashHasAndText) {
  EXPECT_TRUE(EvidenceListHash({}).empty());
  Pair p;
  auto ev = NewDuplicateVoteEvidence(p.key.PubKey(), p.a, p.b);
  auto mock = std::make_shared<MockEvidence>();
  mock->EvidenceHeight = 7;
  mock->EvidenceAddress = platform::ToBytes("addr");
  mock->EvidenceTime = platform::gotext::Time::Unix(0, 0);
  EXPECT_EQ(platform::ToString(mock->Bytes()), "7-61646472-1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(mock->String(), "Evidence: 7/1970-01-01 00:00:00 +0000 UTC/addr");
  const EvidenceList list = {ev, mock};
  EXPECT_EQ(EvidenceListHash(list), crypto::merkle::SimpleHashFromByteSlices({ev->Bytes(), mock->Bytes()}));
  EXPECT_TRUE(EvidenceListHas(list, *NewDuplicateVoteEvidence(p.key.PubKey(), p.b, p.a)));
  MockEvidence other = *mock;
  other.EvidenceHeight = 8;
  EXPECT_FALSE(EvidenceListHas(list, other));
  EXPECT_EQ(EvidenceListString(list), ev->String() + "\t\t" + mock->String() + "\t\t");
  EXPECT_EQ(ErrEvidenceOverflow(4549, 4550).Text(), "Too much evidence: Max 4549, got 4550");
  EXPECT_EQ(ErrEvidenceInvalid(*mock, platform::Error("boom")).Text(),
            "Invalid evidence: boom. Evidence: " + mock->String());
}

}  // namespace
}  // namespace engine::types
