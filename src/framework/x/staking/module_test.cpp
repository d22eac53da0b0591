#include <gtest/gtest.h>

#include "framework/x/staking/genesis.h"
#include "framework/x/staking/keeper/querier.h"
#include "framework/x/staking/keeper/test_common.h"
#include "framework/x/staking/module.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/querier.h"
#include "platform/amino/amino.h"

namespace framework::x::staking {
namespace {

namespace ft = framework::types;
using staking::testing::AccAddr;
using staking::testing::AccOf;
using staking::testing::ConsKey;
using staking::testing::StakingFixture;
using staking::testing::ValAddr;

ft::Dec D(const char* s) { return ft::Dec::MustNewDecFromStr(s); }
ft::Int I(int64_t n) { return ft::Int::NewInt(n); }

class StakingModule : public ::testing::Test, protected StakingFixture {
 protected:
  platform::Result<std::string> Query(const std::string& route, const std::string& data) {
    engine::abci::types::RequestQuery req;
    req.Data = platform::ToBytes(data);
    auto q = keeper::NewQuerier(k);
    auto r = q(ctx, {route, "ignored"}, req);
    if (!r) return std::unexpected(r.error());
    return platform::ToString(*r);
  }
};

TEST_F(StakingModule, ValidatorQueriesPageAndConvert) {
  for (uint8_t i = 1; i <= 5; ++i) Create(i, 1'000'000 * (i + 1));
  // One validator with odd amounts, as answered in standard units.
  types::Validator odd = *k.GetValidator(ctx, ValAddr(1));
  odd.Tokens = I(2'999'999);
  odd.DelegatorShares = D("1500000.75");
  k.SetValidator(ctx, odd);

  struct Case {
    std::string data;
    size_t count;
  };
  const Case cases[] = {
      {R"({"Page":"0","Limit":"3","Status":"Unbonded"})", 0},
      {R"({"Page":"1","Limit":"0","Status":"unbonded"})", 5},
      {R"({"Page":"2","Limit":"3","Status":"UNBONDED"})", 2},
      {R"({"Page":"3","Limit":"3","Status":"Unbonded"})", 0},
      {R"({"Page":"1","Limit":"3","Status":""})", 0},
      {R"({"Page":"1","Limit":"3","Status":"Bonded"})", 0},
      {R"({"Page":"-1","Limit":"-5","Status":"Unbonded"})", 0},
      {R"({"Page":"9223372036854775807","Limit":"9223372036854775807","Status":"Unbonded"})", 0},
  };
  for (const auto& c : cases) {
    auto r = Query("validators", c.data);
    ASSERT_TRUE(r) << c.data << ": " << r.error().Text();
    size_t n = 0;
    for (size_t pos = r->find("operator_address"); pos != std::string::npos; pos = r->find("operator_address", pos + 1)) ++n;
    EXPECT_EQ(n, c.count) << c.data;
    if (c.count == 0) { EXPECT_EQ(*r, "[]") << c.data; }
  }
  auto one = Query("validator", R"({"ValidatorAddr":")" + ValAddr(1).String() + R"("})");
  ASSERT_TRUE(one);
  // Tokens are written in whole standard units, shares in standard units.
  EXPECT_NE(one->find("\"tokens\": \"2\""), std::string::npos) << *one;
  EXPECT_NE(one->find("\"delegator_shares\": \"1.500000000000000000\""), std::string::npos);
  // The stored record is untouched.
  EXPECT_EQ(k.GetValidator(ctx, ValAddr(1))->Tokens.Int64(), 2'999'999);

  auto missing = Query("validator", R"({"ValidatorAddr":")" + ValAddr(9).String() + R"("})");
  EXPECT_TRUE(missing.error().Is(types::ErrNoValidatorFound));
}

TEST_F(StakingModule, QueryErrors) {
  struct Case {
    std::string route, data;
    uint32_t code;
    std::string codespace;
  };
  const Case cases[] = {
      {"Validators", "{}", 6, "sdk"},
      {"validators", "", 17, "sdk"},
      {"validators", R"({"Page":1})", 17, "sdk"},
      {"validator", R"({"ValidatorAddr":"zuln1qqqq"})", 17, "sdk"},
      {"delegation", R"({"DelegatorAddr":")" + AccAddr(1).String() + R"(","ValidatorAddr":")" + ValAddr(1).String() + R"("})", 23,
       "staking"},
      {"delegatorValidator", R"({"DelegatorAddr":")" + AccAddr(1).String() + R"(","ValidatorAddr":")" + ValAddr(1).String() + R"("})",
       23, "staking"},
      {"unbondingDelegation", R"({"DelegatorAddr":")" + AccAddr(1).String() + R"(","ValidatorAddr":")" + ValAddr(1).String() + R"("})",
       32, "staking"},
      {"historicalInfo", R"({"Height":"3"})", 45, "staking"},
      {"redelegations", R"({"DelegatorAddr":")" + AccAddr(1).String() + R"(","SrcValidatorAddr":")" + ValAddr(1).String() +
           R"(","DstValidatorAddr":")" + ValAddr(2).String() + R"("})", 35, "staking"},
      {"validatorByConsAddress", R"({"ValidatorConsAddress":""})", 3, "staking"},
  };
  for (const auto& c : cases) {
    auto r = Query(c.route, c.data);
    ASSERT_FALSE(r) << c.route << " " << c.data;
    EXPECT_EQ(r.error().Code(), c.code) << c.route << " " << r.error().Text();
    EXPECT_EQ(r.error().Codespace(), c.codespace) << c.route;
  }
  auto unknown = Query("Validators", "{}");
  EXPECT_EQ(unknown.error().Text(), "unknown request: unknown staking query endpoint: Validators");
  for (const char* route : {"delegatorDelegations", "delegatorUnbondingDelegations", "delegatorValidators"}) {
    auto r = Query(route, R"({"DelegatorAddr":")" + AccAddr(1).String() + R"("})");
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(*r, "[]") << route;
  }
}

TEST_F(StakingModule, DelegationQueriesAndPreviews) {
  Create(1, 2'000'000);
  Create(2, 1'000'000);
  k.BlockValidatorUpdates(ctx);
  Create(3, 500'000);  // stays unbonded
  const auto del = AccAddr(1);
  chain.Fund(ctx, del, 5'000'000);
  ASSERT_TRUE(k.Delegate(ctx, del, I(1'234'567), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(1)), true));
  ASSERT_TRUE(k.Delegate(ctx, del, I(1'000'000), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(3)), true));
  const std::string pair = R"({"DelegatorAddr":")" + del.String() + R"(","ValidatorAddr":")" + ValAddr(1).String() + R"("})";

  auto d = Query("delegation", pair);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_NE(d->find("\"shares\": \"1.234567\""), std::string::npos) << *d;
  EXPECT_NE(d->find("\"amount\": \"1.234567\""), std::string::npos);

  auto shares = Query("queryDelegationShares", R"({"DelegatorAddr":")" + del.String() + R"("})");
  ASSERT_TRUE(shares);
  EXPECT_EQ(*shares, "\"2.234567\"");

  auto vote = Query("delegatorDelegationsForVote", R"({"DelegatorAddr":")" + del.String() + R"("})");
  ASSERT_TRUE(vote);
  EXPECT_NE(vote->find("\"delegator_address\": \"\""), std::string::npos) << *vote;  // the unbonded validator's entry
  EXPECT_NE(vote->find("\"shares\": \"1.234567\""), std::string::npos);

  auto total = Query("totalShares", "");
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, "\"5734567.000000000000000000\"");

  auto byCons = Query("validatorByConsAddress",
                      R"({"ValidatorConsAddress":")" + k.GetValidator(ctx, ValAddr(2))->ConsAddr().String() + R"("})");
  ASSERT_TRUE(byCons);
  EXPECT_EQ(*byCons, "\"" + ValAddr(2).String() + "\"");

  auto pool = Query("pool", "");
  ASSERT_TRUE(pool);
  EXPECT_NE(pool->find("\"bonded_tokens\": \"4234567\""), std::string::npos) << *pool;

  // Previews: delegating 2,500,000.9 to validator 1 by the delegator holding 1,234,567 shares.
  auto prev = Query("delegationPreview", R"({"DelegatorAddr":")" + del.String() + R"(","ValidatorAddr":")" +
                                             ValAddr(1).String() + R"(","Amount":"2500000.9"})");
  ASSERT_TRUE(prev) << prev.error().Text();
  EXPECT_NE(prev->find("\"shares\": \"2.500000000000000000\""), std::string::npos) << *prev;
  EXPECT_NE(prev->find("\"balance_shares\": \"3.734567000000000000\""), std::string::npos) << *prev;
  EXPECT_NE(prev->find("\"source_shares\": \"1.234567000000000000\""), std::string::npos);

  auto more = Query("unbondingDelegationPreview", R"({"DelegatorAddr":")" + del.String() + R"(","ValidatorAddr":")" +
                                                      ValAddr(1).String() + R"(","Shares":"2000000"})");
  EXPECT_TRUE(more.error().Is(types::ErrNotEnoughDelegationShares));
  auto all = Query("unbondingDelegationPreview", R"({"DelegatorAddr":")" + del.String() + R"(","ValidatorAddr":")" +
                                                     ValAddr(1).String() + R"(","Shares":"1234567"})");
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("\"balance_shares\": \"0.000000000000000000\""), std::string::npos) << *all;
  EXPECT_NE(all->find("\"amount\": \"1.234567000000000000\""), std::string::npos) << *all;

  auto detail = Query("validatorDelegationsDetail", pair);
  ASSERT_TRUE(detail);
  EXPECT_NE(detail->find("\"delegator_amount\": \"1.234567\""), std::string::npos) << *detail;
  EXPECT_NE(detail->find("\"validator_share_number\": \"3.234567\""), std::string::npos) << *detail;
  EXPECT_NE(detail->find("\"unbinding_delegation_amount\": \"0.000000\""), std::string::npos) << *detail;
}

TEST_F(StakingModule, GenesisRoundTripAndInvariants) {
  Create(1, 3'000'000);
  Create(2, 2'000'000);
  k.BlockValidatorUpdates(ctx);
  const auto del = AccAddr(1);
  chain.Fund(ctx, del, 2'000'000);
  ASSERT_TRUE(k.Delegate(ctx, del, I(2'000'000), ft::BondStatus::Unbonded, *k.GetValidator(ctx, ValAddr(1)), true));
  ASSERT_TRUE(k.Undelegate(ctx, del, ValAddr(1), D("500000")));
  ASSERT_TRUE(k.BeginRedelegation(ctx, del, ValAddr(1), ValAddr(2), D("500000")));
  k.BlockValidatorUpdates(ctx);

  for (auto inv : {ModuleAccountInvariants(k), NonNegativePowerInvariant(k), PositiveDelegationInvariant(k),
                   DelegatorSharesInvariant(k)}) {
    auto [msg, broken] = inv(ctx);
    EXPECT_FALSE(broken) << msg;
  }

  const auto exported = ExportGenesis(ctx, k);
  EXPECT_TRUE(exported.Exported);
  ASSERT_EQ(exported.Validators.size(), 2u);
  ASSERT_EQ(exported.UnbondingDelegations.size(), 1u);
  ASSERT_EQ(exported.Redelegations.size(), 1u);
  ASSERT_EQ(exported.LastValidatorPowers.size(), 2u);
  EXPECT_TRUE(ValidateGenesis(exported));
  auto json = types::ModuleCdc().MarshalJSON(exported);
  ASSERT_TRUE(json);

  // Load it into a fresh chain: same records, updates equal to the exported last powers, no hooks.
  StakingFixture fresh;
  types::GenesisState state;
  ASSERT_TRUE(types::ModuleCdc().UnmarshalJSON(*json, state));
  fresh.hooks->calls.clear();
  // The fresh pools hold nothing yet, so they take the sums of the records.
  auto updates = InitGenesis(fresh.ctx, fresh.k, *fresh.chain.sk, state);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(fresh.hooks->calls.empty());
  EXPECT_EQ(updates[0].Power + updates[1].Power, k.GetLastTotalPower(ctx).Int64());
  auto again = ExportGenesis(fresh.ctx, fresh.k);
  EXPECT_EQ(*types::ModuleCdc().MarshalJSON(again), *json);
  EXPECT_EQ(fresh.PoolBalance("bonded_tokens_pool").Int64(), PoolBalance("bonded_tokens_pool").Int64());
  EXPECT_EQ(fresh.PoolBalance("not_bonded_tokens_pool").Int64(), PoolBalance("not_bonded_tokens_pool").Int64());

  // Validation: duplicate keys, bonded and jailed, zero shares.
  auto dup = exported;
  dup.Validators[1].ConsPubKey = dup.Validators[0].ConsPubKey;
  auto r = ValidateGenesis(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("duplicate validator in genesis state: moniker v2, address ", 0), 0u) << r.error().Text();
  auto jailed = exported;
  jailed.Validators[0].Jailed = true;
  EXPECT_NE(ValidateGenesis(jailed).error().Text().find("bonded and jailed"), std::string::npos);
  auto empty = exported;
  empty.Validators[0].DelegatorShares = D("0");
  EXPECT_NE(ValidateGenesis(empty).error().Text().find("cannot have zero delegator shares"), std::string::npos);
  empty.Validators[0].Status = ft::BondStatus::Unbonding;
  EXPECT_TRUE(ValidateGenesis(empty));
}

TEST_F(StakingModule, DefaultGenesisThroughTheModule) {
  StakingFixture fresh;
  AppModule m(fresh.k, fresh.chain.ak, fresh.chain.sk);
  const auto json = AppModuleBasic().DefaultGenesis();
  EXPECT_NE(json.find("\"unbonding_time\":\"1814400000000000\""), std::string::npos) << json;
  {
    // The whole section: counts bare, 64-bit and Int values quoted, last powers under their field
    // names with the operator's bech32 text.
    types::GenesisState g = types::DefaultGenesisState();
    g.LastValidatorPowers.push_back(types::LastValidatorPower{ValAddr(1), 5});
    g.LastTotalPower = I(5);
    auto text = types::ModuleCdc().MarshalJSON(g);
    ASSERT_TRUE(text);
    const std::string want =
        R"({"params":{"unbonding_time":"1814400000000000","max_validators":100,"max_entries":7,)"
        R"("historical_entries":0,"bond_denom":"kqz"},"last_total_power":"5",)"
        R"("last_validator_powers":[{"Address":"zulnvaloper1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqp9wlh9q","Power":"5"}],)";
    EXPECT_EQ(text->substr(0, want.size()), want) << *text;
    EXPECT_NE(text->find(R"("exported":false})"), std::string::npos) << *text;
  }
  EXPECT_TRUE(AppModuleBasic().ValidateGenesis(json));
  auto bad = AppModuleBasic().ValidateGenesis("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal staking genesis state", 0), 0u);
  auto updates = m.InitGenesis(fresh.ctx, json);
  EXPECT_TRUE(updates.empty());
  EXPECT_TRUE(fresh.k.GetLastTotalPower(fresh.ctx).IsZero());
  EXPECT_TRUE(fresh.PoolBalance("bonded_tokens_pool").IsZero());

  // A status outside 0 to 2 raises after its records were written.
  types::GenesisState state = types::DefaultGenesisState();
  types::Validator v = types::NewValidator(ValAddr(1), ConsKey(1), types::NewDescription("x", "", "", "", ""));
  v.Status = static_cast<ft::BondStatus>(3);
  state.Validators.push_back(v);
  StakingFixture other;
  try {
    InitGenesis(other.ctx, other.k, *other.chain.sk, state);
    FAIL() << "a validator of status 3 was accepted";
  } catch (const platform::Panic& e) {
    EXPECT_STREQ(e.what(), "invalid validator status");
  }
}

}  // namespace
}  // namespace framework::x::staking
