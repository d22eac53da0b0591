#include "engine/privval/signed_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/privval/test_util.h"
#include "engine/types/time/time.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace engine::privval {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using platform::gotext::Time;
using types::SignedMsgType;

constexpr const char* kChain = "test-chain";

struct Signer {
  TempDir dir;
  FilePV pv = LoadOrGenFilePV(dir.File("key.json"), dir.File("state.json"));
  std::string State() const { return ReadAll(dir.File("state.json")); }
};

TEST(SignedRecords, CanonicalRecordsReadBackTheSignBytes) {
  Signer s;
  types::Vote v = MakeVote(s.pv, SignedMsgType::kPrecommit, 7, 2);
  CanonicalVote cv = DecodeCanonicalVote(v.SignBytes(kChain), "signBytes");
  EXPECT_EQ(cv.Type, 2);
  EXPECT_EQ(cv.Height, 7);
  EXPECT_EQ(cv.Round, 2);
  EXPECT_EQ(cv.BlockID.Hash, v.BlockID.Hash);
  EXPECT_EQ(cv.BlockID.PartsHeader.Hash, v.BlockID.PartsHeader.Hash);
  EXPECT_EQ(cv.BlockID.PartsHeader.Total, 3);
  EXPECT_EQ(cv.Timestamp, v.Timestamp);
  EXPECT_EQ(cv.ChainID, kChain);

  types::Proposal p = MakeProposal(7, 2, 1);
  CanonicalProposal cp = DecodeCanonicalProposal(p.SignBytes(kChain), "signBytes");
  EXPECT_EQ(cp.Type, 32);
  EXPECT_EQ(cp.POLRound, 1);
  EXPECT_EQ(cp.Timestamp, p.Timestamp);
  EXPECT_EQ(cp.BlockID.Hash, p.BlockID.Hash);

  // A nil vote (no block) reads back too, and a proposal's bytes are no vote.
  types::Vote nilVote = MakeVote(s.pv, SignedMsgType::kPrevote, 1, 0);
  nilVote.BlockID = {};
  EXPECT_TRUE(DecodeCanonicalVote(nilVote.SignBytes(kChain), "signBytes").BlockID.Hash.empty());
  try {
    (void)DecodeCanonicalVote(p.SignBytes(kChain), "LastSignBytes");
    FAIL() << "a proposal decoded as a vote";
  } catch (const platform::Panic& e) {
    EXPECT_EQ(std::string(e.what()).rfind("LastSignBytes cannot be unmarshalled into vote: ", 0), 0u) << e.what();
  }
}

TEST(SignedRecords, FreshVoteIsSignedAndRecordedBeforeItLeaves) {
  Signer s;
  types::Vote v = MakeVote(s.pv, SignedMsgType::kPrevote, 1, 0);
  ASSERT_TRUE(s.pv.SignVote(kChain, v));
  EXPECT_TRUE(v.Verify(kChain, *s.pv.GetPubKey()));
  EXPECT_EQ(s.State(), "{\n  \"height\": \"1\",\n  \"round\": \"0\",\n  \"step\": 2,\n  \"signature\": \"" +
                           platform::encoding::Base64Encode(v.Signature) + "\",\n  \"signbytes\": \"" +
                           platform::encoding::HexEncodeUpper(v.SignBytes(kChain)) + "\"\n}");
}

// Signing again at the height, round and step of the last signature.
TEST(SignedRecords, SameStepRepeatsOrRefuses) {
  struct Case {
    const char* name;
    std::function<void(types::Vote&)> change;
    const char* error;  // null: the recorded signature and time-stamp come back
  };
  const Case cases[] = {
      {"identical", [](types::Vote&) {}, nullptr},
      {"later time-stamp", [](types::Vote& v) { v.Timestamp = Time::Unix(1600000100, 7); }, nullptr},
      {"earlier time-stamp", [](types::Vote& v) { v.Timestamp = Time::Unix(1599999999, 0); }, nullptr},
      // Not signed: address and index are outside the sign bytes.
      {"other index", [](types::Vote& v) { v.ValidatorIndex = 9; }, nullptr},
      {"other block", [](types::Vote& v) { v.BlockID = Block(2); }, "error signing vote: conflicting data"},
      {"nil block", [](types::Vote& v) { v.BlockID = {}; }, "error signing vote: conflicting data"},
      {"other block and time",
       [](types::Vote& v) {
         v.BlockID = Block(2);
         v.Timestamp = Time::Unix(1600000100, 0);
       },
       "error signing vote: conflicting data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signer s;
    types::Vote first = MakeVote(s.pv, SignedMsgType::kPrecommit, 5, 1);
    ASSERT_TRUE(s.pv.SignVote(kChain, first));
    const std::string state = s.State();

    types::Vote again = MakeVote(s.pv, SignedMsgType::kPrecommit, 5, 1);
    c.change(again);
    auto r = s.pv.SignVote(kChain, again);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(again.Signature.empty());
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(again.Signature, first.Signature);
      EXPECT_EQ(again.Timestamp, first.Timestamp);
      // The repeated signature is valid for the record as handed back.
      EXPECT_TRUE(again.Verify(kChain, *s.pv.GetPubKey()));
    }
    EXPECT_EQ(s.State(), state);  // nothing written on this path
  }

  // Another chain at the same step is a conflict too.
  Signer s;
  types::Vote first = MakeVote(s.pv, SignedMsgType::kPrevote, 1, 0);
  ASSERT_TRUE(s.pv.SignVote(kChain, first));
  types::Vote other = MakeVote(s.pv, SignedMsgType::kPrevote, 1, 0);
  EXPECT_EQ(s.pv.SignVote("other-chain", other).error().Text(), "error signing vote: conflicting data");
}

TEST(SignedRecords, ProposalsRepeatOnlyForTheSameContent) {
  Signer s;
  types::Proposal p = MakeProposal(3, 0);
  ASSERT_TRUE(s.pv.SignProposal(kChain, p));
  types::Proposal later = MakeProposal(3, 0, -1, 1600000500);
  ASSERT_TRUE(s.pv.SignProposal(kChain, later));
  EXPECT_EQ(later.Timestamp, p.Timestamp);
  EXPECT_EQ(later.Signature, p.Signature);
  EXPECT_TRUE(s.pv.GetPubKey()->VerifyBytes(later.SignBytes(kChain), later.Signature));

  types::Proposal otherPOL = MakeProposal(3, 0, 0);
  EXPECT_EQ(s.pv.SignProposal(kChain, otherPOL).error().Text(), "error signing proposal: conflicting data");
  EXPECT_TRUE(otherPOL.Signature.empty());

  // A vote of the same round follows the proposal; a proposal after it is a step regression.
  types::Vote v = MakeVote(s.pv, SignedMsgType::kPrevote, 3, 0);
  ASSERT_TRUE(s.pv.SignVote(kChain, v));
  types::Proposal back = MakeProposal(3, 0);
  EXPECT_EQ(s.pv.SignProposal(kChain, back).error().Text(),
            "error signing proposal: step regression at height 3 round 0. Got 1, last step 2");
  // A proposal in a later round is signed.
  types::Proposal next = MakeProposal(3, 1);
  EXPECT_TRUE(s.pv.SignProposal(kChain, next));
}

TEST(SignedRecords, RegressionsAndFaults) {
  Signer s;
  types::Vote pc = MakeVote(s.pv, SignedMsgType::kPrecommit, 4, 2);
  ASSERT_TRUE(s.pv.SignVote(kChain, pc));
  struct Case {
    SignedMsgType type;
    int64_t h, r;
    const char* want;
  };
  const Case cases[] = {
      {SignedMsgType::kPrevote, 4, 2, "error signing vote: step regression at height 4 round 2. Got 2, last step 3"},
      {SignedMsgType::kPrecommit, 4, 1, "error signing vote: round regression at height 4. Got 1, last round 2"},
      {SignedMsgType::kPrecommit, 3, 9, "error signing vote: height regression. Got 3, last height 4"},
  };
  for (const auto& c : cases) {
    types::Vote v = MakeVote(s.pv, c.type, c.h, c.r);
    auto r = s.pv.SignVote(kChain, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(v.Signature.empty());
  }

  types::Vote bad = MakeVote(s.pv, SignedMsgType::kProposal, 5, 0);
  EXPECT_THROW((void)s.pv.SignVote(kChain, bad), platform::Panic);

  // Recorded sign bytes that are not a vote are a fault once they must be compared.
  s.pv.LastSignState.SignBytes = {0x03, 0xFF, 0xFF, 0xFF};
  types::Vote same = MakeVote(s.pv, SignedMsgType::kPrecommit, 4, 2);
  try {
    (void)s.pv.SignVote(kChain, same);
    FAIL() << "undecodable recorded sign bytes were accepted";
  } catch (const platform::Panic& e) {
    EXPECT_EQ(std::string(e.what()).rfind("LastSignBytes cannot be unmarshalled into vote: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace engine::privval
