#include "engine/consensus/types/height_vote_set.h"

#include <gtest/gtest.h>

#include "engine/consensus/types/round_state.h"
#include "engine/state/test_util.h"
#include "engine/types/test_util.h"

namespace engine::consensus::types {
namespace {

using engine::types::SignedMsgType;

struct Fixture {
  engine::types::GenesisDoc doc = state::testing::Genesis(4);
  std::shared_ptr<engine::types::ValidatorSet> vals;
  Fixture() {
    std::vector<engine::types::ValidatorPtr> list;
    for (auto& g : doc.Validators) list.push_back(engine::types::Validator::New(g.PubKey, g.Power));
    vals = engine::types::ValidatorSet::New(list);
  }
  // A signed vote of the member with key `seed` (1..4).
  engine::types::VotePtr Vote(uint8_t seed, int64_t height, int64_t round, SignedMsgType type, uint8_t block = 1) {
    auto key = engine::types::testing::Key(seed);
    auto v = std::make_shared<engine::types::Vote>();
    v->Type = type;
    v->Height = height;
    v->Round = round;
    if (block) v->BlockID = engine::types::testing::MakeBlockID(block);
    v->Timestamp = platform::gotext::Time::Unix(1600000000, 0);
    v->ValidatorAddress = key.PubKey()->Address();
    v->ValidatorIndex = vals->GetByAddress(v->ValidatorAddress).first;
    v->Signature = *key.Sign(v->SignBytes("test-chain"));
    return v;
  }
};

TEST(HeightVoteSet, PeerMayOpenAtMostTwoCatchupRounds) {
  Fixture f;
  HeightVoteSet hvs("test-chain", 5, f.vals);
  EXPECT_EQ(hvs.Height(), 5);
  EXPECT_EQ(hvs.Round(), 0);
  EXPECT_NE(hvs.Prevotes(0), nullptr);
  EXPECT_EQ(hvs.Prevotes(1), nullptr);

  EXPECT_TRUE(hvs.AddVote(f.Vote(1, 5, 7, SignedMsgType::kPrevote), "peer1").added);
  EXPECT_TRUE(hvs.AddVote(f.Vote(1, 5, 9, SignedMsgType::kPrevote), "peer1").added);
  auto refused = hvs.AddVote(f.Vote(1, 5, 8, SignedMsgType::kPrevote), "peer1");
  EXPECT_FALSE(refused.added);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->Is(ErrGotVoteFromUnwantedRound()));
  EXPECT_EQ(hvs.Prevotes(8), nullptr);
  // Rounds the peer opened, and rounds opened by someone else, still take its votes.
  EXPECT_TRUE(hvs.AddVote(f.Vote(2, 5, 7, SignedMsgType::kPrevote), "peer1").added);
  EXPECT_TRUE(hvs.AddVote(f.Vote(2, 5, 9, SignedMsgType::kPrecommit), "peer1").added);
  EXPECT_TRUE(hvs.AddVote(f.Vote(3, 5, 8, SignedMsgType::kPrevote), "peer2").added);

  hvs.SetRound(9);
  for (int64_t r = 0; r <= 9; ++r) EXPECT_NE(hvs.Prevotes(r), nullptr) << r;
  EXPECT_EQ(engine::types::VoteSetSize(hvs.Prevotes(7).get()), 4);
  EXPECT_NE(hvs.Prevotes(7)->GetByIndex(f.vals->GetByAddress(engine::types::testing::Key(1).PubKey()->Address()).first),
            nullptr);
  // The first peer's allowance is spent for this height.
  EXPECT_FALSE(hvs.AddVote(f.Vote(1, 5, 10, SignedMsgType::kPrevote), "peer1").added);
  EXPECT_TRUE(hvs.AddVote(f.Vote(1, 5, 10, SignedMsgType::kPrevote), "peer3").added);
}

TEST(HeightVoteSet, SetRoundOnlyMovesForward) {
  Fixture f;
  HeightVoteSet hvs("test-chain", 1, f.vals);
  hvs.SetRound(0);
  EXPECT_EQ(hvs.Round(), 0);
  hvs.SetRound(3);
  for (int64_t r = 0; r <= 3; ++r) EXPECT_NE(hvs.Precommits(r), nullptr);
  EXPECT_THROW(hvs.SetRound(3), platform::Panic);
  EXPECT_THROW(hvs.SetRound(2), platform::Panic);
  EXPECT_THROW(HeightVoteSet("test-chain", 0, f.vals), platform::Panic);
}

TEST(HeightVoteSet, OtherVoteTypesAreIgnored) {
  Fixture f;
  HeightVoteSet hvs("test-chain", 1, f.vals);
  auto v = std::make_shared<engine::types::Vote>(*f.Vote(1, 1, 0, SignedMsgType::kPrevote));
  v->Type = SignedMsgType::kProposal;
  auto r = hvs.AddVote(v, "p");
  EXPECT_FALSE(r.added);
  EXPECT_FALSE(r.error);
}

TEST(HeightVoteSet, POLInfoFindsTheLatestPolka) {
  Fixture f;
  HeightVoteSet hvs("test-chain", 1, f.vals);
  EXPECT_EQ(hvs.POLInfo().first, -1);
  EXPECT_TRUE(hvs.POLInfo().second.IsZero());
  hvs.SetRound(2);
  for (int64_t r : {1, 2}) {
    for (uint8_t s = 1; s <= 3; ++s) hvs.AddVote(f.Vote(s, 1, r, SignedMsgType::kPrevote, uint8_t(r + 1)), "");
  }
  auto [round, id] = hvs.POLInfo();
  EXPECT_EQ(round, 2);
  EXPECT_TRUE(id.Equals(engine::types::testing::MakeBlockID(3)));
}

TEST(HeightVoteSet, SetPeerMaj23ChecksTheType) {
  Fixture f;
  HeightVoteSet hvs("test-chain", 1, f.vals);
  struct Case {
    uint8_t type;
    std::string want;
  };
  for (const Case& c : {Case{3, "setPeerMaj23: Invalid vote type 3"}, Case{0x20, "setPeerMaj23: Invalid vote type 20"},
                        Case{1, ""}}) {
    auto r = hvs.SetPeerMaj23(0, SignedMsgType(c.type), "p", engine::types::testing::MakeBlockID(1));
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // A round that is not open: nothing, no error.
  EXPECT_TRUE(hvs.SetPeerMaj23(5, SignedMsgType::kPrevote, "p", engine::types::testing::MakeBlockID(1)));
}

TEST(HeightVoteSet, JSONListsOnlyRoundsUpToTheCurrentOne) {
  Fixture f;
  HeightVoteSet hvs("test-chain", 1, f.vals);
  hvs.SetRound(1);
  hvs.AddVote(f.Vote(1, 1, 4, SignedMsgType::kPrevote), "p");
  auto json = hvs.MarshalJSON();
  EXPECT_NE(json.find("\"round\":\"0\""), std::string::npos);
  EXPECT_NE(json.find("\"round\":\"1\""), std::string::npos);
  EXPECT_EQ(json.find("\"round\":\"4\""), std::string::npos);
  EXPECT_NE(hvs.String().find("HeightVoteSet{H:1 R:0~1"), std::string::npos);
}

TEST(RoundState, StepTextsAndSummary) {
  EXPECT_EQ(StepString(RoundStepType::kPropose), "RoundStepPropose");
  EXPECT_EQ(StepString(RoundStepType{0}), "RoundStepUnknown");
  EXPECT_EQ(StepString(RoundStepType{9}), "RoundStepUnknown");
  EXPECT_FALSE(IsValid(RoundStepType{0}));
  EXPECT_FALSE(IsValid(RoundStepType{9}));
  EXPECT_TRUE(IsValid(RoundStepType::kCommit));
  RoundState rs;
  rs.Height = 12;
  rs.Round = 0;
  rs.Step = RoundStepType::kPropose;
  EXPECT_EQ(rs.HeightRoundStepText(), "12/0/3");
  auto s = rs.Simple();
  EXPECT_TRUE(s.ProposalBlockHash.empty());
  EXPECT_TRUE(s.LockedBlockHash.empty());
  EXPECT_TRUE(s.ValidBlockHash.empty());
  auto ev = rs.CompleteProposalEvent();
  EXPECT_TRUE(ev.BlockID.Hash.empty());
  EXPECT_EQ(ev.BlockID.PartsHeader.Total, 0);
}

}  // namespace
}  // namespace engine::consensus::types
