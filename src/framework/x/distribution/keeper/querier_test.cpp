#include <gtest/gtest.h>

#include "framework/x/distribution/keeper/querier.h"
#include "framework/x/distribution/keeper/test_common.h"

namespace framework::x::distribution {
namespace {

using testing::AccAddr;
using testing::AccOf;
using testing::DistrFixture;
using testing::Kqz;
namespace ft = framework::types;
namespace dt = distribution::types;

struct Answer {
  bool ok;
  std::string text;  // the reply, or the error text
};

Answer Ask(const DistrFixture& f, const framework::types::Querier& q, const std::string& route,
           const std::string& data) {
  engine::abci::types::RequestQuery req;
  req.Data = platform::ToBytes(data);
  auto r = q(f.ctx, {route}, req);
  if (!r) return {false, r.error().Text()};
  return {true, std::string(r->begin(), r->end())};
}

std::string Compact(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n') out.push_back(c);
  }
  return out;
}

TEST(DistributionQuerier, Routes) {
  DistrFixture f;
  auto val = f.Create(1, 100);
  auto bound = f.Create(2, 100);
  (void)f.dk->BindValidatorPubkey(f.ctx, "", bound.GetConsAddr().String());
  auto v = val.GetOperator();
  auto b = bound.GetOperator();
  f.FundModule("distribution", 1'000'000'000);
  f.NextBlock();
  for (const auto& op : {v, b}) {
    auto vv = *f.sk->GetValidator(f.ctx, op);
    f.dk->AllocateTokensToValidator(f.ctx, vv, Kqz("250000000"));  // 25 M commission, 225 M shared
  }
  f.dk->SetFeePool(f.ctx, dt::FeePool{Kqz("1500000.5")});
  f.dk->SetValidatorSlashEvent(f.ctx, v, 3, 2, {2, ft::Dec::NewDecWithPrec(1, 2)});
  auto q = keeper::NewQuerier(*f.dk);
  auto valJson = "\"validator_address\":\"" + v.String() + "\"";
  auto boundJson = "\"validator_address\":\"" + b.String() + "\"";
  auto delJson = [&](const ft::ValAddress& x) { return "\"delegator_address\":\"" + AccOf(x).String() + "\""; };

  struct Case {
    std::string route;
    std::string data;
    bool ok;
    std::string reply;  // compared without blanks and line breaks
  };
  const Case cases[] = {
      {"validator_outstanding_rewards", "{" + valJson + "}", true, R"([{"denom":"kqz","amount":"250.000000"}])"},
      // Unbound: a tenth of the 225 M delegators' share; bound: all of it.
      {"delegation_rewards", "{" + delJson(v) + "," + valJson + "}", true, R"([{"denom":"kqz","amount":"22.500000"}])"},
      {"delegation_rewards", "{" + delJson(b) + "," + boundJson + "}", true,
       R"([{"denom":"kqz","amount":"225.000000"}])"},
      {"validator_commission", "{" + valJson + "}", true, R"([{"denom":"kqz","amount":"2.500000"}])"},
      {"validator_commission", "{" + boundJson + "}", true, R"([{"denom":"kqz","amount":"25.000000"}])"},
      {"validator_slashes", "{" + valJson + R"(,"starting_height":"0","ending_height":"10"})", true,
       R"([{"validator_period":"2","fraction":"0.010000000000000000"}])"},
      {"validator_slashes", "{" + boundJson + R"(,"starting_height":"0","ending_height":"10"})", true, "[]"},
      {"delegator_total_rewards", "{" + delJson(v) + "}", true,
       R"({"rewards":[{"validator_address":")" + v.String() +
           R"(","reward":[{"denom":"kqz","amount":"22.500000"}]}],"total":[{"denom":"kqz","amount":"22.500000"}]})"},
      {"delegator_total_rewards", "{\"delegator_address\":\"" + AccAddr(9).String() + "\"}", true,
       R"({"rewards":null,"total":[]})"},
      {"delegator_validators", "{" + delJson(v) + "}", true, "[\"" + v.String() + "\"]"},
      {"delegator_validators", "{\"delegator_address\":\"" + AccAddr(9).String() + "\"}", true, "null"},
      {"withdraw_addr", "{" + delJson(v) + "}", true, "\"" + AccOf(v).String() + "\""},
      {"community_pool", "", true, R"([{"denom":"kqz","amount":"1.500000"}])"},
      {"delegation_rewards", "{\"delegator_address\":\"" + AccAddr(9).String() + "\"," + valJson + "}", false,
       "delegation does not exist"},
      {"validator_commission", "{\"validator_address\":\"" + testing::ValAddr(77).String() + "\"}", false,
       "validator does not exist: " + testing::ValAddr(77).String()},
      {"delegation_rewards", "not json", false, "failed to unmarshal JSON bytes"},
      {"nothing", "", false, "unknown request: unknown query path: nothing"},
  };
  for (const auto& c : cases) {
    auto a = Ask(f, q, c.route, c.data);
    EXPECT_EQ(a.ok, c.ok) << c.route << " " << a.text;
    if (c.ok) {
      EXPECT_EQ(Compact(a.text), c.reply) << c.route;
    } else {
      EXPECT_EQ(a.text.rfind(c.reply, 0), 0u) << c.route << ": " << a.text;
    }
  }
  auto params = Ask(f, q, "params", "");
  ASSERT_TRUE(params.ok);
  EXPECT_NE(params.text.find("\"community_tax\": \"0.500000000000000000\""), std::string::npos) << params.text;

  // Queries change nothing: the rewards are still there to withdraw.
  auto r = f.dk->WithdrawDelegationRewards(f.ctx, AccOf(b), b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AmountOf("kqz").Int64(), 225'000'000);
}

}  // namespace
}  // namespace framework::x::distribution
