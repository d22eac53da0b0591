#include "engine/types/commit.h"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/crypto/merkle/simple_tree.h"
#include "engine/types/test_util.h"
#include "engine/types/validation.h"
#include "platform/encoding/hex.h"

namespace engine::types {
namespace {

using platform::Bytes;
using testing::Key;
using testing::MakeBlockID;
using testing::MakeVote;

constexpr std::string_view kChain = "test-chain";

struct Fixture {
  std::vector<crypto::ed25519::PrivKeyEd25519> keys;  // in set order
  std::shared_ptr<ValidatorSet> set;

  explicit Fixture(const std::vector<int64_t>& powers, uint8_t seed0 = 1) {
    std::vector<ValidatorPtr> vals;
    std::vector<crypto::ed25519::PrivKeyEd25519> raw;
    for (size_t i = 0; i < powers.size(); ++i) {
      raw.push_back(Key(static_cast<uint8_t>(seed0 + i)));
      vals.push_back(Validator::New(raw.back().PubKey(), powers[i]));
    }
    set = ValidatorSet::New(vals);
    for (const auto& v : set->Validators) {
      for (const auto& k : raw) {
        if (k.PubKey()->Address() == v->Address) keys.push_back(k);
      }
    }
  }

  // A commit at height/round for id where entry i is `flags[i]`.
  Commit MakeCommit(int64_t height, const BlockID& id, const std::vector<BlockIDFlag>& flags) const {
    std::vector<CommitSig> sigs;
    for (size_t i = 0; i < flags.size(); ++i) {
      if (flags[i] == BlockIDFlag::kAbsent) {
        sigs.push_back(CommitSig::NewAbsent());
        continue;
      }
      const BlockID voted = flags[i] == BlockIDFlag::kCommit ? id : BlockID{};
      Vote v = MakeVote(keys[i], static_cast<int64_t>(i), SignedMsgType::kPrecommit, height, 0, voted);
      sigs.push_back(CommitSigFromVote(&v));
    }
    return Commit(height, 0, id, std::move(sigs));
  }
};

constexpr auto C = BlockIDFlag::kCommit;
constexpr auto A = BlockIDFlag::kAbsent;
constexpr auto N = BlockIDFlag::kNil;

TEST(CommitSigTest, ValidateBasicByFlag) {
  CommitSig present{C, Bytes(20, 1), platform::gotext::Time::Unix(5, 0), Bytes(64, 2)};
  struct Case {
    std::function<void(CommitSig&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](CommitSig&) {}, ""},
      {[](CommitSig& c) { c.Flag = N; }, ""},
      {[](CommitSig& c) { c.Flag = BlockIDFlag{4}; }, "unknown BlockIDFlag: 4"},
      {[](CommitSig& c) { c = CommitSig::NewAbsent(); }, ""},
      {[](CommitSig& c) {
         c.Flag = A;
         c.Timestamp = {};
         c.Signature.clear();
       },
       "validator address is present"},
      {[](CommitSig& c) {
         c = CommitSig::NewAbsent();
         c.Timestamp = platform::gotext::Time::Unix(0, 0);
       },
       "time is present"},
      {[](CommitSig& c) {
         c = CommitSig::NewAbsent();
         c.Signature = Bytes{1};
       },
       "signature is present"},
      {[](CommitSig& c) { c.ValidatorAddress.pop_back(); },
       "expected ValidatorAddress size to be 20 bytes, got 19 bytes"},
      {[](CommitSig& c) {
         c.Flag = N;
         c.Signature.clear();
       },
       "signature is missing"},
      {[](CommitSig& c) { c.Signature.push_back(0); }, "signature is too big (max: 64)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    CommitSig cs = present;
    cases[i].change(cs);
    auto r = cs.ValidateBasic();
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
  EXPECT_EQ(present.String(),
            "CommitSig{020202020202 by 010101010101 on 2 @ 1970-01-01T00:00:05Z}");
}

TEST(CommitTest, ValidateBasicInOrder) {
  Fixture f({1, 1, 1});
  const BlockID id = MakeBlockID(9);
  const Commit good = f.MakeCommit(3, id, {C, A, N});
  EXPECT_TRUE(good.ValidateBasic().has_value());
  struct Case {
    std::function<void(Commit&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Commit& c) { c.Height = -1; }, "negative Height"},
      {[](Commit& c) { c.Round = -1; }, "negative Round"},
      {[](Commit& c) {
         c.BlockID = {};
         c.Signatures.clear();
       },
       "commit cannot be for nil block"},
      {[](Commit& c) { c.Signatures.clear(); }, "no signatures in commit"},
      {[](Commit& c) { c.Signatures[2].Signature.clear(); }, "wrong CommitSig #2: signature is missing"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Commit c(good);
    cases[i].change(c);
    auto r = c.ValidateBasic();
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
}

TEST(CommitTest, RebuildsPrecommitsAndBitArray) {
  Fixture f({1, 1, 1});
  const BlockID id = MakeBlockID(9);
  const Commit c = f.MakeCommit(3, id, {C, A, N});
  auto ba = c.BitArray();
  EXPECT_EQ(ba->String(), "BA{3:x_x}");
  EXPECT_EQ(c.BitArray(), ba);  // cached
  auto v0 = c.GetVote(0);
  EXPECT_EQ(v0->Type, SignedMsgType::kPrecommit);
  EXPECT_EQ(v0->Height, 3);
  EXPECT_TRUE(v0->BlockID.Equals(id));
  EXPECT_EQ(v0->ValidatorIndex, 0);
  EXPECT_TRUE(v0->Verify(kChain, *f.keys[0].PubKey()).has_value());
  auto v2 = c.GetVote(2);
  EXPECT_TRUE(v2->BlockID.IsZero());
  EXPECT_TRUE(v2->Verify(kChain, *f.keys[2].PubKey()).has_value());
  EXPECT_EQ(c.VoteSignBytes(kChain, 2), v2->SignBytes(kChain));
  EXPECT_EQ(Commit().BitArray(), nullptr);
  EXPECT_EQ(CommitStringIndented(nullptr, ""), "nil-Commit");
}

TEST(CommitTest, HashIsMerkleRootOfEntriesAndSafeAcrossThreads) {
  Fixture f({1, 1});
  const Commit c = f.MakeCommit(3, MakeBlockID(9), {C, A});
  std::vector<Bytes> leaves;
  for (const auto& cs : c.Signatures) leaves.push_back(Cdc().MustMarshalBinaryBare(cs));
  // The absent entry: flag 1 and the zero time with its ten-byte seconds.
  EXPECT_EQ(leaves[1], (Bytes{0x08, 0x01, 0x1A, 0x0B, 0x08, 0x80, 0x92, 0xB8, 0xC3, 0x98, 0xFE,
                              0xFF, 0xFF, 0xFF, 0x01}));
  const Bytes want = crypto::merkle::SimpleHashFromByteSlices(leaves);
  std::vector<Bytes> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = c.Hash(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_TRUE(Commit().Hash().empty());
  EXPECT_TRUE(CommitHash(nullptr).empty());
  EXPECT_NE(c.StringIndented("").find("}#" + HexBytes(want).String()), std::string::npos);
}

TEST(CommitTest, CommitSigFromVote) {
  EXPECT_TRUE(CommitSigFromVote(nullptr).Absent());
  Vote v = MakeVote(Key(1), 0, SignedMsgType::kPrecommit, 1, 0, MakeBlockID(1));
  EXPECT_EQ(CommitSigFromVote(&v).Flag, C);
  v.BlockID = {};
  EXPECT_EQ(CommitSigFromVote(&v).Flag, N);
  v.BlockID.Hash = Bytes(32, 1);
  EXPECT_THROW(CommitSigFromVote(&v), platform::Panic);
}

// Verification.

std::string VerifyText(const platform::Result<void>& r) { return r ? "" : r.error().Text(); }

TEST(VerifyCommitTest, ThresholdIsStrictlyMoreThanTwoThirds) {
  const BlockID id = MakeBlockID(9);
  struct Case {
    std::vector<int64_t> powers;
    std::vector<BlockIDFlag> flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1}, {C, C, A}, "invalid commit -- insufficient voting power: got 2, needed more than 2"},
      {{1, 1, 1}, {C, C, C}, ""},
      {{1, 1, 1}, {C, C, N}, "invalid commit -- insufficient voting power: got 2, needed more than 2"},
  };
  for (const auto& c : cases) {
    Fixture f(c.powers);
    EXPECT_EQ(VerifyText(VerifyCommit(*f.set, kChain, id, 5, f.MakeCommit(5, id, c.flags))), c.want);
  }
  // Powers 3 and 1: the member of power 3 alone passes.
  Fixture f({3, 1});
  std::vector<BlockIDFlag> flags(2, A);
  flags[f.set->Validators[0]->VotingPower == 3 ? 0 : 1] = C;
  EXPECT_EQ(VerifyText(VerifyCommit(*f.set, kChain, id, 5, f.MakeCommit(5, id, flags))), "");
  // Valid nil precommits are checked but not counted.
  auto r = VerifyCommit(*f.set, kChain, id, 5, f.MakeCommit(5, id, {N, N}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsErrNotEnoughVotingPowerSigned(r.error()));
}

TEST(VerifyCommitTest, RejectionsInOrder) {
  Fixture f({1, 1, 1});
  const BlockID id = MakeBlockID(9);
  const Commit good = f.MakeCommit(5, id, {C, C, C});
  Commit shorter(good);
  shorter.Signatures.pop_back();
  EXPECT_EQ(VerifyText(VerifyCommit(*f.set, kChain, id, 5, shorter)),
            "Invalid commit -- wrong set size: 3 vs 2");
  EXPECT_EQ(VerifyText(VerifyCommit(*f.set, kChain, id, 6, good)),
            "Invalid commit -- wrong height: 6 vs 5");
  EXPECT_TRUE(VerifyCommit(*f.set, kChain, id, 6, good).error().Is(ErrInvalidCommitHeight(0, 0)));
  EXPECT_EQ(VerifyText(VerifyCommit(*f.set, kChain, MakeBlockID(8), 5, good)),
            "invalid commit -- wrong block ID: want " + MakeBlockID(8).String() + ", got " +
                id.String());
  Commit bad(good);
  bad.Signatures[1].Signature[0] ^= 1;
  EXPECT_EQ(VerifyText(VerifyCommit(*f.set, kChain, id, 5, bad)),
            "wrong signature (#1): " + platform::encoding::HexEncodeUpper(bad.Signatures[1].Signature));
  // A nil precommit with a bad signature fails the whole check too.
  Commit badNil = f.MakeCommit(5, id, {C, C, N});
  badNil.Signatures[2].Signature[5] ^= 1;
  EXPECT_NE(VerifyText(VerifyCommit(*f.set, kChain, id, 5, badNil)).find("wrong signature (#2)"),
            std::string::npos);
  EXPECT_EQ(VerifyText(VerifyCommit(*f.set, "other", id, 5, good)).substr(0, 22), "wrong signature (#0): ");
}

TEST(VerifyCommitTest, FutureAndTrusting) {
  const BlockID id = MakeBlockID(9);
  Fixture f({1, 1, 1});
  Commit twice = f.MakeCommit(5, id, {C, C, C});
  // Entry 2 claims member 0's address with member 0's signature for index 2.
  Vote v = MakeVote(f.keys[0], 2, SignedMsgType::kPrecommit, 5, 0, id);
  twice.Signatures[2] = CommitSigFromVote(&v);

  Fixture other({1, 1, 1}, 50);  // an old set with no common member
  EXPECT_EQ(VerifyText(VerifyFutureCommit(*other.set, *f.set, kChain, id, 5, f.MakeCommit(5, id, {C, C, C}))),
            "invalid commit -- insufficient voting power: got 0, needed more than 2");
  EXPECT_EQ(VerifyText(VerifyFutureCommit(*f.set, *f.set, kChain, id, 5, f.MakeCommit(5, id, {C, C, C}))), "");

  EXPECT_EQ(VerifyText(VerifyCommitTrusting(*f.set, kChain, id, 5, twice, {1, 3})),
            "double vote from " + f.set->Validators[0]->String() + " (0 and 2)");

  Fixture nine({3, 3, 3});
  const Commit one = nine.MakeCommit(5, id, {C, A, A});
  const Commit two = nine.MakeCommit(5, id, {C, C, A});
  EXPECT_EQ(VerifyText(VerifyCommitTrusting(*nine.set, kChain, id, 5, one, {1, 3})),
            "invalid commit -- insufficient voting power: got 3, needed more than 3");
  EXPECT_EQ(VerifyText(VerifyCommitTrusting(*nine.set, kChain, id, 5, two, {1, 3})), "");
  EXPECT_EQ(VerifyText(VerifyCommitTrusting(*nine.set, kChain, id, 5, two, {2, 5})), "");
  // Large terms of a level within range neither overflow nor change the threshold.
  const int64_t big = 4'000'000'000'000'000'000;
  EXPECT_EQ(VerifyText(VerifyCommitTrusting(*nine.set, kChain, id, 5, one, {big / 3 + 1, big})),
            "invalid commit -- insufficient voting power: got 3, needed more than 3");
  EXPECT_EQ(VerifyText(VerifyCommitTrusting(*nine.set, kChain, id, 5, two, {big, big})),
            "invalid commit -- insufficient voting power: got 6, needed more than 9");
  for (const auto& [level, text] : std::vector<std::pair<libs::math::Fraction, std::string>>{
           {{1, 4}, "1/4"}, {{0, 0}, "0/0"}, {{1, 0}, "1/0"}, {{big, big - 1}, fmt::format("{}/{}", big, big - 1)}}) {
    try {
      (void)VerifyCommitTrusting(*nine.set, kChain, id, 5, two, level);
      ADD_FAILURE() << text;
    } catch (const platform::Panic& p) {
      EXPECT_EQ(std::string(p.what()), "trustLevel must be within [1/3, 1], given " + text);
    }
  }
  // Entries of non-members are skipped; the commit's size is not compared with the set's.
  EXPECT_EQ(VerifyText(VerifyCommitTrusting(*other.set, kChain, id, 5, two, {1, 3})),
            "invalid commit -- insufficient voting power: got 0, needed more than 1");
}

}  // namespace
}  // namespace engine::types
