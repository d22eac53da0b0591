#include "engine/types/vote_set.h"

#include <thread>

#include <gtest/gtest.h>

#include "engine/types/test_util.h"

namespace engine::types {
namespace {

using platform::Bytes;
using testing::Key;
using testing::MakeBlockID;

constexpr std::string_view kChain = "test-chain";

struct Fixture {
  std::vector<crypto::ed25519::PrivKeyEd25519> keys;  // in set order
  std::shared_ptr<ValidatorSet> set;

  explicit Fixture(size_t n, int64_t power = 1) {
    std::vector<ValidatorPtr> vals;
    std::vector<crypto::ed25519::PrivKeyEd25519> raw;
    for (size_t i = 0; i < n; ++i) {
      raw.push_back(Key(static_cast<uint8_t>(i + 1)));
      vals.push_back(Validator::New(raw.back().PubKey(), power));
    }
    set = ValidatorSet::New(vals);
    for (const auto& v : set->Validators) {
      for (const auto& k : raw) {
        if (k.PubKey()->Address() == v->Address) keys.push_back(k);
      }
    }
  }
  VotePtr Vote(size_t i, const BlockID& id, SignedMsgType t = SignedMsgType::kPrecommit,
               int64_t height = 1, int64_t round = 0) const {
    return std::make_shared<types::Vote>(
        testing::MakeVote(keys[i], static_cast<int64_t>(i), t, height, round, id, kChain));
  }
  std::shared_ptr<VoteSet> Set(SignedMsgType t = SignedMsgType::kPrecommit) const {
    return std::make_shared<VoteSet>(std::string(kChain), 1, 0, t, set);
  }
};

std::string ErrText(const AddVoteResult& r) { return r.error ? r.error->Text() : ""; }

TEST(VoteSetTest, QuorumIsMoreThanTwoThirds) {
  for (size_t n : {3u, 4u}) {
    Fixture f(n);
    auto vs = f.Set();
    const BlockID x = MakeBlockID(1);
    for (size_t i = 0; i < 2; ++i) {
      auto r = vs->AddVote(f.Vote(i, x));
      EXPECT_TRUE(r.added);
      EXPECT_FALSE(r.error);
    }
    EXPECT_FALSE(vs->HasTwoThirdsMajority()) << n;
    EXPECT_EQ(vs->HasTwoThirdsAny(), false) << n;
    EXPECT_TRUE(vs->AddVote(f.Vote(2, x)).added);
    EXPECT_TRUE(vs->HasTwoThirdsMajority()) << n;
    EXPECT_TRUE(vs->IsCommit());
    EXPECT_TRUE(vs->TwoThirdsMajority()->Equals(x));
    EXPECT_EQ(vs->HasAll(), n == 3);
  }
}

TEST(VoteSetTest, RefusalsLeaveTheSetUnchanged) {
  Fixture f(3);
  const BlockID x = MakeBlockID(1);
  auto vs = f.Set();
  auto good = f.Vote(0, x);
  ASSERT_TRUE(vs->AddVote(good).added);

  auto with = [&](size_t i, std::function<void(types::Vote&)> change) {
    auto v = std::make_shared<types::Vote>(*f.Vote(i, x));
    change(*v);
    return VotePtr(v);
  };
  const std::string addr1 = HexBytes(f.keys[1].PubKey()->Address()).String();
  const std::string addr2 = HexBytes(f.keys[2].PubKey()->Address()).String();
  struct Case {
    VotePtr vote;
    std::string want;
    const platform::Error* cause;
  };
  const std::vector<Case> cases = {
      {nullptr, "nil vote", &ErrVoteNil()},
      {with(1, [](auto& v) { v.ValidatorIndex = -1; }), "Index < 0: invalid validator index",
       &ErrVoteInvalidValidatorIndex()},
      {with(1, [](auto& v) { v.ValidatorAddress.clear(); }), "Empty address: invalid validator address",
       &ErrVoteInvalidValidatorAddress()},
      {f.Vote(1, x, SignedMsgType::kPrevote), "Expected 1/0/2, but got 1/0/1: unexpected step",
       &ErrVoteUnexpectedStep()},
      {f.Vote(1, x, SignedMsgType::kPrecommit, 1, 1), "Expected 1/0/2, but got 1/1/2: unexpected step",
       &ErrVoteUnexpectedStep()},
      {with(1, [](auto& v) { v.ValidatorIndex = 3; }),
       "Cannot find validator 3 in valSet of size 3: invalid validator index",
       &ErrVoteInvalidValidatorIndex()},
      {with(1, [](auto& v) { v.ValidatorIndex = 2; }),
       "vote.ValidatorAddress (" + addr1 + ") does not match address (" + addr2 +
           ") for vote.ValidatorIndex (2)\nEnsure the genesis file is correct across all "
           "validators.: invalid validator address",
       &ErrVoteInvalidValidatorAddress()},
      {with(0, [](auto& v) { v.Signature[0] ^= 1; }),
       "Existing vote: " + good->String() + "; New vote: " +
           with(0, [](auto& v) { v.Signature[0] ^= 1; })->String() + ": non-deterministic signature",
       &ErrVoteNonDeterministicSignature()},
      {with(1, [](auto& v) { v.Signature[0] ^= 1; }),
       "Failed to verify vote with ChainID test-chain and PubKey " + f.keys[1].PubKey()->String() +
           ": invalid signature",
       &ErrVoteInvalidSignature()},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = vs->AddVote(cases[i].vote);
    EXPECT_FALSE(r.added) << i;
    ASSERT_TRUE(r.error.has_value()) << i;
    EXPECT_EQ(r.error->Text(), cases[i].want) << i;
    EXPECT_TRUE(r.error->Is(*cases[i].cause)) << i;
  }
  EXPECT_EQ(vs->BitArray()->String(), "BA{3:x__}");
  // The same vote again is a duplicate, not an error.
  auto dup = vs->AddVote(good);
  EXPECT_FALSE(dup.added);
  EXPECT_FALSE(dup.error);
}

TEST(VoteSetTest, ConflictingVotesAndPeerClaims) {
  Fixture f(4);
  const BlockID x = MakeBlockID(1), y = MakeBlockID(2);
  auto vs = f.Set();
  ASSERT_TRUE(vs->AddVote(f.Vote(0, y)).added);
  // Validator 0 votes X after Y: not counted, conflict reported.
  auto r = vs->AddVote(f.Vote(0, x));
  EXPECT_FALSE(r.added);
  ASSERT_TRUE(r.conflict);
  EXPECT_EQ(ErrText(r), "Conflicting votes from validator " + HexBytes(f.keys[0].PubKey()->Address()).String());
  EXPECT_TRUE(r.conflict->ValidateBasic().has_value());
  EXPECT_EQ(vs->BitArrayByBlockID(x), nullptr);

  // After a peer claims X, the conflicting vote counts for X, but not twice in the sum.
  ASSERT_TRUE(vs->SetPeerMaj23("peer1", x).has_value());
  EXPECT_TRUE(vs->SetPeerMaj23("peer1", x).has_value());
  EXPECT_EQ(vs->SetPeerMaj23("peer1", y).error().Text(),
            "setPeerMaj23: Received conflicting blockID from peer peer1. Got " + y.String() +
                ", expected " + x.String());
  r = vs->AddVote(f.Vote(0, x));
  EXPECT_TRUE(r.added);
  EXPECT_TRUE(r.conflict);
  EXPECT_EQ(vs->BitArrayByBlockID(x)->String(), "BA{4:x___}");
  EXPECT_EQ(vs->BitArrayString(), "BA{4:x___} 1/4 = 0.25");

  // X reaches quorum (3 of 4): validator 0's slot now holds its X vote.
  ASSERT_TRUE(vs->AddVote(f.Vote(1, x)).added);
  EXPECT_FALSE(vs->HasTwoThirdsMajority());
  ASSERT_TRUE(vs->AddVote(f.Vote(2, x)).added);
  EXPECT_TRUE(vs->TwoThirdsMajority()->Equals(x));
  EXPECT_TRUE(vs->GetByIndex(0)->BlockID.Equals(x));
  EXPECT_TRUE(vs->GetByAddress(f.keys[0].PubKey()->Address())->BlockID.Equals(x));
  EXPECT_THROW(vs->GetByAddress(Bytes(20, 0)), platform::Panic);

  // Validator 3 votes nil: a nil entry in the commit.
  ASSERT_TRUE(vs->AddVote(f.Vote(3, BlockID{})).added);
  auto commit = vs->MakeCommit();
  ASSERT_EQ(commit->Size(), 4);
  EXPECT_TRUE(commit->BlockID.Equals(x));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(commit->Signatures[i].Flag, BlockIDFlag::kCommit);
  EXPECT_EQ(commit->Signatures[3].Flag, BlockIDFlag::kNil);
  EXPECT_TRUE(commit->ValidateBasic().has_value());
}

TEST(VoteSetTest, MakeCommitEntersVotesForOtherBlocksAsAbsent) {
  Fixture f(4);
  const BlockID x = MakeBlockID(1), y = MakeBlockID(2);
  auto vs = f.Set();
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(vs->AddVote(f.Vote(i, x)).added);
  ASSERT_TRUE(vs->AddVote(f.Vote(3, y)).added);
  auto commit = vs->MakeCommit();
  EXPECT_EQ(commit->Signatures[3].Flag, BlockIDFlag::kAbsent);
  EXPECT_TRUE(commit->Signatures[3].ValidateBasic().has_value());

  // And the commit rebuilds into an equal vote set.
  auto back = CommitToVoteSet(std::string(kChain), *commit, f.set);
  EXPECT_TRUE(back->TwoThirdsMajority()->Equals(x));
  EXPECT_EQ(back->BitArray()->String(), "BA{4:xxx_}");
  Commit forged(*commit);
  forged.Signatures[1].Signature[0] ^= 1;
  EXPECT_THROW(CommitToVoteSet(std::string(kChain), forged, f.set), platform::Panic);
}

TEST(VoteSetTest, PreconditionsRaise) {
  Fixture f(1);
  EXPECT_THROW(VoteSet("c", 0, 0, SignedMsgType::kPrecommit, f.set), platform::Panic);
  auto prevotes = f.Set(SignedMsgType::kPrevote);
  try {
    prevotes->MakeCommit();
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "Cannot MakeCommit() unless VoteSet.Type is PrecommitType");
  }
  try {
    f.Set()->MakeCommit();
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "Cannot MakeCommit() unless a blockhash has +2/3");
  }
  EXPECT_FALSE(prevotes->IsCommit());
}

TEST(VoteSetTest, TextAndJsonForms) {
  Fixture f(2);
  const BlockID x = MakeBlockID(1);
  auto vs = f.Set();
  auto v0 = f.Vote(0, x);
  ASSERT_TRUE(vs->AddVote(v0).added);
  ASSERT_TRUE(vs->SetPeerMaj23("p", x).has_value());
  EXPECT_EQ(vs->StringShort(), "VoteSet{H:1 R:0 T:2 +2/3:<nil>(0.5) BA{2:x_} map[p:" + x.String() + "]}");
  EXPECT_EQ(vs->String(), "VoteSet{\n  H:1 R:0 T:2\n  " + v0->String() + "\n  nil-Vote\n  BA{2:x_}\n  map[p:" +
                              x.String() + "]\n}");
  EXPECT_EQ(vs->MarshalJSON(),
            R"({"votes":[")" + v0->String() + R"(","nil-Vote"],"votes_bit_array":"BA{2:x_} 1/2 = 0.50",)" +
                R"("peer_maj_23s":{"p":{"hash":")" + x.Hash.String() + R"(","parts":{"total":"1","hash":")" +
                x.PartsHeader.Hash.String() + R"("}}}})");
}

TEST(VoteSetTest, ConcurrentAddersAndReaders) {
  Fixture f(8);
  const BlockID x = MakeBlockID(1);
  auto vs = f.Set();
  std::vector<VotePtr> votes;
  for (size_t i = 0; i < 8; ++i) votes.push_back(f.Vote(i, x));
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const auto& v : votes) {
        if (vs->AddVote(v).added) added++;
        (void)vs->BitArray();
        (void)vs->HasTwoThirdsMajority();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 8);
  EXPECT_TRUE(vs->HasAll());
}

}  // namespace
}  // namespace engine::types
