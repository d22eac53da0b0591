// Block validation refuses each kind of misfit with its own text and in its fixed order, and
// evidence verification applies its age limits at their exact boundaries.
#include "engine/state/validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/state/test_util.h"
#include "platform/encoding/hex.h"

namespace engine::state {
namespace {

using platform::encoding::HexEncodeUpper;
using testing::Chain;
using testing::OpenDB;
using testing::TempDir;

// Reports every piece of evidence as committed.
class CommittedPool final : public EvidencePool {
 public:
  platform::Result<void> AddEvidence(const types::EvidencePtr&) override { return {}; }
  bool IsCommitted(const types::Evidence&) override { return true; }
  types::EvidenceList PendingEvidence(int64_t) override { return {}; }
  void Update(const types::Block&, const State&) override {}
};

struct Fixture {
  TempDir dir;
  Chain chain{OpenDB(dir, "state"), testing::Genesis(2)};
  Fixture() { chain.ApplyNext(testing::Txs({"a=1"})); }  // the state after height 1
  const State& state() { return chain.state; }
  std::shared_ptr<types::Block> Rebuild(const State& s, types::CommitPtr commit,
                                        types::EvidenceList ev = {}) {
    auto proposer = s.Validators->Validators.front()->Address;
    return s.MakeBlock(s.LastBlockHeight + 1, {}, std::move(commit), std::move(ev), proposer).first;
  }
};

TEST(ValidateBlockTest, EachMisfitIsRefusedInOrder) {
  Fixture f;
  const State& st = f.state();
  const auto ev = testing::DuplicateVote(1, 1, st.ChainID, st.LastBlockTime);
  const std::string hex32A = std::string(64, 'A');
  struct Case {
    std::string name;
    std::function<std::shared_ptr<types::Block>()> make;
    std::string want;  // the whole message, or its start when it ends with "..."
  };
  auto withHeader = [&](std::function<void(types::Header&)> change) {
    return [&, change] {
      auto b = f.chain.Next();
      change(b->Header);
      return b;
    };
  };
  const std::vector<Case> cases = {
      {"internal consistency first",
       [&] {
         auto b = f.chain.Next();
         b->Header.ChainID = "other";
         b->Header.DataHash = platform::Bytes(32, 1);
         return b;
       },
       "wrong Header.DataHash..."},
      {"version before chain id", withHeader([](types::Header& h) {
         h.Version.Block = 11;
         h.ChainID = "other";
       }),
       "wrong Block.Header.Version. Expected {10 0}, got {11 0}"},
      {"chain id", withHeader([](types::Header& h) { h.ChainID = "other"; }),
       "wrong Block.Header.ChainID. Expected test-chain, got other"},
      {"height before application hash", withHeader([](types::Header& h) {
         h.Height = 5;
         h.AppHash = platform::Bytes(32, 0xAA);
       }),
       "wrong Block.Header.Height. Expected 2, got 5"},
      {"last block id", withHeader([](types::Header& h) { h.LastBlockID.PartsHeader.Total = 9; }),
       "wrong Block.Header.LastBlockID.  Expected " + st.LastBlockID.String() + ", got ..."},
      {"application hash", withHeader([](types::Header& h) { h.AppHash = platform::Bytes(32, 0xAA); }),
       "wrong Block.Header.AppHash.  Expected " + HexEncodeUpper(st.AppHash) + ", got " + hex32A},
      {"consensus hash", withHeader([](types::Header& h) { h.ConsensusHash = platform::Bytes(32, 0xAA); }),
       "wrong Block.Header.ConsensusHash.  Expected " + HexEncodeUpper(st.ConsensusParams.Hash()) +
           ", got " + hex32A},
      {"last results hash",
       withHeader([](types::Header& h) { h.LastResultsHash = platform::Bytes(32, 0xAA); }),
       "wrong Block.Header.LastResultsHash.  Expected " + HexEncodeUpper(st.LastResultsHash) +
           ", got " + hex32A},
      {"validators hash",
       withHeader([](types::Header& h) { h.ValidatorsHash = platform::Bytes(32, 0xAA); }),
       "wrong Block.Header.ValidatorsHash.  Expected " + HexEncodeUpper(st.Validators->Hash()) +
           ", got " + hex32A},
      {"next validators hash",
       withHeader([](types::Header& h) { h.NextValidatorsHash = platform::Bytes(32, 0xAA); }),
       "wrong Block.Header.NextValidatorsHash.  Expected " +
           HexEncodeUpper(st.NextValidators->Hash()) + ", got " + hex32A},
      {"commit of the wrong size",
       [&] {
         auto c = std::make_shared<types::Commit>(*f.chain.lastCommit);
         c->Signatures.pop_back();
         return f.Rebuild(st, c);
       },
       "Invalid commit -- wrong set size: 2 vs 1"},
      {"commit without enough power",
       [&] {
         auto id = st.LastBlockID;
         return f.Rebuild(st, testing::SignCommit(*st.LastValidators, st.ChainID, 1, id,
                                                  st.LastBlockTime.Add(1000000000), {1}));
       },
       "invalid commit -- insufficient voting power: got 10, needed more than 13"},
      {"commit with a bad signature",
       [&] {
         auto c = std::make_shared<types::Commit>(*f.chain.lastCommit);
         c->Signatures[0].Signature[0] ^= 1;
         return f.Rebuild(st, c);
       },
       "wrong signature (#0): ..."},
      {"time not after the last block", withHeader([&](types::Header& h) { h.Time = st.LastBlockTime; }),
       "block time " + st.LastBlockTime.String() + " not greater than last block time " +
           st.LastBlockTime.String()},
      {"time other than the median", withHeader([&](types::Header& h) { h.Time = h.Time.Add(1); }),
       "invalid block time. Expected ..."},
      {"consensus hash before the evidence count",
       [&] {
         State small = st.Copy();
         small.ConsensusParams.Block.MaxBytes = 9679;  // room for one piece
         auto b = f.Rebuild(small, f.chain.lastCommit, {ev, ev});
         return b;
       },
       "wrong Block.Header.ConsensusHash..."},
      {"evidence of a stranger",
       [&] { return f.Rebuild(st, f.chain.lastCommit, {testing::DuplicateVote(9, 1, st.ChainID, st.LastBlockTime)}); },
       "Invalid evidence: address " + HexEncodeUpper(types::testing::Key(9).PubKey()->Address()) +
           " was not a validator at height 1. Evidence: ..."},
      {"proposer outside the set",
       withHeader([](types::Header& h) { h.ProposerAddress = platform::Bytes(20, 0x77); }),
       "block.Header.ProposerAddress, " + std::string(40, '7') + ", is not a validator"},
  };
  for (const auto& c : cases) {
    auto block = c.make();
    auto r = validateBlock(nullptr, *f.chain.db, st, *block);
    ASSERT_FALSE(r) << c.name;
    const std::string got = r.error().Text();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }

  auto good = f.chain.Next();
  EXPECT_TRUE(validateBlock(nullptr, *f.chain.db, st, *good));
  auto withEvidence = f.Rebuild(st, f.chain.lastCommit, {ev});
  EXPECT_TRUE(validateBlock(nullptr, *f.chain.db, st, *withEvidence));
  MockEvidencePool mock;
  EXPECT_TRUE(validateBlock(&mock, *f.chain.db, st, *withEvidence));
  CommittedPool committed;
  auto r = validateBlock(&committed, *f.chain.db, st, *withEvidence);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Invalid evidence: evidence was already committed. Evidence: " + ev->String());
}

// The evidence count limit, with the consensus hash of the smaller limit in the header.
TEST(ValidateBlockTest, EvidenceCountIsLimitedByBlockSize) {
  Fixture f;
  State small = f.state().Copy();
  small.ConsensusParams.Block.MaxBytes = 9679;  // (9679 / 10) / 484 = 1
  const auto ev1 = testing::DuplicateVote(1, 1, small.ChainID, small.LastBlockTime);
  const auto ev2 = testing::DuplicateVote(2, 1, small.ChainID, small.LastBlockTime);
  auto b = f.Rebuild(small, f.chain.lastCommit, {ev1, ev2});
  auto r = validateBlock(nullptr, *f.chain.db, small, *b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Too much evidence: Max 1, got 2");
  EXPECT_EQ(types::MaxEvidencePerBlock(22020096), 4549);
}

TEST(ValidateBlockTest, FirstBlockFollowsGenesis) {
  TempDir dir;
  Chain chain(OpenDB(dir, "state"), testing::Genesis(1));
  const State& st = chain.state;
  auto signedCommit = testing::SignCommit(*st.Validators, st.ChainID, 0, types::testing::MakeBlockID(3),
                                          st.LastBlockTime);
  auto proposer = st.Validators->Validators.front()->Address;
  auto withSigs = st.MakeBlock(1, {}, signedCommit, {}, proposer).first;
  auto r = validateBlock(nullptr, *chain.db, st, *withSigs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "block at height 1 can't have LastCommit signatures");

  auto late = chain.Next();
  EXPECT_TRUE(late->Header.Time.Equal(testing::GenesisTime())) << "the genesis time, whatever the commit";
  late->Header.Time = late->Header.Time.Add(1);
  r = validateBlock(nullptr, *chain.db, st, *late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "block time " + late->Header.Time.String() +
                                  " is not equal to genesis time " + st.LastBlockTime.String());
}

// Both age limits hold at their boundary and refuse one step beyond it.
TEST(VerifyEvidenceTest, AgeLimitsAndAttribution) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.chain.ApplyNext();  // last block height 4
  State st = f.state().Copy();
  st.ConsensusParams.Evidence.MaxAgeNumBlocks = 3;
  const auto evTime = st.LastBlockTime.Add(-5000000000);
  st.ConsensusParams.Evidence.MaxAgeDuration = 5000000000;
  auto& db = *f.chain.db;
  struct Case {
    std::string name;
    types::EvidencePtr ev;
    int64_t maxAgeBlocks;
    int64_t maxAgeDuration;
    std::string want;  // empty: accepted
  } cases[] = {
      {"exactly at both limits", testing::DuplicateVote(1, 1, st.ChainID, evTime), 3, 5000000000, ""},
      {"one block too old", testing::DuplicateVote(1, 1, st.ChainID, evTime), 2, 5000000000,
       "evidence from height 1 is too old. Min height is 2"},
      {"one nanosecond too old", testing::DuplicateVote(1, 1, st.ChainID, evTime), 3, 4999999999,
       "evidence created at " + evTime.String() + " has expired. Evidence can not be older than: " +
           st.LastBlockTime.Add(-4999999999).String()},
      {"no validators stored for the height", testing::DuplicateVote(1, 9, st.ChainID, evTime), 3,
       5000000000, "Could not find validator set for height #9"},
      {"not a validator at that height", testing::DuplicateVote(7, 2, st.ChainID, evTime), 3,
       5000000000,
       "address " + HexEncodeUpper(types::testing::Key(7).PubKey()->Address()) +
           " was not a validator at height 2"},
      {"signed for another chain", testing::DuplicateVote(2, 2, "other-chain", evTime), 3, 5000000000,
       "duplicateVoteEvidence Error verifying VoteA: invalid signature"},
  };
  for (const auto& c : cases) {
    st.ConsensusParams.Evidence.MaxAgeNumBlocks = c.maxAgeBlocks;
    st.ConsensusParams.Evidence.MaxAgeDuration = c.maxAgeDuration;
    auto r = VerifyEvidence(db, st, *c.ev);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace engine::state
