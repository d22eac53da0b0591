#include "engine/consensus/peer_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/state/test_util.h"
#include "engine/types/test_util.h"
#include "engine/types/time/time.h"

namespace engine::consensus {
namespace {

using engine::types::SignedMsgType;
using libs::bits::NewBitArray;

NewRoundStepMessage Step(int64_t h, int64_t r, RoundStepType s, int64_t lastCommitRound = -1) {
  NewRoundStepMessage m;
  m.Height = h;
  m.Round = r;
  m.Step = s;
  m.LastCommitRound = lastCommitRound;
  return m;
}

std::shared_ptr<BitArrayWire> Bits(int64_t n, std::initializer_list<int64_t> set) {
  auto a = NewBitArray(n);
  for (int64_t i : set) a->SetIndex(i, true);
  return ToWire(a.get());
}

struct Votes {
  engine::types::GenesisDoc doc = state::testing::Genesis(4);
  std::shared_ptr<engine::types::ValidatorSet> vals;
  Votes() {
    std::vector<engine::types::ValidatorPtr> list;
    for (auto& g : doc.Validators) list.push_back(engine::types::Validator::New(g.PubKey, g.Power));
    vals = engine::types::ValidatorSet::New(list);
  }
  // A vote set of height h, round r and type t holding the votes of the members with these seeds.
  std::shared_ptr<engine::types::VoteSet> Set(int64_t h, int64_t r, SignedMsgType t, std::initializer_list<uint8_t> seeds) {
    auto vs = std::make_shared<engine::types::VoteSet>("test-chain", h, r, t, vals);
    for (uint8_t seed : seeds) {
      auto key = engine::types::testing::Key(seed);
      auto v = std::make_shared<engine::types::Vote>();
      v->Type = t;
      v->Height = h;
      v->Round = r;
      v->BlockID = engine::types::testing::MakeBlockID(1);
      v->Timestamp = platform::gotext::Time::Unix(1600000000, 0);
      v->ValidatorAddress = key.PubKey()->Address();
      v->ValidatorIndex = vals->GetByAddress(v->ValidatorAddress).first;
      v->Signature = *key.Sign(v->SignBytes("test-chain"));
      EXPECT_TRUE(vs->AddVote(v).added);
    }
    return vs;
  }
};

TEST(PeerState, NewRecord) {
  PeerState ps(nullptr);
  auto prs = ps.GetRoundState();
  EXPECT_EQ(prs.Height, 0);
  EXPECT_EQ(prs.Round, -1);
  EXPECT_EQ(prs.ProposalPOLRound, -1);
  EXPECT_EQ(prs.LastCommitRound, -1);
  EXPECT_EQ(prs.CatchupCommitRound, -1);
  EXPECT_EQ(ps.VotesSent(), 0);
  // Other reactors read the height through the narrow reader kept in the peer's data.
  ps.ApplyNewRoundStepMessage(Step(4, 0, RoundStepType::kNewHeight));
  const engine::types::PeerHeightReader& reader = ps;
  EXPECT_EQ(reader.GetHeight(), 4);
  EXPECT_EQ(ps.RecordVote(), 1);
  EXPECT_EQ(ps.RecordBlockPart(), 1);
  EXPECT_EQ(ps.RecordBlockPart(), 2);
  auto j = nlohmann::ordered_json::parse(*ps.ToJSON());
  EXPECT_EQ(j["stats"], nlohmann::ordered_json::parse(R"({"votes":"1","block_parts":"2"})"));
  EXPECT_EQ(j["round_state"]["round"], "0");
  EXPECT_TRUE(j["round_state"]["prevotes"].is_null());
  EXPECT_NE(ps.String().find("  Stats      peerStateStats{votes: 1, blockParts: 2}\n}"), std::string::npos) << ps.String();
}

TEST(PeerState, RoundStepNews) {
  PeerState ps(nullptr);
  ps.ApplyNewRoundStepMessage(Step(5, 0, RoundStepType::kPropose));
  engine::types::Proposal prop;
  prop.Height = 5;
  prop.Round = 0;
  prop.POLRound = -1;
  prop.BlockID.PartsHeader = {2, platform::Bytes(32, 1)};
  ps.SetHasProposal(prop);
  ps.EnsureVoteBitArrays(5, 4);
  HasVoteMessage hv;
  hv.Height = 5;
  hv.Round = 0;
  hv.Type = SignedMsgType::kPrecommit;
  hv.Index = 2;
  ps.ApplyHasVoteMessage(hv);
  const std::string before = ps.GetRoundState().String();

  // Equal news, and older news, change nothing.
  ps.ApplyNewRoundStepMessage(Step(5, 0, RoundStepType::kPropose));
  ps.ApplyNewRoundStepMessage(Step(4, 9, RoundStepType::kCommit));
  EXPECT_EQ(ps.GetRoundState().String(), before);

  // A later step of the same round keeps the proposal, its parts and the votes.
  ps.ApplyNewRoundStepMessage(Step(5, 0, RoundStepType::kPrecommit));
  auto prs = ps.GetRoundState();
  EXPECT_EQ(prs.Step, RoundStepType::kPrecommit);
  EXPECT_TRUE(prs.Proposal);
  EXPECT_EQ(libs::bits::Size(prs.ProposalBlockParts.get()), 2);
  EXPECT_TRUE(libs::bits::GetIndex(prs.Precommits.get(), 2));

  // The next height with the old round as its last-commit round: the precommits become the
  // last commit; the rest starts over.
  ps.ApplyNewRoundStepMessage(Step(6, 0, RoundStepType::kNewHeight, 0));
  prs = ps.GetRoundState();
  EXPECT_FALSE(prs.Proposal);
  EXPECT_EQ(prs.ProposalBlockParts, nullptr);
  EXPECT_EQ(prs.Prevotes, nullptr);
  EXPECT_EQ(prs.Precommits, nullptr);
  EXPECT_EQ(prs.LastCommitRound, 0);
  EXPECT_TRUE(libs::bits::GetIndex(prs.LastCommit.get(), 2));

  // Skipping a height clears the last commit.
  ps.EnsureVoteBitArrays(6, 4);
  ps.ApplyNewRoundStepMessage(Step(8, 0, RoundStepType::kNewHeight, 0));
  EXPECT_EQ(ps.GetRoundState().LastCommit, nullptr);
}

// The peer's seconds since its start set the start estimate; any value, however large, is taken
// without overflow.
TEST(PeerState, StartTimeFromThePeersSeconds) {
  for (int64_t secs : {int64_t{0}, int64_t{30}, int64_t{-30}, std::numeric_limits<int64_t>::max(),
                       std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(secs);
    PeerState ps(nullptr);
    auto m = Step(5, 0, RoundStepType::kPropose);
    m.SecondsSinceStartTime = secs;
    const auto before = engine::types::time::Now();
    ps.ApplyNewRoundStepMessage(m);
    const auto start = ps.GetRoundState().StartTime;
    if (secs == 30) {
      EXPECT_GE(start.UnixSeconds(), before.UnixSeconds() - 31);
      EXPECT_LE(start.UnixSeconds(), before.UnixSeconds() - 25);
    }
    if (secs == -30) {
      EXPECT_GT(start.UnixSeconds(), before.UnixSeconds() + 25);
    }
    // The extremes saturate at about 292 years before or after now.
    constexpr int64_t kFar = 9000000000;
    if (secs == std::numeric_limits<int64_t>::max()) {
      EXPECT_LT(start.UnixSeconds(), before.UnixSeconds() - kFar);
    }
    if (secs == std::numeric_limits<int64_t>::min()) {
      EXPECT_GT(start.UnixSeconds(), before.UnixSeconds() + kFar);
    }
  }
}

TEST(PeerState, CatchupCommitBecomesPrecommitsOfThatRound) {
  Votes v;
  PeerState ps(nullptr);
  ps.ApplyNewRoundStepMessage(Step(5, 0, RoundStepType::kPrevote));
  // A commit of round 3 sent to the peer at its height opens its catch-up on round 3.
  auto commit = v.Set(5, 3, SignedMsgType::kPrecommit, {1, 2, 3});
  ASSERT_TRUE(commit->IsCommit());
  auto vote = ps.PickVoteToSend(VoteSetReader(commit.get()));
  ASSERT_NE(vote, nullptr);
  ps.SetHasVote(*vote);
  auto prs = ps.GetRoundState();
  EXPECT_EQ(prs.CatchupCommitRound, 3);
  ASSERT_NE(prs.CatchupCommit, nullptr);
  EXPECT_TRUE(prs.CatchupCommit->GetIndex(vote->ValidatorIndex));

  ps.ApplyNewRoundStepMessage(Step(5, 3, RoundStepType::kNewRound));
  prs = ps.GetRoundState();
  EXPECT_EQ(prs.Precommits, prs.CatchupCommit);
  EXPECT_TRUE(libs::bits::GetIndex(prs.Precommits.get(), vote->ValidatorIndex));
}

TEST(PeerState, PickVoteToSendSendsEachMissingVoteOnce) {
  Votes v;
  PeerState ps(nullptr);
  ps.ApplyNewRoundStepMessage(Step(5, 1, RoundStepType::kPrevote));

  // No reader gives nothing and sizes nothing; a set without votes gives nothing.
  EXPECT_EQ(ps.PickVoteToSend(VoteSetReader(static_cast<const engine::types::VoteSet*>(nullptr))), nullptr);
  EXPECT_EQ(ps.GetRoundState().Prevotes, nullptr);
  auto empty = v.Set(5, 1, SignedMsgType::kPrevote, {});
  EXPECT_EQ(ps.PickVoteToSend(VoteSetReader(empty.get())), nullptr);

  auto prevotes = v.Set(5, 1, SignedMsgType::kPrevote, {1, 3});
  std::set<int64_t> sent;
  while (auto vote = ps.PickVoteToSend(VoteSetReader(prevotes.get()))) {
    EXPECT_TRUE(sent.insert(vote->ValidatorIndex).second) << "sent twice: " << vote->ValidatorIndex;
    ps.SetHasVote(*vote);
  }
  EXPECT_EQ(sent.size(), 2u);
  // Votes of a round the peer is not in have no array to go to.
  auto other = v.Set(5, 4, SignedMsgType::kPrevote, {1});
  EXPECT_EQ(ps.PickVoteToSend(VoteSetReader(other.get())), nullptr);
}

TEST(PeerState, ProposalAfterValidBlockKeepsTheValidBlockParts) {
  PeerState ps(nullptr);
  ps.ApplyNewRoundStepMessage(Step(5, 2, RoundStepType::kPropose));
  NewValidBlockMessage nvb;
  nvb.Height = 5;
  nvb.Round = 2;
  nvb.BlockPartsHeader = {3, platform::Bytes(32, 7)};
  nvb.BlockParts = Bits(3, {0, 2});
  ps.ApplyNewValidBlockMessage(nvb);

  engine::types::Proposal prop;
  prop.Height = 5;
  prop.Round = 2;
  prop.POLRound = 1;
  prop.BlockID.PartsHeader = {9, platform::Bytes(32, 8)};
  ps.SetHasProposal(prop);
  auto prs = ps.GetRoundState();
  EXPECT_TRUE(prs.Proposal);
  EXPECT_EQ(prs.ProposalBlockPartsHeader.Total, 3);
  EXPECT_EQ(libs::bits::String(prs.ProposalBlockParts.get()), "BA{3:x_x}");
  EXPECT_EQ(prs.ProposalPOLRound, -1);

  // A valid block of another round (not a commit) or another height changes nothing.
  nvb.Round = 3;
  nvb.BlockParts = Bits(3, {1});
  ps.ApplyNewValidBlockMessage(nvb);
  EXPECT_EQ(libs::bits::String(ps.GetRoundState().ProposalBlockParts.get()), "BA{3:x_x}");
  nvb.IsCommit = true;
  ps.ApplyNewValidBlockMessage(nvb);
  EXPECT_EQ(libs::bits::String(ps.GetRoundState().ProposalBlockParts.get()), "BA{3:_x_}");

  ps.SetHasProposalBlockPart(5, 2, 0);
  ps.SetHasProposalBlockPart(5, 2, 99);  // beyond the array: ignored
  ps.SetHasProposalBlockPart(5, 1, 2);   // other round: ignored
  EXPECT_EQ(libs::bits::String(ps.GetRoundState().ProposalBlockParts.get()), "BA{3:xx_}");
}

TEST(PeerState, WhichArrayAVoteGoesTo) {
  PeerState ps(nullptr);
  ps.ApplyNewRoundStepMessage(Step(5, 0, RoundStepType::kPropose));
  engine::types::Proposal prop;
  prop.Height = 5;
  prop.POLRound = 0;
  prop.BlockID.PartsHeader = {1, platform::Bytes(32, 1)};
  ps.SetHasProposal(prop);
  ps.ApplyNewRoundStepMessage(Step(5, 2, RoundStepType::kPropose));
  prop.Round = 2;
  ps.SetHasProposal(prop);  // POL round 0
  ps.EnsureVoteBitArrays(5, 4);

  struct Case {
    int64_t height, round;
    SignedMsgType type;
    const char* want;  // the array's text after setting bit 1, by name
  };
  const Case cases[] = {
      {5, 2, SignedMsgType::kPrevote, "prevotes"},
      {5, 2, SignedMsgType::kPrecommit, "precommits"},
      {5, 0, SignedMsgType::kPrevote, "pol"},
      {5, 0, SignedMsgType::kPrecommit, ""},
      {5, 1, SignedMsgType::kPrevote, ""},
      {4, 2, SignedMsgType::kPrevote, ""},
      {5, 2, SignedMsgType::kProposal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want) + " " + std::to_string(c.height) + "/" + std::to_string(c.round));
    PeerState fresh(nullptr);
    fresh.ApplyNewRoundStepMessage(Step(5, 0, RoundStepType::kPropose));
    fresh.SetHasProposal([&] {
      auto p = prop;
      p.Round = 0;
      return p;
    }());
    fresh.ApplyNewRoundStepMessage(Step(5, 2, RoundStepType::kPropose));
    fresh.SetHasProposal(prop);
    fresh.EnsureVoteBitArrays(5, 4);
    HasVoteMessage hv;
    hv.Height = c.height;
    hv.Round = c.round;
    hv.Type = c.type;
    hv.Index = 1;
    fresh.ApplyHasVoteMessage(hv);
    auto prs = fresh.GetRoundState();
    const std::string want = c.want;
    EXPECT_EQ(libs::bits::GetIndex(prs.Prevotes.get(), 1), want == "prevotes");
    EXPECT_EQ(libs::bits::GetIndex(prs.Precommits.get(), 1), want == "precommits");
    EXPECT_EQ(libs::bits::GetIndex(prs.ProposalPOL.get(), 1), want == "pol");
    EXPECT_FALSE(libs::bits::GetIndex(prs.CatchupCommit.get(), 1));
  }
}

TEST(PeerState, VoteSetBitsMessage) {
  struct Case {
    const char* name;
    std::initializer_list<int64_t> peer, ours, msg;
    const char* want;
  };
  // Without our bits the message overwrites; with them, bits we hold come from the message.
  const Case cases[] = {
      {"no own bits", {0, 1}, {}, {2}, "BA{4:__x_}"},
      {"own bits", {0, 1}, {0, 2}, {2}, "BA{4:_xx_}"},
      {"own bits, message adds", {3}, {3}, {1}, "BA{4:_x__}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerState ps(nullptr);
    ps.ApplyNewRoundStepMessage(Step(5, 0, RoundStepType::kPrevote));
    ps.EnsureVoteBitArrays(5, 4);
    for (int64_t i : c.peer) ps.GetRoundState().Prevotes->SetIndex(i, true);
    VoteSetBitsMessage msg;
    msg.Height = 5;
    msg.Round = 0;
    msg.Type = SignedMsgType::kPrevote;
    msg.Votes = Bits(4, c.msg);
    libs::bits::BitArrayPtr ours;
    if (std::string(c.name) != "no own bits") ours = FromWire(Bits(4, c.ours).get());
    ps.ApplyVoteSetBitsMessage(msg, ours.get());
    EXPECT_EQ(libs::bits::String(ps.GetRoundState().Prevotes.get()), c.want);
  }
}

TEST(PeerState, ProposalPOLMessageReplacesOnlyForItsRound) {
  PeerState ps(nullptr);
  ps.ApplyNewRoundStepMessage(Step(5, 2, RoundStepType::kPropose));
  engine::types::Proposal prop;
  prop.Height = 5;
  prop.Round = 2;
  prop.POLRound = 1;
  prop.BlockID.PartsHeader = {1, platform::Bytes(32, 1)};
  ps.SetHasProposal(prop);
  ProposalPOLMessage pol;
  pol.Height = 5;
  pol.ProposalPOLRound = 0;
  pol.ProposalPOL = Bits(4, {1});
  ps.ApplyProposalPOLMessage(pol);
  EXPECT_EQ(ps.GetRoundState().ProposalPOL, nullptr);
  pol.ProposalPOLRound = 1;
  ps.ApplyProposalPOLMessage(pol);
  EXPECT_EQ(libs::bits::String(ps.GetRoundState().ProposalPOL.get()), "BA{4:_x__}");
}

}  // namespace
}  // namespace engine::consensus
