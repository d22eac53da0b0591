#include "engine/types/validator_set.h"

#include <map>

#include <gtest/gtest.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/merkle/simple_tree.h"
#include "platform/encoding/hex.h"
#include "platform/error.h"

namespace engine::types {
namespace {

ValidatorPtr Val(uint8_t addr, int64_t power, int64_t prio = 0) {
  auto v = std::make_shared<Validator>();
  v->Address = Bytes(20, addr);
  v->VotingPower = power;
  v->ProposerPriority = prio;
  return v;
}

// A set built directly (no change-set step, no initial advance).
std::shared_ptr<ValidatorSet> Raw(std::vector<ValidatorPtr> vals) {
  auto s = std::make_shared<ValidatorSet>();
  s->Validators = std::move(vals);
  return s;
}

std::vector<int64_t> Prios(const ValidatorSet& s) {
  std::vector<int64_t> out;
  for (const auto& v : s.Validators) out.push_back(v->ProposerPriority);
  return out;
}

std::string PanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const platform::Panic& p) {
    return p.what();
  }
  return "";
}

TEST(SafeArithmeticTest, ClipsAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, add, sub;
  };
  for (const auto& c : std::vector<Case>{{1, 2, 3, -1},
                                         {kMax, 1, kMax, kMax - 1},
                                         {kMin, -1, kMin, kMin + 1},
                                         {kMin, 1, kMin + 1, kMin},
                                         {kMax, -1, kMax - 1, kMax},
                                         {-1, kMin, kMin, kMax},
                                         {0, kMin, kMin, kMax}}) {
    EXPECT_EQ(SafeAddClip(c.a, c.b), c.add) << c.a << " + " << c.b;
    EXPECT_EQ(SafeSubClip(c.a, c.b), c.sub) << c.a << " - " << c.b;
  }
}

TEST(ProposerSelectionTest, WorkedExampleCyclesInProportionToPower) {
  auto s = Raw({Val(0xA, 1), Val(0xB, 2), Val(0xC, 3)});
  struct Row {
    std::vector<int64_t> prios;
    uint8_t proposer;
  };
  const std::vector<Row> rows = {{{1, 2, -3}, 0xC}, {{2, -2, 0}, 0xB}, {{-3, 0, 3}, 0xA},
                                 {{-2, 2, 0}, 0xC}, {{-1, -2, 3}, 0xB}, {{0, 0, 0}, 0xC}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& row : rows) {
      s->IncrementProposerPriority(1);
      EXPECT_EQ(Prios(*s), row.prios);
      EXPECT_EQ(s->GetProposer()->Address, Bytes(20, row.proposer));
    }
  }
  // Many steps in one call end where the same number of single calls end.
  auto t = Raw({Val(0xA, 1), Val(0xB, 2), Val(0xC, 3)});
  t->IncrementProposerPriority(4);
  EXPECT_EQ(Prios(*t), (std::vector<int64_t>{-2, 2, 0}));
}

TEST(ProposerSelectionTest, LongRunsStayBoundedAndFair) {
  auto s = ValidatorSet::New({Val(1, 7), Val(2, 1000), Val(3, 1), Val(4, 333)});
  const int64_t total = s->TotalVotingPower();
  std::map<uint8_t, int64_t> count;
  // One call per round, as consensus advances.
  for (int64_t i = 0; i < total * 20; ++i) {
    s->IncrementProposerPriority(1);
    count[s->GetProposer()->Address[0]]++;
    int64_t sum = 0;
    for (const auto& v : s->Validators) {
      ASSERT_LE(std::abs(v->ProposerPriority), 2 * total);
      sum += v->ProposerPriority;
    }
    ASSERT_LE(std::abs(sum), static_cast<int64_t>(s->Validators.size()));
  }
  for (const auto& v : s->Validators) {
    EXPECT_NEAR(count[v->Address[0]], v->VotingPower * 20, 2) << int(v->Address[0]);
  }
}

TEST(ProposerSelectionTest, SingleValidatorAlwaysProposes) {
  auto s = ValidatorSet::New({Val(9, 5)});
  for (int i = 0; i < 10; ++i) {
    s->IncrementProposerPriority(1);
    EXPECT_EQ(s->GetProposer()->Address, Bytes(20, 9));
    EXPECT_EQ(s->Validators[0]->ProposerPriority, 0);
  }
}

TEST(ProposerSelectionTest, CentringUsesFloorAverage) {
  // Priorities -1 and 0 average to -1; centring moves them to 0 and 1. Power 0 members keep
  // the step from changing the priorities other than by the winner's subtraction.
  auto s = Raw({Val(1, 1, -1), Val(2, 1, 0)});
  s->IncrementProposerPriority(1);
  // Centred to 0, 1; +1 each -> 1, 2; B wins and pays the total 2 -> 1, 0.
  EXPECT_EQ(Prios(*s), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(s->GetProposer()->Address, Bytes(20, 2));
}

TEST(ProposerSelectionTest, RescaleSqueezesIntoWindow) {
  auto s = Raw({Val(1, 10, 100), Val(2, 10, -100)});
  auto r = s->Copy();
  r->RescalePriorities(40);  // diff 200, ratio 5
  EXPECT_EQ(Prios(*r), (std::vector<int64_t>{20, -20}));
  s->IncrementProposerPriority(1);  // rescale to 20/-20, centre, +10 each, winner pays 20
  EXPECT_EQ(Prios(*s), (std::vector<int64_t>{10, -10}));
  // Division truncates toward zero.
  auto t = Raw({Val(1, 1, -7), Val(2, 1, 0)});
  t->RescalePriorities(4);  // diff 7, ratio 2
  EXPECT_EQ(Prios(*t), (std::vector<int64_t>{-3, 0}));
  t->RescalePriorities(0);
  EXPECT_EQ(Prios(*t), (std::vector<int64_t>{-3, 0}));
}

TEST(ProposerSelectionTest, ExtremePrioritiesClipInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t P = kMaxTotalVotingPower / 2;
  auto s = Raw({Val(1, P, kMax), Val(2, P, -kMax)});
  // The spread kMax - (-kMax) wraps to a small value, so nothing is rescaled; the first step
  // clips A at kMax instead of wrapping it negative.
  s->IncrementProposerPriority(3);
  EXPECT_EQ(Prios(*s), (std::vector<int64_t>{kMax - 4 * P, -kMax + 3 * P}));
  EXPECT_EQ(s->GetProposer()->Address, Bytes(20, 1));
}

TEST(ProposerSelectionTest, TiesGoToSmallerAddressAndIdenticalPanics) {
  auto s = Raw({Val(1, 1), Val(2, 1)});
  s->IncrementProposerPriority(1);
  EXPECT_EQ(s->GetProposer()->Address, Bytes(20, 1));
  auto a = Val(5, 1);
  auto b = Val(5, 2);
  EXPECT_EQ(PanicText([&] { CompareProposerPriority(a, b); }), "Cannot compare identical validators");
  EXPECT_EQ(CompareProposerPriority(nullptr, b), b);
}

TEST(ProposerSelectionTest, PreconditionsRaise) {
  ValidatorSet empty;
  EXPECT_EQ(PanicText([&] { empty.IncrementProposerPriority(1); }), "empty validator set");
  EXPECT_EQ(PanicText([&] { empty.RescalePriorities(10); }), "empty validator set");
  EXPECT_EQ(empty.GetProposer(), nullptr);
  auto s = ValidatorSet::New({Val(1, 1)});
  EXPECT_EQ(PanicText([&] { s->IncrementProposerPriority(0); }),
            "Cannot call IncrementProposerPriority with non-positive times");
  auto big = Raw({Val(1, kMaxTotalVotingPower), Val(2, 1)});
  EXPECT_EQ(PanicText([&] { big->TotalVotingPower(); }),
            "Total voting power should be guarded to not exceed 1152921504606846975; got: "
            "1152921504606846976");
}

TEST(ValidatorSetTest, LookupsHandOutCopies) {
  auto s = ValidatorSet::New({Val(3, 30), Val(1, 10), Val(2, 20)});
  ASSERT_EQ(s->Size(), 3);
  EXPECT_EQ(s->Validators[0]->Address, Bytes(20, 1));  // sorted
  auto [idx, v] = s->GetByAddress(Bytes(20, 2));
  EXPECT_EQ(idx, 1);
  v->VotingPower = 999;
  EXPECT_EQ(s->Validators[1]->VotingPower, 20);
  EXPECT_EQ(s->GetByAddress(Bytes(20, 7)).first, -1);
  EXPECT_EQ(s->GetByAddress(Bytes(19, 1)).first, -1);  // a proper prefix is not a match
  EXPECT_FALSE(s->HasAddress(Bytes{}));
  for (int64_t bad : {int64_t{-1}, int64_t{3}}) {
    auto [addr, val] = s->GetByIndex(bad);
    EXPECT_TRUE(addr.empty());
    EXPECT_EQ(val, nullptr);
  }
  EXPECT_EQ(s->GetByIndex(2).first, Bytes(20, 3));
  std::vector<int64_t> seen;
  s->Iterate([&](int64_t i, const ValidatorPtr&) {
    seen.push_back(i);
    return i == 1;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(s->TotalVotingPower(), 60);
}

TEST(ValidatorSetTest, CopyIsIndependent) {
  auto s = ValidatorSet::New({Val(1, 1), Val(2, 2), Val(3, 3)});
  const auto before = Prios(*s);
  auto c = s->CopyIncrementProposerPriority(5);
  EXPECT_EQ(Prios(*s), before);
  EXPECT_NE(Prios(*c), before);
}

TEST(ValidatorSetTest, TextForms) {
  auto s = Raw({Val(0xAB, 10, -3)});
  EXPECT_EQ(ValidatorListString(s->Validators), "ABABABABABABABABABABABABABABABABABABABAB:10");
  const std::string val = "Validator{ABABABABABABABABABABABABABABABABABABABAB <nil> VP:10 A:-3}";
  EXPECT_EQ(s->Validators[0]->String(), val);
  EXPECT_EQ(ValidatorString(nullptr), "nil-Validator");
  EXPECT_EQ(s->StringIndented("  "),
            "ValidatorSet{\n    Proposer: " + val + "\n    Validators:\n      " + val + "\n  }");
  EXPECT_EQ(ValidatorSetString(nullptr), "nil-ValidatorSet");
  EXPECT_TRUE(ValidatorSet().Hash().empty());
}

// Change sets.

std::string UpdateError(ValidatorSet& s, std::vector<ValidatorPtr> changes) {
  auto r = s.UpdateWithChangeSet(changes);
  return r ? "" : r.error().Text();
}

TEST(ValidatorSetUpdateTest, WorkedExample) {
  auto s = Raw({Val(0xA, 10), Val(0xB, 10)});
  ASSERT_EQ(UpdateError(*s, {Val(0xB, 0), Val(0xC, 5)}), "");
  ASSERT_EQ(s->Size(), 2);
  EXPECT_EQ(s->Validators[0]->Address, Bytes(20, 0xA));
  EXPECT_EQ(s->Validators[1]->Address, Bytes(20, 0xC));
  EXPECT_EQ(s->TotalVotingPower(), 15);
  // C starts at -28, A at 0: spread 28 within the window 30; average floor(-14) = -14.
  EXPECT_EQ(Prios(*s), (std::vector<int64_t>{14, -14}));
}

TEST(ValidatorSetUpdateTest, RefusedChangeSetsLeaveTheSetUnchanged) {
  const std::string a = "0101010101010101010101010101010101010101";
  const std::string b = "0202020202020202020202020202020202020202";
  const std::string c = "0303030303030303030303030303030303030303";
  struct Case {
    std::string name;
    std::vector<ValidatorPtr> changes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"duplicate", {Val(2, 5), Val(2, 6)},
       "duplicate entry Validator{" + b + " <nil> VP:6 A:0} in [Validator{" + b +
           " <nil> VP:5 A:0} Validator{" + b + " <nil> VP:6 A:0}]"},
      {"empty address", {[] {
                            auto v = Val(0, 5);
                            v->Address.clear();
                            return v;
                          }()},
       "duplicate entry Validator{ <nil> VP:5 A:0} in [Validator{ <nil> VP:5 A:0}]"},
      {"negative", {Val(3, -1)}, "voting power can't be negative: -1"},
      {"too big", {Val(3, kMaxTotalVotingPower + 1)},
       "to prevent clipping/overflow, voting power can't be higher than 1152921504606846975, got "
       "1152921504606846976"},
      {"empties the set", {Val(1, 0), Val(2, 0)}, "applying the validator changes would result in empty set"},
      {"unknown removal", {Val(3, 0)}, "failed to find validator " + c + " to remove"},
      {"total over limit", {Val(3, kMaxTotalVotingPower)},
       "failed to add/update validator " + c +
           ", total voting power would exceed the max allowed 1152921504606846975"},
  };
  for (const auto& tc : cases) {
    auto s = ValidatorSet::New({Val(1, 10), Val(2, 20)});
    const auto before = Prios(*s);
    EXPECT_EQ(UpdateError(*s, tc.changes), tc.want) << tc.name;
    ASSERT_EQ(s->Size(), 2) << tc.name;
    EXPECT_EQ(Prios(*s), before) << tc.name;
    EXPECT_EQ(s->TotalVotingPower(), 30) << tc.name;
  }
  (void)a;
}

TEST(ValidatorSetUpdateTest, RemovalsAndLimits) {
  // Removing every member while adding a newcomer succeeds.
  auto s = ValidatorSet::New({Val(1, 10), Val(2, 20)});
  ASSERT_EQ(UpdateError(*s, {Val(1, 0), Val(2, 0), Val(3, 7)}), "");
  ASSERT_EQ(s->Size(), 1);
  EXPECT_EQ(s->Validators[0]->Address, Bytes(20, 3));
  EXPECT_EQ(s->Validators[0]->ProposerPriority, 0);

  // A single change of exactly the limit passes the per-change check.
  auto one = ValidatorSet::New({Val(1, 1)});
  EXPECT_EQ(UpdateError(*one, {Val(1, kMaxTotalVotingPower)}), "");
  EXPECT_EQ(one->TotalVotingPower(), kMaxTotalVotingPower);

  // Lowering one member and raising another passes when the lowering is applied first.
  auto two = ValidatorSet::New({Val(1, kMaxTotalVotingPower - 10), Val(2, 10)});
  EXPECT_EQ(UpdateError(*two, {Val(2, 20), Val(1, kMaxTotalVotingPower - 30)}), "");
  EXPECT_EQ(two->TotalVotingPower(), kMaxTotalVotingPower - 10);
}

TEST(ValidatorSetUpdateTest, UpdatesKeepPriorityAndOwnCopies) {
  auto s = ValidatorSet::New({Val(1, 10), Val(2, 20)});
  s->IncrementProposerPriority(3);
  auto change = Val(2, 40);
  const int64_t prio = s->Validators[1]->ProposerPriority;
  const int64_t prio1 = s->Validators[0]->ProposerPriority;
  ASSERT_EQ(UpdateError(*s, {change}), "");
  EXPECT_EQ(s->Validators[1]->VotingPower, 40);
  // Member 2 kept its priority before the window and centring moved both equally.
  EXPECT_EQ(s->Validators[1]->ProposerPriority - s->Validators[0]->ProposerPriority, prio - prio1);
  change->VotingPower = 1;  // the set holds its own copy
  EXPECT_EQ(s->Validators[1]->VotingPower, 40);
}

TEST(ValidatorSetUpdateTest, NewValidatorSetRefusesRemovals) {
  EXPECT_EQ(PanicText([] { ValidatorSet::New({Val(1, 10), Val(2, 0)}); }),
            "cannot create validator set: cannot process validators with voting power 0: "
            "[Validator{0202020202020202020202020202020202020202 <nil> VP:0 A:0}]");
  auto empty = ValidatorSet::New({});
  EXPECT_TRUE(empty->IsNilOrEmpty());
}

}  // namespace
}  // namespace engine::types

namespace engine::types {
namespace {

crypto::PubKeyPtr Ed25519Key(uint8_t seed) {
  crypto::cryptoamino::InitCodecs();
  return crypto::ed25519::GenPrivKeyFromSeed(Bytes(32, seed)).PubKey();
}

TEST(ValidatorHashTest, HashInputIsKeyWithPrefixAndPower) {
  auto key = Ed25519Key(1);
  auto v = Validator::New(key, 300);
  EXPECT_EQ(Bytes(v->Address), Bytes(key->Address()));
  const auto* info =
      crypto::cryptoamino::KeyCodec().LookupName(crypto::cryptoamino::PubKeyEd25519AminoName);
  ASSERT_NE(info, nullptr);
  Bytes want = {0x0A, 37};
  want.insert(want.end(), info->disfix.prefix.begin(), info->disfix.prefix.end());
  want.push_back(0x20);
  const Bytes raw = key->Bytes();  // prefix, length 32, key
  want.insert(want.end(), raw.end() - 32, raw.end());
  want.insert(want.end(), {0x10, 0xAC, 0x02});  // 300
  EXPECT_EQ(v->HashBytes(), want);
  EXPECT_EQ(v->String(), "Validator{" + platform::encoding::HexEncodeUpper(v->Address) + " " +
                             key->String() + " VP:300 A:0}");
}

TEST(ValidatorHashTest, SetHashCoversKeysAndPowersOnly) {
  auto s = ValidatorSet::New({Validator::New(Ed25519Key(1), 10), Validator::New(Ed25519Key(2), 20)});
  std::vector<Bytes> items;
  for (const auto& v : s->Validators) items.push_back(v->HashBytes());
  const Bytes h = s->Hash();
  EXPECT_EQ(h, crypto::merkle::SimpleHashFromByteSlices(items));
  EXPECT_EQ(h.size(), 32u);
  s->IncrementProposerPriority(7);
  EXPECT_EQ(s->Hash(), h);
  ASSERT_TRUE(s->UpdateWithChangeSet({Validator::New(Ed25519Key(2), 21)}).has_value());
  EXPECT_NE(s->Hash(), h);
}

}  // namespace
}  // namespace engine::types
