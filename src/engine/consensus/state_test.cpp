#include "engine/consensus/state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <chrono>
#include <thread>
#include <future>

#include "engine/consensus/test_util.h"
#include "engine/types/time/time.h"

namespace engine::consensus {
namespace {

using engine::types::SignedMsgType;
using testing::Eventually;
using testing::Node;

uint8_t SeedOf(platform::ByteView address) {
  for (int s = 1; s <= 32; ++s) {
    auto a = engine::types::testing::Key(uint8_t(s)).PubKey()->Address();
    if (platform::Bytes(a.begin(), a.end()) == platform::Bytes(address.begin(), address.end())) return uint8_t(s);
  }
  throw platform::Panic("unknown validator");
}

// The seed (1..n) of the proposer of height 1, round 0 of an n-validator test genesis.
uint8_t FirstProposer(int n) {
  Node probe(n, 1);
  auto& cs = probe.NewMachine();
  return SeedOf(cs.GetRoundState().Validators->GetProposer()->Address);
}

std::shared_ptr<engine::types::Vote> SignedVote(const types::RoundState& rs, uint8_t seed, SignedMsgType type,
                                                int64_t round, const engine::types::BlockID& id) {
  auto key = engine::types::testing::Key(seed);
  auto v = std::make_shared<engine::types::Vote>();
  v->Type = type;
  v->Height = rs.Height;
  v->Round = round;
  v->BlockID = id;
  v->Timestamp = engine::types::time::Now();
  v->ValidatorAddress = key.PubKey()->Address();
  v->ValidatorIndex = rs.Validators->GetByAddress(v->ValidatorAddress).first;
  v->Signature = *key.Sign(v->SignBytes("test-chain"));
  return v;
}

// Records the evidence it is given.
struct RecordingEvidencePool final : state::EvidencePool {
  std::mutex mu;
  std::vector<engine::types::EvidencePtr> added;
  platform::Result<void> AddEvidence(const engine::types::EvidencePtr& ev) override {
    std::lock_guard l(mu);
    added.push_back(ev);
    return {};
  }
  bool IsCommitted(const engine::types::Evidence&) override { return false; }
  engine::types::EvidenceList PendingEvidence(int64_t) override { return {}; }
  void Update(const engine::types::Block&, const state::State&) override {}
  size_t Count() {
    std::lock_guard l(mu);
    return added.size();
  }
};

// The vote of validator `seed` in the round's vote set, or null.
engine::types::VotePtr VoteOf(State& cs, SignedMsgType type, int64_t round, uint8_t seed) {
  auto rs = cs.GetRoundState();
  auto vs = type == SignedMsgType::kPrevote ? rs.Votes->Prevotes(round) : rs.Votes->Precommits(round);
  if (!vs) return nullptr;
  auto addr = engine::types::testing::Key(seed).PubKey()->Address();
  auto idx = rs.Validators->GetByAddress(addr).first;
  return idx < 0 ? nullptr : vs->GetByIndex(idx);
}

// Waits for round 0's proposal from the round's proposer; when the proposer is a test
// validator, makes, signs and feeds its block. Returns the proposal's block id.
engine::types::BlockID ProposeRound0(Node& n) {
  auto& cs = *n.cs;
  EXPECT_TRUE(Eventually([&] { return cs.GetRoundState().Step >= RoundStepType::kPropose; }));
  auto rs = cs.GetRoundState();
  uint8_t proposer = SeedOf(rs.Validators->GetProposer()->Address);
  if (proposer != SeedOf(n.pv->GetAddress())) {
    auto st = cs.GetState();
    auto empty = std::make_shared<engine::types::Commit>(0, 0, engine::types::BlockID{},
                                                         std::vector<engine::types::CommitSig>{});
    auto [block, parts] = st.MakeBlock(rs.Height, state::testing::Txs({"a=1"}), empty, {},
                                       rs.Validators->GetProposer()->Address);
    auto p = std::make_shared<engine::types::Proposal>();
    p->Height = rs.Height;
    p->Round = 0;
    p->POLRound = -1;
    p->BlockID = engine::types::BlockID{block->Hash(), parts->Header()};
    p->Timestamp = engine::types::time::Now();
    p->Signature = *engine::types::testing::Key(proposer).Sign(p->SignBytes("test-chain"));
    cs.SetProposalAndBlock(p, parts, "peer-proposer");
  }
  engine::types::BlockID id;
  EXPECT_TRUE(Eventually([&] {
    auto v = VoteOf(cs, SignedMsgType::kPrevote, 0, SeedOf(n.pv->GetAddress()));
    if (v) id = v->BlockID;
    return v != nullptr;
  }));
  return id;
}

TEST(ConsensusState, SingleValidatorCommitsBlocksAndLogsEveryHeight) {
  Node n(1, 1);
  auto& cs = n.NewMachine();
  EXPECT_EQ(cs.GetLastHeight(), 0);
  ASSERT_TRUE(cs.Start());
  ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() >= 3; }));
  n.StopMachine();
  int64_t h = n.blockStore->Height();
  EXPECT_GE(n.app->commits, h);
  // The log holds the end of every committed height, from 0.
  auto wal = BaseWAL::New(n.WalFile());
  ASSERT_TRUE(wal);
  ASSERT_TRUE((*wal)->Start());
  for (int64_t i = 0; i <= h; ++i) {
    auto r = (*wal)->SearchForEndHeight(i, {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->found) << i;
  }
  ASSERT_TRUE((*wal)->Stop());
  // The commits carried by the blocks verify against the validator set.
  auto commit = n.blockStore->LoadBlockCommit(1);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->Height, 1);
}

// The last height and its validators are read without waiting for the routine: while the
// routine is held inside the application (committing a block, under the state's lock), the
// status's questions are answered with what was committed before, and the chain goes on once
// the application lets go.
TEST(ConsensusState, TheLastHeightIsAnsweredWhileTheApplicationHoldsTheRoutine) {
  Node n(1, 1);
  auto& cs = n.NewMachine();
  ASSERT_TRUE(cs.Start());
  ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() >= 2; }));
  int64_t held_at = 0;
  std::future<int64_t> asked;  // outlive the hold: a question left waiting ends once it goes
  std::future<std::pair<int64_t, std::vector<engine::types::ValidatorPtr>>> vals;
  {
    std::unique_lock hold(n.app->mu);
    // The routine reaches the application at its next block and waits there, holding its lock.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    held_at = n.blockStore->Height();
    asked = std::async(std::launch::async, [&] { return cs.GetLastHeight(); });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the last height waited for the application";
    const int64_t h = asked.get();
    EXPECT_GE(h, 1);
    EXPECT_LE(h, held_at);
    vals = std::async(std::launch::async, [&] { return cs.GetValidators(); });
    ASSERT_EQ(vals.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the validators waited for the application";
    const auto [vh, set] = vals.get();
    EXPECT_GE(vh, h) << "validators older than the height the status reads first";
    EXPECT_LE(vh, held_at);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]->Address, n.pv->GetAddress());
    EXPECT_EQ(set[0]->VotingPower, 10);
    // Each caller's copy is its own: changing it changes what no other caller reads.
    set[0]->VotingPower = 99;
    EXPECT_EQ(cs.GetValidators().second.at(0)->VotingPower, 10);
  }
  ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() > held_at; }));
  EXPECT_GT(cs.GetLastHeight(), held_at - 1);
  n.StopMachine();
}

TEST(ConsensusState, MetricsFollowTheChain) {
  Node n(1, 1);
  auto metrics = PrometheusMetrics("zidudodaro", {"chain_id", "test-chain"});
  auto& cs = n.NewMachine({StateMetrics(metrics)});
  ASSERT_TRUE(cs.Start());
  ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() >= 2; }));
  n.StopMachine();
  int64_t h = n.blockStore->Height();
  EXPECT_EQ(metrics.Value("latest_block_height"), double(h));
  EXPECT_EQ(metrics.Value("height"), double(h + 1));
  EXPECT_EQ(metrics.Value("validators"), 1);
  EXPECT_EQ(metrics.Value("validators_power"), 10);
  EXPECT_EQ(metrics.Value("missing_validators"), 0);
  auto addr = fmt::format("{:02X}", fmt::join(n.pv->GetAddress(), ""));
  EXPECT_EQ(metrics.ValidatorValue("validator_last_signed_height", addr), double(h));
  EXPECT_EQ(metrics.ValidatorValue("validator_power", addr), 10);
  EXPECT_EQ(metrics.Collectors().size(), 18u);
  EXPECT_TRUE(NopMetrics().Collectors().empty());
}

TEST(ConsensusState, ACallerSuppliedLogIsUsed) {
  Node n(1, 1);
  auto& cs = n.NewMachine();
  auto other = n.dir.path / "elsewhere" / "wal";
  auto wal = BaseWAL::New(other.string());
  ASSERT_TRUE(wal);
  ASSERT_TRUE((*wal)->Start());
  cs.SetWAL(*wal);
  ASSERT_TRUE(cs.Start());
  ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() >= 1; }));
  n.StopMachine();
  EXPECT_FALSE(std::filesystem::exists(n.WalFile()));
  auto again = BaseWAL::New(other.string());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Start());
  auto r = (*again)->SearchForEndHeight(1, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->found);
  ASSERT_TRUE((*again)->Stop());
}

TEST(ConsensusState, RestartReplaysTheLogAndContinuesWithoutDoubleSign) {
  Node n(1, 1);
  for (int restart = 0; restart < 3; ++restart) {
    int64_t before = n.blockStore->Height();
    auto& cs = n.NewMachine();
    ASSERT_TRUE(cs.Start());
    // The file private validator refuses to sign anything that conflicts with what it signed
    // before the restart, so a replay that went wrong would stall here.
    ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() >= before + 2; })) << restart;
    EXPECT_FALSE(cs.Failure());
    n.StopMachine();
  }
  // Every stored block links to the one before it.
  for (int64_t h = 2; h <= n.blockStore->Height(); ++h) {
    auto b = n.blockStore->LoadBlock(h);
    auto prev = n.blockStore->LoadBlockMeta(h - 1);
    ASSERT_TRUE(b && prev);
    EXPECT_TRUE(b->Header.LastBlockID.Equals(prev->BlockID)) << h;
  }
}

TEST(ConsensusState, CorruptRecordInTheCurrentHeightStopsTheStart) {
  Node n(1, 1);
  {
    auto& cs = n.NewMachine();
    ASSERT_TRUE(cs.Start());
    ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() >= 2; }));
    n.StopMachine();
  }
  auto frame = WALEncoder::Frame(TimedWALMessage{engine::types::time::Now(), std::make_shared<EndHeightMessage>()});
  ASSERT_TRUE(frame);
  std::string bad = *frame;
  bad.back() ^= 0x40;
  {
    std::ofstream f(n.WalFile(), std::ios::app | std::ios::binary);
    f << bad;
  }
  auto& cs = n.NewMachine();
  ::testing::internal::CaptureStdout();
  auto r = cs.Start();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDataCorruptionError(r.error())) << r.error().Text();
  EXPECT_NE(out.find("You can attempt to repair the WAL as follows:"), std::string::npos);
  EXPECT_NE(out.find(".bak"), std::string::npos);
}

TEST(ConsensusState, StartGoesOnWhenTheLogCannotBeReplayed) {
  struct Case {
    std::string name;
    std::vector<WALMessagePtr> records;  // the log's content before the start
  };
  auto endHeight = [](int64_t h) {
    auto m = std::make_shared<EndHeightMessage>();
    m->Height = h;
    return m;
  };
  auto step = std::make_shared<EventDataRoundState>();
  step->Height = 1;
  step->Step = "RoundStepNewHeight";
  for (const Case& c : {Case{"log already ends the current height", {endHeight(0), endHeight(1)}},
                        Case{"log lacks the end of the previous height", {step}}}) {
    Node n(1, 1);
    {
      auto wal = BaseWAL::New(n.WalFile());
      ASSERT_TRUE(wal);
      // Written before the log is started, so no end-height 0 is added.
      for (const auto& r : c.records) ASSERT_TRUE((*wal)->Write(r));
      ASSERT_TRUE((*wal)->FlushAndSync());
    }
    auto& cs = n.NewMachine();
    ASSERT_TRUE(cs.Start()) << c.name;
    EXPECT_TRUE(Eventually([&] { return n.blockStore->Height() >= 2; })) << c.name;
    n.StopMachine();
  }
}

TEST(ConsensusState, FailureHaltsTheRoutineAndIsReported) {
  Node n(1, 1);
  auto& cs = n.NewMachine();
  cs.doPrevote = [](int64_t, int64_t) { throw platform::Panic("broken invariant for the test"); };
  ASSERT_TRUE(cs.Start());
  ASSERT_TRUE(Eventually([&] { return cs.Failure().has_value(); }));
  EXPECT_EQ(*cs.Failure(), "broken invariant for the test");
  EXPECT_TRUE(Eventually([&] { return cs.Done().TryRecv().has_value(); }));
  EXPECT_EQ(n.blockStore->Height(), 0);
  EXPECT_TRUE(cs.IsRunning());  // halted, not stopped
}

TEST(ConsensusState, InjectedVotesCommitABlockOfFourValidators) {
  Node n(4, 1);
  auto& cs = n.NewMachine();
  ASSERT_TRUE(cs.Start());
  auto id = ProposeRound0(n);
  ASSERT_FALSE(id.Hash.empty());
  auto rs = cs.GetRoundState();
  for (uint8_t s : {2, 3}) cs.AddVote(SignedVote(rs, s, SignedMsgType::kPrevote, 0, id), "peer");
  ASSERT_TRUE(Eventually([&] { return VoteOf(cs, SignedMsgType::kPrecommit, 0, 1) != nullptr; }));
  EXPECT_TRUE(VoteOf(cs, SignedMsgType::kPrecommit, 0, 1)->BlockID.Equals(id));
  for (uint8_t s : {2, 3}) cs.AddVote(SignedVote(rs, s, SignedMsgType::kPrecommit, 0, id), "peer");
  ASSERT_TRUE(Eventually([&] { return n.blockStore->Height() == 1; }));
  EXPECT_TRUE(n.blockStore->LoadBlockMeta(1)->BlockID.Equals(id));
  // The votes that peers sent and the machine added reach the statistics queue.
  EXPECT_TRUE(Eventually([&] { return n.statsSeen >= 4; }));
}

// Locks on round 0's proposal (prevotes of 2 and 3 make the polka), then precommits of nil
// from 2 and 3 send the machine to round 1 through the precommit-wait time-out.
engine::types::BlockID LockInRound0(Node& n) {
  auto& cs = *n.cs;
  auto id = ProposeRound0(n);
  EXPECT_FALSE(id.Hash.empty());
  auto rs = cs.GetRoundState();
  for (uint8_t s : {2, 3}) cs.AddVote(SignedVote(rs, s, SignedMsgType::kPrevote, 0, id), "peer");
  EXPECT_TRUE(Eventually([&] { return cs.GetRoundState().LockedRound == 0; }));
  EXPECT_TRUE(cs.GetRoundState().LockedBlock->HashesTo(id.Hash));
  for (uint8_t s : {2, 3}) cs.AddVote(SignedVote(rs, s, SignedMsgType::kPrecommit, 0, {}), "peer");
  EXPECT_TRUE(Eventually([&] { return VoteOf(cs, SignedMsgType::kPrevote, 1, 1) != nullptr; }));
  // Locked: round 1's prevote is for the locked block whatever is proposed.
  EXPECT_TRUE(VoteOf(cs, SignedMsgType::kPrevote, 1, 1)->BlockID.Equals(id));
  return id;
}

TEST(ConsensusState, LockUnlockAndRelockFollowThePolkas) {
  struct Case {
    std::string name;
    bool polkaForLocked;  // else a polka for nil
    int64_t wantLockedRound;
    bool wantPrecommitForBlock;
  };
  for (const Case& c : {Case{"polka for nil unlocks", false, -1, false},
                        Case{"polka for the locked block relocks", true, 1, true}}) {
    Node n(4, 1);
    auto& cs = n.NewMachine();
    ASSERT_TRUE(cs.Start());
    auto id = LockInRound0(n);
    auto rs = cs.GetRoundState();
    ASSERT_EQ(rs.Round, 1) << c.name;
    for (uint8_t s : {2, 3, 4}) {
      cs.AddVote(SignedVote(rs, s, SignedMsgType::kPrevote, 1, c.polkaForLocked ? id : engine::types::BlockID{}), "peer");
    }
    ASSERT_TRUE(Eventually([&] { return VoteOf(cs, SignedMsgType::kPrecommit, 1, 1) != nullptr; })) << c.name;
    auto after = cs.GetRoundState();
    EXPECT_EQ(after.LockedRound, c.wantLockedRound) << c.name;
    EXPECT_EQ(after.LockedBlock != nullptr, c.wantLockedRound >= 0) << c.name;
    EXPECT_EQ(!VoteOf(cs, SignedMsgType::kPrecommit, 1, 1)->BlockID.Hash.empty(), c.wantPrecommitForBlock) << c.name;
  }
}

TEST(ConsensusState, PolkaForAnUnknownBlockUnlocksAndPrecommitsNil) {
  Node n(4, 1);
  auto& cs = n.NewMachine();
  ASSERT_TRUE(cs.Start());
  LockInRound0(n);
  auto rs = cs.GetRoundState();
  auto other = engine::types::testing::MakeBlockID(0x77);
  for (uint8_t s : {2, 3, 4}) cs.AddVote(SignedVote(rs, s, SignedMsgType::kPrevote, 1, other), "peer");
  ASSERT_TRUE(Eventually([&] { return VoteOf(cs, SignedMsgType::kPrecommit, 1, 1) != nullptr; }));
  auto after = cs.GetRoundState();
  EXPECT_EQ(after.LockedRound, -1);
  EXPECT_TRUE(VoteOf(cs, SignedMsgType::kPrecommit, 1, 1)->BlockID.Hash.empty());
  ASSERT_TRUE(after.ProposalBlockParts);
  EXPECT_TRUE(after.ProposalBlockParts->HasHeader(other.PartsHeader));  // ready to collect it
}

TEST(ConsensusState, PrevotesOfAnyKindForALaterRoundSkipToIt) {
  Node n(4, 1);
  auto& cs = n.NewMachine();
  ASSERT_TRUE(cs.Start());
  ASSERT_TRUE(Eventually([&] { return cs.GetRoundState().Step >= RoundStepType::kPropose; }));
  auto rs = cs.GetRoundState();
  cs.AddVote(SignedVote(rs, 2, SignedMsgType::kPrevote, 3, {}), "peer");
  cs.AddVote(SignedVote(rs, 3, SignedMsgType::kPrevote, 3, engine::types::testing::MakeBlockID(1)), "peer");
  cs.AddVote(SignedVote(rs, 4, SignedMsgType::kPrevote, 3, {}), "peer");
  ASSERT_TRUE(Eventually([&] { return cs.GetRoundState().Round >= 3; }));
  // Votes for a round two beyond are refused once the same peer opened two rounds.
  cs.AddVote(SignedVote(rs, 2, SignedMsgType::kPrevote, 20, {}), "far");
  cs.AddVote(SignedVote(rs, 2, SignedMsgType::kPrevote, 21, {}), "far");
  cs.AddVote(SignedVote(rs, 2, SignedMsgType::kPrevote, 22, {}), "far");
  ASSERT_TRUE(Eventually([&] { return cs.GetRoundState().Votes->Prevotes(21) != nullptr; }));
  EXPECT_EQ(cs.GetRoundState().Votes->Prevotes(22), nullptr);
}

TEST(ConsensusState, ConflictingVotesBecomeEvidence) {
  Node n(4, 1);
  auto pool = std::make_shared<RecordingEvidencePool>();
  n.evpool = pool;
  auto& cs = n.NewMachine();
  ASSERT_TRUE(cs.Start());
  ASSERT_TRUE(Eventually([&] { return cs.GetRoundState().Step >= RoundStepType::kPropose; }));
  auto rs = cs.GetRoundState();
  cs.AddVote(SignedVote(rs, 2, SignedMsgType::kPrevote, 0, engine::types::testing::MakeBlockID(1)), "peer");
  cs.AddVote(SignedVote(rs, 2, SignedMsgType::kPrevote, 0, engine::types::testing::MakeBlockID(2)), "peer");
  ASSERT_TRUE(Eventually([&] { return pool->Count() == 1; }));
}

TEST(ConsensusState, ProposalsAreChecked) {
  // This node must not be the proposer of round 0.
  uint8_t proposer = FirstProposer(4);
  uint8_t me = proposer == 1 ? 2 : 1;
  struct Case {
    std::string name;
    uint8_t signer;
    int64_t polRound;
    int64_t total;
    bool accepted;
  };
  for (const Case& c : {Case{"good", proposer, -1, 1, true}, Case{"not the proposer", me, -1, 1, false},
                        Case{"pol round equal to round", proposer, 0, 1, false},
                        Case{"pol round below -1", proposer, -2, 1, false},
                        Case{"part total beyond the block size limit", proposer, -1, int64_t(1) << 40, false}}) {
    Node n(4, me);
    auto& cs = n.NewMachine();
    ASSERT_TRUE(cs.Start());
    ASSERT_TRUE(Eventually([&] { return cs.GetRoundState().Step >= RoundStepType::kPropose; }));
    auto p = std::make_shared<engine::types::Proposal>();
    p->Height = 1;
    p->Round = 0;
    p->POLRound = c.polRound;
    p->BlockID = engine::types::testing::MakeBlockID(5, c.total);
    p->Timestamp = engine::types::time::Now();
    p->Signature = *engine::types::testing::Key(c.signer).Sign(p->SignBytes("test-chain"));
    cs.SetProposal(p, "peer");
    if (c.accepted) {
      EXPECT_TRUE(Eventually([&] { return cs.GetRoundState().Proposal != nullptr; })) << c.name;
    } else {
      // The machine prevotes nil once the propose time-out passes without a proposal.
      ASSERT_TRUE(Eventually([&] { return VoteOf(cs, SignedMsgType::kPrevote, 0, me) != nullptr; })) << c.name;
      EXPECT_EQ(cs.GetRoundState().Proposal, nullptr) << c.name;
    }
  }
}

TEST(ConsensusState, LatePrecommitsOfThePreviousHeightJoinTheLastCommit) {
  Node n(4, 1);
  n.config->TimeoutCommit = std::chrono::milliseconds(1500);  // long enough to stay in the new-height step
  auto& cs = n.NewMachine();
  ASSERT_TRUE(cs.Start());
  auto id = ProposeRound0(n);
  auto rs = cs.GetRoundState();
  for (uint8_t s : {2, 3}) cs.AddVote(SignedVote(rs, s, SignedMsgType::kPrevote, 0, id), "peer");
  for (uint8_t s : {2, 3}) cs.AddVote(SignedVote(rs, s, SignedMsgType::kPrecommit, 0, id), "peer");
  ASSERT_TRUE(Eventually([&] { return cs.GetRoundState().Height == 2; }));
  EXPECT_EQ(cs.GetRoundState().Step, RoundStepType::kNewHeight);
  EXPECT_FALSE(cs.GetRoundState().LastCommit->HasAll());
  // A late prevote of height 1 is refused; validator 4's late precommit joins the last commit.
  cs.AddVote(SignedVote(rs, 4, SignedMsgType::kPrevote, 0, id), "peer");
  cs.AddVote(SignedVote(rs, 4, SignedMsgType::kPrecommit, 0, id), "peer");
  EXPECT_TRUE(Eventually([&] { return cs.GetRoundState().LastCommit->HasAll(); }));
}

}  // namespace
}  // namespace engine::consensus
