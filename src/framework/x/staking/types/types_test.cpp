#include <gtest/gtest.h>

#include "framework/codec/codec.h"
#include "framework/types/errors/errors.h"
#include "framework/x/staking/keeper/test_common.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/delegation.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/staking/types/keys.h"
#include "framework/x/staking/types/msgs.h"
#include "framework/x/staking/types/params.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace framework::x::staking::types {
namespace {

namespace ft = framework::types;
using staking::testing::ConsKey;
using staking::testing::ValAddr;

Dec D(const char* s) { return Dec::MustNewDecFromStr(s); }
Int I(int64_t n) { return Int::NewInt(n); }

class StakingTypes : public ::testing::Test {
 protected:
  void SetUp() override { staking::testing::InitStaking(); }
};

Validator Val(int64_t tokens, const char* shares, BondStatus status = BondStatus::Unbonded) {
  Validator v = NewValidator(ValAddr(1), ConsKey(1), NewDescription("m", "", "", "", ""));
  v.Tokens = I(tokens);
  v.DelegatorShares = D(shares);
  v.Status = status;
  return v;
}

TEST_F(StakingTypes, NewValidatorAndPower) {
  Validator v = NewValidator(ValAddr(1), ConsKey(1), Description{});
  EXPECT_TRUE(v.IsUnbonded());
  EXPECT_TRUE(v.Tokens.IsZero());
  EXPECT_TRUE(v.DelegatorShares.IsZero());
  EXPECT_EQ(v.MinSelfDelegation.Int64(), 1);
  EXPECT_EQ(v.UnbondingCompletionTime.UnixSeconds(), 0);
  EXPECT_EQ(v.Commission.UpdateTime.UnixSeconds(), 0);
  EXPECT_EQ(v.ConsensusPower(), 0);

  EXPECT_EQ(Val(1'999'999, "1", BondStatus::Bonded).ConsensusPower(), 1);
  Validator unbonding = Val(5'000'000, "1", BondStatus::Unbonding);
  EXPECT_EQ(unbonding.ConsensusPower(), 0);
  EXPECT_EQ(unbonding.PotentialConsensusPower(), 5);
  EXPECT_TRUE(unbonding.BondedTokens().IsZero());
}

TEST_F(StakingTypes, TokensAndShares) {
  Validator v = Val(0, "0");
  auto [v1, s1] = v.AddTokensFromDel(I(100));
  EXPECT_EQ(s1.String(), D("100").String());
  auto [v2, s2] = v1.AddTokensFromDel(I(50));
  EXPECT_EQ(s2.String(), D("50").String());
  Validator slashed = v2.RemoveTokens(I(50));  // 100 tokens for 150 shares
  auto [v3, s3] = slashed.AddTokensFromDel(I(100));
  EXPECT_EQ(s3.String(), D("150").String());
  EXPECT_EQ(v3.Tokens.Int64(), 200);

  Validator invalid = Val(0, "10");
  EXPECT_TRUE(invalid.InvalidExRate());
  auto bad = invalid.SharesFromTokens(I(5));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInsufficientShares));
  EXPECT_THROW(invalid.AddTokensFromDel(I(5)), platform::Panic);

  // Removing the last shares hands out every token, the rounding remainder included.
  Validator odd = Val(10, "3");
  auto [part, t1] = odd.RemoveDelShares(D("1"));
  EXPECT_EQ(t1.Int64(), 3);  // 3.333... truncated
  auto [rest, t2] = part.RemoveDelShares(D("2"));
  EXPECT_EQ(t2.Int64(), 7);
  EXPECT_TRUE(rest.Tokens.IsZero());
  EXPECT_TRUE(rest.DelegatorShares.IsZero());

  EXPECT_THROW(Val(10, "1").RemoveTokens(I(-1)), platform::Panic);
  EXPECT_THROW(Val(10, "1").RemoveTokens(I(11)), platform::Panic);

  // The three roundings of tokens for shares: 1 share of 3 when 10 tokens back them.
  Validator third = Val(10, "3");
  EXPECT_EQ(third.TokensFromShares(D("1")).String(), "3.333333333333333333");
  EXPECT_EQ(third.TokensFromSharesRoundUp(D("1")).String(), "3.333333333333333334");
  EXPECT_EQ(third.TokensFromSharesTruncated(D("2")).String(), "6.666666666666666666");
  EXPECT_EQ(third.TokensFromShares(D("2")).String(), "6.666666666666666667");
}

TEST_F(StakingTypes, DescriptionLengths) {
  struct Case {
    Description d;
    std::string error;  // empty: passes
  };
  const std::string han = "\xe4\xb8\xad";  // three bytes
  std::string sevenHan;
  for (int i = 0; i < 7; ++i) sevenHan += han;
  const Case cases[] = {
      {NewDescription(std::string(70, 'a'), "", "", "", std::string(3000, 'd')), ""},
      {NewDescription(std::string(71, 'a'), "", "", "", ""), "invalid request: invalid moniker length; got: 71, max: 70"},
      {NewDescription(sevenHan, std::string(141, 'i'), "", "", ""),
       "invalid request: invalid identity length; got: 141, max: 140"},
      {NewDescription("", "", std::string(281, 'w'), std::string(281, 's'), ""),
       "invalid request: invalid website length; got: 281, max: 280"},
      {NewDescription("", "", "", std::string(281, 's'), ""),
       "invalid request: invalid security contact length; got: 281, max: 280"},
      {NewDescription("", "", "", "", std::string(3001, 'd')),
       "invalid request: invalid details length; got: 3001, max: 3000"},
  };
  for (const auto& c : cases) {
    auto r = c.d.EnsureLength();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(r.error().Code(), 18u);
    }
  }
  Description stored = NewDescription("a", "b", "c", "d", "e");
  auto merged = stored.UpdateDescription(NewDescription("[do-not-modify]", "", "x", "[do-not-modify]", "[do-not-modify]"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, NewDescription("a", "", "x", "d", "e"));
}

TEST_F(StakingTypes, CommissionRules) {
  struct Case {
    const char *rate, *max, *change;
    uint32_t code;  // 0: valid
  };
  const Case cases[] = {
      {"1", "1", "1", 0},           {"0", "0", "0", 0},
      {"0", "1.000000000000000001", "0", 10}, {"0", "-0.1", "0", 9},
      {"-0.1", "0.5", "0", 9},      {"0.6", "0.5", "0", 11},
      {"0.1", "0.5", "-0.1", 13},   {"0.1", "0.5", "0.6", 14},
  };
  for (const auto& c : cases) {
    auto r = NewCommissionRates(D(c.rate), D(c.max), D(c.change)).Validate();
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.rate;
    } else {
      ASSERT_FALSE(r) << c.rate;
      EXPECT_EQ(r.error().Code(), c.code) << c.rate << " " << c.max << " " << c.change;
    }
  }

  const Time t0 = Time::Unix(1'000'000, 0);
  Commission com = NewCommissionWithTime(D("0.10"), D("0.60"), D("0.10"), t0);
  struct Change {
    const char* rate;
    int64_t afterSeconds;
    uint32_t code;
  };
  const Change changes[] = {
      {"0.15", 23 * 3600 + 59 * 60, 12}, {"0.15", 24 * 3600, 0},  {"-0.01", 24 * 3600, 9},
      {"0.61", 24 * 3600, 11},           {"0.21", 24 * 3600, 15}, {"0.20", 24 * 3600, 0},
  };
  for (const auto& c : changes) {
    auto r = com.ValidateNewRate(D(c.rate), t0.Add(c.afterSeconds * 1'000'000'000));
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.rate;
    } else {
      ASSERT_FALSE(r) << c.rate;
      EXPECT_EQ(r.error().Code(), c.code) << c.rate;
    }
  }
  Commission high = NewCommissionWithTime(D("0.5"), D("0.6"), D("0.1"), t0);
  EXPECT_TRUE(high.ValidateNewRate(D("0"), t0.Add(int64_t{86400} * 1'000'000'000)));
}

TEST_F(StakingTypes, PowerIndexKey) {
  Validator v = Val(2'500'000, "1");
  v.OperatorAddress = ValAddr(1);
  const auto key = GetValidatorsByPowerIndexKey(v);
  std::string expect = "23" "0000000000000002" + std::string(38, 'F') + "FE";
  EXPECT_EQ(platform::encoding::HexEncodeUpper(key), expect);

  // Equal power: the smaller operator address sorts last in forward order, so first in reverse.
  Validator a = Val(3'999'999, "1");
  a.OperatorAddress = ValAddr(2);
  Validator b = Val(3'000'000, "1");
  b.OperatorAddress = ValAddr(1);
  EXPECT_GT(GetValidatorsByPowerIndexKey(b), GetValidatorsByPowerIndexKey(a));
  Validator small = Val(999'999, "1");
  auto sk = GetValidatorsByPowerIndexKey(small);
  EXPECT_TRUE(std::all_of(sk.begin() + 1, sk.begin() + 9, [](uint8_t x) { return x == 0; }));
}

TEST_F(StakingTypes, KeysAndQueueTimes) {
  // 2021-03-01 12:00 at UTC+8 is 04:00 UTC.
  Time t = Time::Unix(1614571200, 0, platform::gotext::Zone::CST());
  auto key = GetUnbondingDelegationTimeKey(t);
  EXPECT_EQ(key[0], 0x41);
  EXPECT_EQ(std::string(key.begin() + 1, key.end()), "2021-03-01T04:00:00.000000000");
  EXPECT_EQ(platform::encoding::HexEncodeUpper(Prefix(LastTotalPowerKey)), "12");

  auto del = staking::testing::AccAddr(7);
  auto src = ValAddr(1), dst = ValAddr(2);
  auto idx = GetREDByValSrcIndexKey(del, src, dst);
  ASSERT_EQ(idx.size(), 61u);
  EXPECT_EQ(GetREDKeyFromValSrcIndexKey(idx), GetREDKey(del, src, dst));
  EXPECT_THROW(GetREDKeyFromValSrcIndexKey(platform::ByteView(idx).first(60)), platform::Panic);
  auto ubdIdx = GetUBDByValIndexKey(del, src);
  EXPECT_EQ(GetUBDKeyFromValIndexKey(ubdIdx), GetUBDKey(del, src));
  platform::Bytes longer = ubdIdx;
  longer.push_back(0);
  EXPECT_THROW(GetUBDKeyFromValIndexKey(longer), platform::Panic);
  const auto hist = GetHistoricalInfoKey(-12);
  EXPECT_EQ(std::string(hist.begin() + 1, hist.end()), "-12");
}

TEST_F(StakingTypes, ValidatorEncodings) {
  Validator v = Val(1'000'000, "1000000", BondStatus::Bonded);
  v.UnbondingHeight = 7;
  const auto& cdc = testutil::AppCodec();
  auto bz = MustMarshalValidator(cdc, v);
  Validator back = MustUnmarshalValidator(cdc, bz);
  EXPECT_TRUE(TestEquivalent(v, back));
  EXPECT_EQ(back.UnbondingHeight, 7);
  EXPECT_THROW(MustUnmarshalValidator(cdc, platform::ByteView(bz).first(bz.size() - 3)), platform::Panic);

  auto json = v.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"consensus_pubkey\":\"zulnvalconspub"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"status\":2"), std::string::npos);
  EXPECT_NE(json->find("\"unbonding_height\":\"7\""), std::string::npos);
  EXPECT_NE(json->find("\"commission\":{\"commission_rates\":{\"rate\":\"0.000000000000000000\""), std::string::npos)
      << *json;
  Validator read;
  ASSERT_TRUE(read.UnmarshalJSON(*json));
  EXPECT_TRUE(TestEquivalent(v, read));
  Validator untouched = read;
  std::string badKey = *json;
  badKey.replace(badKey.find("zulnvalconspub"), 14, "zulnvaloperpub");
  EXPECT_FALSE(read.UnmarshalJSON(badKey));
  EXPECT_TRUE(TestEquivalent(read, untouched));

  EXPECT_NE(v.String().find("Validator\n  Operator Address:           zulnvaloper"), std::string::npos);
  EXPECT_NE(v.MarshalYAML().find("conspubkey: zulnvalconspub"), std::string::npos);

  auto upd = v.ABCIValidatorUpdate();
  EXPECT_EQ(upd.PubKey.Type, "ed25519");
  EXPECT_EQ(upd.Power, 1);
  EXPECT_EQ(v.ABCIValidatorUpdateZero().Power, 0);

  Validators list{Val(1, "1"), Val(1, "1")};
  list[0].OperatorAddress = ValAddr(9);
  list[1].OperatorAddress = ValAddr(3);
  list.Sort();
  EXPECT_EQ(list[0].OperatorAddress, ValAddr(3));
}

TEST_F(StakingTypes, DelegationRecords) {
  auto del = staking::testing::AccAddr(1);
  UnbondingDelegation ubd = NewUnbondingDelegation(del, ValAddr(1), 5, Time::Unix(100, 0), I(10));
  ubd.AddEntry(5, Time::Unix(100, 0), I(10));
  EXPECT_EQ(ubd.Entries.size(), 2u);
  EXPECT_TRUE(ubd.Entries[0].IsMature(Time::Unix(100, 0)));
  EXPECT_FALSE(ubd.Entries[0].IsMature(Time::Unix(99, 999'999'999)));
  ubd.RemoveEntry(0);
  EXPECT_EQ(ubd.Entries.size(), 1u);

  UnbondingDelegation empty = NewUnbondingDelegation(del, ValAddr(1), 1, Time::Unix(0, 0), I(1));
  empty.Entries.clear();
  const std::string text = empty.String();
  EXPECT_EQ(text.substr(text.size() - 9), "\tEntries:");

  struct Case {
    const char* shares;
    int64_t balance;
    const char *stdShares, *stdAmount;
  };
  const Case cases[] = {{"0", 0, "0.000000", "0.000000"},
                        {"1500000.5", 1'234'567, "1.500000", "1.234567"},
                        {"0.50000000004", 1, "0.000000", "0.000001"}};
  for (const auto& c : cases) {
    auto r = NewDelegationResp(del, ValAddr(1), D(c.shares), ft::NewInt64Coin("kqz", c.balance));
    EXPECT_EQ(r.Delegation.Shares, c.stdShares) << c.shares;
    EXPECT_EQ(r.Balance.Amount, c.stdAmount) << c.balance;
  }

  auto resp = NewRedelegationResponse(del, ValAddr(1), ValAddr(2),
                                      {NewRedelegationEntryResponse(12, Time::Unix(100, 5), D("3"), I(4), I(5))});
  auto json = resp.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("\"entries\":[{\"creation_height\":12,"), json->find("\"entries\""));
  EXPECT_EQ(json->find("delegator_address"), 2u);
  RedelegationResponse back;
  ASSERT_TRUE(back.UnmarshalJSON(*json));
  ASSERT_EQ(back.Entries.size(), 1u);
  EXPECT_EQ(back.Entries[0].Entry.CreationHeight, 12);
  EXPECT_EQ(back.Entries[0].Balance.Int64(), 5);
  EXPECT_EQ(*back.MarshalJSON(), *json);

  // Stored unbonding delegations carry creation_height as quoted text in Amino JSON.
  auto aj = testutil::AppCodec().MarshalJSON(ubd);
  ASSERT_TRUE(aj);
  EXPECT_NE(aj->find("\"creation_height\":\"5\""), std::string::npos);
}

// The YAML forms of the delegation records carry their JSON keys; amounts are quoted texts,
// heights bare numbers, times RFC 3339 in UTC, entries a block list (empty: []).
TEST_F(StakingTypes, DelegationRecordsYAML) {
  const auto del = staking::testing::AccAddr(1);
  const std::string kDel = "zuln15zs2pg9q5zs2pg9q5zs2pg9q5zs2pgqp0tqyqa";
  const std::string kVal1 = "zulnvaloper1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqp9wlh9q";
  const std::string kVal2 = "zulnvaloper1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqzta2ptl";

  EXPECT_EQ(NewDelegation(del, ValAddr(1), D("1.5")).MarshalYAML(),
            "delegator_address: " + kDel + "\nvalidator_address: " + kVal1 + "\nshares: \"1.500000000000000000\"\n");
  StandDelegation sd{del, ValAddr(1), "0.000002"};
  EXPECT_EQ(sd.MarshalYAML(),
            "delegator_address: " + kDel + "\nvalidator_address: " + kVal1 + "\nshares: \"0.000002\"\n");

  auto ubd = NewUnbondingDelegation(del, ValAddr(1), 5, Time::Unix(100, 7), I(10));
  ubd.Entries[0].Balance = I(9);
  EXPECT_EQ(ubd.MarshalYAML(), "delegator_address: " + kDel + "\nvalidator_address: " + kVal1 +
                                   "\nentries:\n- creation_height: 5\n  completion_time: 1970-01-01T00:01:40.000000007Z\n"
                                   "  initial_balance: \"10\"\n  balance: \"9\"\n");
  ubd.Entries.clear();
  EXPECT_EQ(ubd.MarshalYAML(), "delegator_address: " + kDel + "\nvalidator_address: " + kVal1 + "\nentries: []\n");

  auto red = NewRedelegation(del, ValAddr(1), ValAddr(2), 6, Time::Unix(200, 0), I(4), D("2.5"));
  EXPECT_EQ(red.MarshalYAML(), "delegator_address: " + kDel + "\nvalidator_src_address: " + kVal1 +
                                   "\nvalidator_dst_address: " + kVal2 +
                                   "\nentries:\n- creation_height: 6\n  completion_time: 1970-01-01T00:03:20Z\n"
                                   "  initial_balance: \"4\"\n  shares_dst: \"2.500000000000000000\"\n");
}

TEST_F(StakingTypes, MessageChecks) {
  const ValAddress val = ValAddr(1);
  const AccAddress self = staking::testing::AccOf(val);
  auto create = [&](int64_t value, int64_t minSelf) {
    return NewMsgCreateValidator(val, ConsKey(1), ft::NewInt64Coin("kqz", value), NewDescription("m", "", "", "", ""),
                                 NewCommissionRates(D("0"), D("0"), D("0")), I(minSelf));
  };
  struct Case {
    std::string name;
    std::function<platform::Result<void>()> check;
    uint32_t code;  // 0: passes
    std::string codespace = "staking";
  };
  std::vector<Case> cases = {
      {"create ok (value = min)", [&] { return create(10, 10).ValidateBasic(); }, 0},
      {"create below min", [&] { return create(9, 10).ValidateBasic(); }, 16},
      {"create min 0", [&] { return create(10, 0).ValidateBasic(); }, 17},
      {"create value 0", [&] { return create(0, 0).ValidateBasic(); }, 22},
      {"create other operator",
       [&] {
         auto m = create(10, 1);
         m.ValidatorAddress = ValAddr(2);
         return m.ValidateBasic();
       },
       2},
      {"create empty description",
       [&] {
         auto m = create(10, 1);
         m.Description = Description{};
         return m.ValidateBasic();
       },
       18, "sdk"},
      {"create no commission",
       [&] {
         auto m = create(10, 1);
         m.Commission = CommissionRates{};
         return m.ValidateBasic();
       },
       18, "sdk"},
      {"edit rate 1", [&] { return NewMsgEditValidator(val, NewDescription("x", "", "", "", ""), D("1"), {}).ValidateBasic(); }, 0},
      {"edit rate above 1",
       [&] {
         return NewMsgEditValidator(val, NewDescription("x", "", "", "", ""), D("1.000000000000000001"), {}).ValidateBasic();
       },
       18, "sdk"},
      {"edit empty description", [&] { return NewMsgEditValidator(val, Description{}, D("0.1"), {}).ValidateBasic(); }, 18, "sdk"},
      {"edit min 0", [&] { return NewMsgEditValidator(val, NewDescription("x", "", "", "", ""), {}, I(0)).ValidateBasic(); }, 17},
      {"delegate 0", [&] { return NewMsgDelegate(self, val, ft::NewInt64Coin("kqz", 0)).ValidateBasic(); }, 22},
      {"delegate no validator", [&] { return NewMsgDelegate(self, ValAddress(), ft::NewInt64Coin("kqz", 1)).ValidateBasic(); }, 1},
      {"undelegate 0", [&] { return NewMsgUndelegate(self, val, ft::NewInt64Coin("kqz", 0)).ValidateBasic(); }, 29},
      {"redelegate 0", [&] { return NewMsgBeginRedelegate(self, val, ValAddr(2), ft::NewInt64Coin("kqz", 0)).ValidateBasic(); }, 29},
      {"redelegate no delegator",
       [&] { return NewMsgBeginRedelegate(AccAddress(), val, ValAddr(2), ft::NewInt64Coin("kqz", 1)).ValidateBasic(); }, 19},
  };
  for (const auto& c : cases) {
    auto r = c.check();
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Code(), c.code) << c.name;
      EXPECT_EQ(r.error().Codespace(), c.codespace) << c.name;
    }
  }

  auto m = create(10, 1);
  EXPECT_EQ(m.GetSigners().size(), 1u);
  auto sign = platform::ToString(m.GetSignBytes());
  EXPECT_EQ(sign.find("{\"type\":\"framework/MsgCreateValidator\",\"value\":{\"commission\":{\"max_change_rate\""), 0u) << sign;
  EXPECT_LT(sign.find("\"commission\""), sign.find("\"delegator_address\""));
  EXPECT_LT(sign.find("\"delegator_address\""), sign.find("\"description\""));
  EXPECT_NE(sign.find("\"pubkey\":\"zulnvalconspub"), std::string::npos);

  // The JSON form reads back; a key under another prefix is refused.
  auto json = m.MarshalJSON();
  ASSERT_TRUE(json);
  MsgCreateValidator back;
  ASSERT_TRUE(back.UnmarshalJSON(*json));
  EXPECT_TRUE(back.PubKey->Equals(*m.PubKey));
  std::string other = *json;
  other.replace(other.find("zulnvalconspub"), 14, "zulnpub");
  EXPECT_FALSE(back.UnmarshalJSON(other));

  auto edit = NewMsgEditValidator(val, NewDescription("x", "", "", "", ""), {}, {});
  auto editSign = platform::ToString(edit.GetSignBytes());
  EXPECT_NE(editSign.find("\"commission_rate\":null"), std::string::npos) << editSign;
}

// Whole sign bytes of the five messages: the registered type name, every object's keys sorted,
// addresses in bech32, amounts and rates as quoted decimal text, the consensus key as its
// "zulnvalconspub" text over its Amino bytes (prefix b9de5cab of the ed25519 key name).
TEST_F(StakingTypes, SignBytesGolden) {
  const ValAddress val = ValAddr(1);
  const AccAddress del = staking::testing::AccAddr(1);
  const char* kVal1 = "zulnvaloper1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqp9wlh9q";
  const char* kVal2 = "zulnvaloper1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqzta2ptl";
  const char* kDel = "zuln15zs2pg9q5zs2pg9q5zs2pg9q5zs2pgqp0tqyqa";
  const char* kSelf = "zuln1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqpycnnss";
  const char* kConsPub =
      "zulnvalconspub1h809e2eqa5qszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqsyjwam6";
  const std::string desc =
      R"({"details":"d","identity":"i","moniker":"m","security_contact":"s","website":"w"})";
  struct Case {
    std::string name;
    platform::Bytes sign;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"create",
       NewMsgCreateValidator(val, ConsKey(1), ft::NewInt64Coin("kqz", 5), NewDescription("m", "i", "w", "s", "d"),
                             NewCommissionRates(D("0.1"), D("0.2"), D("0.01")), I(3))
           .GetSignBytes(),
       std::string(R"({"type":"framework/MsgCreateValidator","value":{"commission":{"max_change_rate":"0.010000000000000000","max_rate":"0.200000000000000000","rate":"0.100000000000000000"},"delegator_address":")") +
           kSelf + R"(","description":)" + desc + R"(,"min_self_delegation":"3","pubkey":")" + kConsPub +
           R"(","validator_address":")" + kVal1 + R"(","value":{"amount":"5","denom":"kqz"}}})"},
      {"edit with rate and minimum",
       NewMsgEditValidator(val, NewDescription("m", "i", "w", "s", "d"), D("0.5"), I(7)).GetSignBytes(),
       std::string(R"({"type":"framework/MsgEditValidator","value":{"address":")") + kVal1 +
           R"(","commission_rate":"0.500000000000000000","description":)" + desc +
           R"(,"min_self_delegation":"7"}})"},
      {"edit without rate and minimum",
       NewMsgEditValidator(val, NewDescription("m", "i", "w", "s", "d"), {}, {}).GetSignBytes(),
       std::string(R"({"type":"framework/MsgEditValidator","value":{"address":")") + kVal1 +
           R"(","commission_rate":null,"description":)" + desc + R"(,"min_self_delegation":null}})"},
      {"delegate", NewMsgDelegate(del, val, ft::NewInt64Coin("kqz", 1000)).GetSignBytes(),
       std::string(R"({"type":"framework/MsgDelegate","value":{"amount":{"amount":"1000","denom":"kqz"},"delegator_address":")") +
           kDel + R"(","validator_address":")" + kVal1 + R"("}})"},
      {"redelegate", NewMsgBeginRedelegate(del, val, ValAddr(2), ft::NewInt64Coin("kqz", 9)).GetSignBytes(),
       std::string(R"({"type":"framework/MsgBeginRedelegate","value":{"amount":{"amount":"9","denom":"kqz"},"delegator_address":")") +
           kDel + R"(","validator_dst_address":")" + kVal2 + R"(","validator_src_address":")" + kVal1 + R"("}})"},
      {"undelegate", NewMsgUndelegate(del, val, ft::NewInt64Coin("kqz", 2)).GetSignBytes(),
       std::string(R"({"type":"framework/MsgUndelegate","value":{"amount":{"amount":"2","denom":"kqz"},"delegator_address":")") +
           kDel + R"(","validator_address":")" + kVal1 + R"("}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ToString(c.sign), c.want) << c.name;
}

TEST_F(StakingTypes, Params) {
  Params p = DefaultParams();
  EXPECT_TRUE(p.Validate());
  EXPECT_NE(p.String().find("Unbonding Time:     504h0m0s"), std::string::npos);
  Params q = p;
  q.HistoricalEntries = 3;
  EXPECT_FALSE(p.Equal(q));
  EXPECT_TRUE(p.Equal(DefaultParams()));
  struct Case {
    std::function<void(Params&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](Params& x) { x.MaxValidators = 0; }, "max validators must be positive: 0"},
      {[](Params& x) { x.MaxEntries = 0; }, "max entries must be positive: 0"},
      {[](Params& x) { x.UnbondingTime = 0; }, "unbonding time must be positive: 0"},
      {[](Params& x) { x.BondDenom = "   "; }, "bond denom cannot be blank"},
      {[](Params& x) { x.BondDenom = "Kqz"; }, "invalid denom: Kqz"},
  };
  for (const auto& c : cases) {
    Params x = DefaultParams();
    c.change(x);
    auto r = x.Validate();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto json = ModuleCdc().MarshalJSON(p);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"unbonding_time\":\"1814400000000000\",\"max_validators\":100,\"max_entries\":7,"
            "\"historical_entries\":0,\"bond_denom\":\"kqz\"}");
}

TEST_F(StakingTypes, DecodersRefuseBadInput) {
  const auto& cdc = testutil::AppCodec();
  Validator v = Val(1'000'000, "1000000", BondStatus::Bonded);
  const auto good = MustMarshalValidator(cdc, v);
  // Truncated at every length, a length prefix larger than the input, and garbage.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(UnmarshalValidator(cdc, platform::ByteView(good).first(n))) << n;
  }
  platform::Bytes oversized = good;
  oversized[0] = 0xFF;
  oversized.insert(oversized.begin() + 1, 0x7F);
  EXPECT_FALSE(UnmarshalValidator(cdc, oversized));
  EXPECT_FALSE(UnmarshalValidator(cdc, platform::Bytes(64, 0xFF)));

  const auto json = *v.MarshalJSON();
  Validator target = v;
  for (const std::string& bad : {std::string(), json.substr(0, json.size() / 2), std::string("{\"tokens\":12}"),
                                std::string(100000, '['), std::string("\xff\xfe")}) {
    EXPECT_FALSE(target.UnmarshalJSON(bad));
    EXPECT_TRUE(TestEquivalent(target, v));
  }

  auto create = NewMsgCreateValidator(ValAddr(1), ConsKey(1), ft::NewInt64Coin("kqz", 1), NewDescription("m", "", "", "", ""),
                                      NewCommissionRates(D("0"), D("0"), D("0")), I(1));
  const auto cj = *create.MarshalJSON();
  MsgCreateValidator m;
  EXPECT_FALSE(m.UnmarshalJSON(cj.substr(0, cj.size() - 1)));
  EXPECT_FALSE(m.UnmarshalJSON("{\"pubkey\":\"zulnvalconspub1qqqq\"}"));

  DelegationResponse dr;
  EXPECT_FALSE(dr.UnmarshalJSON("{\"delegator_address\":\"zulnvaloper1qqqq\"}"));
  RedelegationResponse rr;
  EXPECT_FALSE(rr.UnmarshalJSON("{\"entries\":[{\"creation_height\":\"1\"}]}"));
  EXPECT_FALSE(rr.UnmarshalJSON("{\"entries\":[{\"creation_height\":1,\"balance\":\"x\"}]}"));
}

TEST_F(StakingTypes, ErrorTable) {
  EXPECT_THROW(ft::errors::Register("staking", 1, "again"), platform::Panic);
  auto wrapped = ft::errors::Wrap(ErrNotEnoughDelegationShares, "1.000000000000000000");
  EXPECT_TRUE(wrapped.Is(ErrNotEnoughDelegationShares));
  EXPECT_EQ(wrapped.Code(), 28u);
  EXPECT_EQ(wrapped.Text(), "not enough delegation shares: 1.000000000000000000");
  EXPECT_EQ(ErrNoHistoricalInfo.Code(), 45u);
}

}  // namespace
}  // namespace framework::x::staking::types
