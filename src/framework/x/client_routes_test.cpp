// The framework modules' REST routes without an engine: every check a route makes before it
// reaches the chain, with its status and text, served through one router as the REST server
// serves them. (The end-to-end tests in the chain area cover the routes against a running node.)
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "framework/codec/codec.h"
#include "framework/x/auth/client/rest/rest.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/bank/client/rest/rest.h"
#include "framework/x/distribution/client/rest/rest.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/slashing/client/rest/rest.h"
#include "framework/x/slashing/types/types.h"
#include "framework/x/staking/client/rest/rest.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/supply/client/rest/rest.h"
#include "framework/x/testutil/init.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"

namespace framework::x {
namespace {

using nlohmann::json;
namespace ft = framework::types;

const platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    testutil::InitModules();
    auto c = framework::codec::New();
    ft::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    bank::types::RegisterCodec(*c);
    staking::types::RegisterCodec(*c);
    slashing::types::RegisterCodec(*c);
    distribution::types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

class ModuleRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::client::context::CLIContext ctx;
    ctx = ctx.WithCodec(Cdc());  // no engine: any route that reaches the chain fails there
    auth::client::rest::RegisterTxRoutes(ctx, router_);
    auth::client::rest::RegisterRoutes(ctx, router_, "acc");
    bank::client::rest::RegisterRoutes(ctx, router_);
    supply::client::rest::RegisterRoutes(ctx, router_);
    staking::client::rest::RegisterRoutes(ctx, router_);
    slashing::client::rest::RegisterRoutes(ctx, router_);
    distribution::client::rest::RegisterRoutes(ctx, router_, "distribution");
  }

  struct Reply {
    int status;
    std::string body;
    std::string error() const {
      auto j = json::parse(body, nullptr, false);
      return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : std::string("<no error>");
    }
  };
  Reply Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    platform::http::Request r;
    r.method = method;
    EXPECT_TRUE(r.SetTarget(target)) << target;
    r.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
    platform::http::ResponseRecorder w;
    router_.ServeHTTP(r, w);
    return {w.Code(), w.Body()};
  }

  static std::string Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)).String(); }
  static std::string Val(uint8_t b) { return ft::ValAddress(platform::Bytes(20, b)).String(); }
  static json Base(const std::string& from) {
    return json{{"from", from}, {"chain_id", "copyright"}, {"account_number", "1"}, {"sequence", "2"}};
  }

  platform::http::Router router_;
};

struct Case {
  std::string name, method, target, body;
  int status;
  std::string error;  // exact text, or a prefix ending with '*'; empty: not checked
};

void Check(const Case& c, int status, const std::string& error) {
  EXPECT_EQ(status, c.status) << c.name << ": " << error;
  if (c.error.empty()) return;
  if (c.error.back() == '*') {
    EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << error;
  } else {
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(ModuleRoutesTest, ChecksBeforeTheChainAnswerTheirStatus) {
  const std::string me = Acc(1), other = Acc(2), myVal = Val(1), otherVal = Val(2);
  auto delegate = [&](const std::string& from, const std::string& del, const std::string& amount) {
    return json{{"base_req", Base(from)},
                {"delegator_address", del},
                {"validator_address", myVal},
                {"amount", {{"denom", "kqz"}, {"amount", amount}}}}
        .dump();
  };
  auto send = [&](const std::string& from, const std::string& amount, const std::string& fee) {
    json base = Base(from);
    base["fees"] = json::array({{{"denom", "kqz"}, {"amount", fee}}});
    return json{{"base_req", base},
                {"amount", json::array({{{"denom", "kqz"}, {"amount", amount}}})},
                {"wallet", {{"from_name", "nobody"}, {"passphrase", "p"}}}}
        .dump();
  };
  const Case cases[] = {
      // auth and transactions
      {"account of another prefix", "GET", "/auth/accounts/" + myVal, "", 400, "*"},
      {"account bad height", "GET", "/auth/accounts/" + me + "?height=-1", "", 400,
       "height must be equal or greater than zero"},
      {"account without engine", "GET", "/auth/accounts/" + me, "", 500, "no RPC client defined"},
      {"tx bad hex", "GET", "/txs/abc", "", 400, "*"},
      // The decoder's text quotes the character it refused; that does not make the hash missing:
      // it is the caller's fault.
      {"tx hash U", "GET", "/txs/U", "", 400, "encoding/hex: invalid byte: U+0055 'U'"},
      {"tx hash u", "GET", "/txs/u", "", 400, "encoding/hex: invalid byte: U+0075 'u'"},
      {"tx hash of a blank", "GET", "/txs/%20", "", 400, "encoding/hex: invalid byte: U+0020 ' '"},
      {"tx without engine", "GET", "/txs/" + std::string(64, 'A'), "", 500, "no RPC client defined"},
      {"search quote in value", "GET", "/txs?message.sender=a%27b", "", 400, "query parameter message.sender must not contain quotes"},
      {"search quote in key", "GET", "/txs?a%27b=c", "", 400, "*"},
      {"search height with a condition", "GET", "/txs?tx.height=1%20AND%20tx.height%3E0", "", 400,
       "tx.height must be a number"},
      {"search key with a condition", "GET", "/txs?tx.height%3E0%20AND%20message.action=send", "", 400, "*"},
      {"search limit 0", "GET", "/txs?message.action=send&limit=0", "", 400, "limit must greater than 0"},
      {"search page x", "GET", "/txs?message.action=send&page=x", "", 400, "*"},
      {"search without engine", "GET", "/txs?message.action=send", "", 500, "no RPC client defined"},
      {"broadcast not json", "POST", "/txs", "{", 400, "*"},
      {"broadcast bad mode", "POST", "/txs",
       R"({"tx":{"msg":[],"fee":{"amount":[],"gas":"1"},"signatures":null,"memo":""},"mode":"Sync"})", 500,
       "unsupported return type Sync; supported types: sync, async, block"},
      {"encode unwrapped", "POST", "/txs/encode", R"({"msg":[],"fee":{"amount":[],"gas":"1"},"signatures":null,"memo":""})",
       400, "*"},
      {"decode not base64", "POST", "/txs/decode", R"({"tx":"%%%"})", 400, "*"},
      {"decode not a tx", "POST", "/txs/decode", R"({"tx":"AAAA"})", 400, "*"},
      // bank and supply
      {"transfer bad recipient", "POST", "/bank/accounts/nope/transfers", "{}", 400, "*"},
      {"transfer bad body", "POST", "/bank/accounts/" + other + "/transfers", "[1", 400, "failed to decode JSON payload: *"},
      {"transfer no from", "POST", "/bank/accounts/" + other + "/transfers",
       json{{"base_req", Base("")}, {"amount", json::array()}}.dump(), 401, "*"},
      {"balance bad address", "GET", "/bank/balances/nope", "", 400, "*"},
      {"sign wallet text", "POST", "/bank/accounts/" + other + "/transfers_sign",
       json{{"base_req", Base(me)}, {"amount", json::array()}, {"wallet", "text"}}.dump(), 400, "*"},
      {"sign wallet escaping", "POST", "/bank/accounts/" + other + "/transfers_sign",
       json{{"base_req", Base(me)}, {"amount", json::array()}, {"wallet", {{"from_name", "../x"}, {"passphrase", "p"}}}}.dump(),
       400, "invalid wallet name"},
      // Amounts that are no coin are the caller's fault: 400 naming the amount, before any signing.
      {"sign amount -1", "POST", "/bank/accounts/" + other + "/transfers_sign", send(me, "-1", "1"), 400,
       "invalid amount \"-1\" of kqz: negative coin amount: -1000000"},
      {"sign amount NaN", "POST", "/bank/accounts/" + other + "/transfers_sign", send(me, "NaN", "1"), 400,
       "invalid amount \"NaN\" of kqz: *"},
      {"sign amount 1e308", "POST", "/bank/accounts/" + other + "/transfers_sign", send(me, "1e308", "1"), 400,
       "invalid amount \"1e308\" of kqz: *"},
      {"sign amount empty", "POST", "/bank/accounts/" + other + "/transfers_sign", send(me, "", "1"), 400,
       "invalid amount \"\" of kqz: *"},
      {"sign fee NaN", "POST", "/bank/accounts/" + other + "/transfers_sign", send(me, "1", "NaN"), 400,
       "invalid fee \"NaN\" of kqz: *"},
      {"transfer amount -1", "POST", "/bank/accounts/" + other + "/transfers", send(me, "-1", "1"), 400,
       "invalid amount \"-1\" of kqz: negative coin amount: -1000000"},
      {"transfer fee 1e308", "POST", "/bank/accounts/" + other + "/transfers", send(me, "1", "1e308"), 400,
       "invalid fee \"1e308\" of kqz: *"},
      {"sign wallet name too long", "POST", "/bank/accounts/" + other + "/transfers_sign",
       json{{"base_req", Base(me)}, {"amount", json::array()}, {"wallet", {{"from_name", std::string(5000, 'w')}, {"passphrase", "p"}}}}.dump(),
       400, "invalid wallet name"},
      {"supply page 0", "GET", "/supply/total?page=0", "", 400, "page must greater than 0"},
      {"supply without engine", "GET", "/supply/total", "", 500, "no RPC client defined"},
      // staking
      {"delegations of a validator address", "GET", "/staking/delegators/" + myVal + "/delegations", "", 400, "*"},
      {"status segment only", "GET", "/staking/validators/status", "", 400, "*"},
      {"historical abc", "GET", "/staking/historical_info/abc", "", 400, "Must provide non-negative integer for height: *"},
      {"historical negative", "GET", "/staking/historical_info/-1", "", 400,
       "Must provide non-negative integer for height: <nil>"},
      {"txs of unknown type", "GET", "/staking/delegators/" + me + "/txs?type=vote", "", 204, ""},
      {"delegate not own", "POST", "/staking/delegators/any/delegations", delegate(me, other, "5"), 401,
       "must use own delegator address"},
      {"delegate zero", "POST", "/staking/delegators/any/delegations", delegate(me, me, "0"), 400,
       "invalid delegation amount"},
      {"delegate from valoper", "POST", "/staking/delegators/any/delegations", delegate(myVal, me, "5"), 401, "*"},
      {"delegate ok", "POST", "/staking/delegators/any/delegations", delegate(me, me, "1500000"), 200, ""},
      // slashing
      {"signing info of a cons address", "GET", "/slashing/validators/" + ft::ConsAddress(platform::Bytes(20, 1)).String() +
       "/signing_info", "", 400, "*"},
      {"unjail not own", "POST", "/slashing/validators/" + otherVal + "/unjail", json{{"base_req", Base(me)}}.dump(), 401,
       "must use own validator address"},
      {"unjail account in path", "POST", "/slashing/validators/" + me + "/unjail", json{{"base_req", Base(me)}}.dump(), 400,
       "*"},
      {"unjail blank path", "POST", "/slashing/validators/%20/unjail", json{{"base_req", Base(me)}}.dump(), 401,
       "must use own validator address"},
      {"unjail own", "POST", "/slashing/validators/" + myVal + "/unjail", json{{"base_req", Base(me)}}.dump(), 200, ""},
      // distribution
      {"rewards bad delegator (path check)", "GET", "/distribution/delegators/zulnbad/rewards", "", 400, "*"},
      {"rewards bad delegator (query parse)", "GET", "/distribution/delegators/zulnbad/rewards/" + myVal, "", 400, "*"},
      {"withdraw all without engine", "POST", "/distribution/delegators/" + me + "/rewards",
       json{{"base_req", Base(me)}}.dump(), 500, "no RPC client defined"},
      {"community pool zero amount", "POST", "/distribution/community_pool",
       json{{"base_req", Base(me)}, {"amount", json::array({{{"denom", "kqz"}, {"amount", "0"}}})}}.dump(), 400, "*"},
      {"community pool not encodable", "POST", "/distribution/community_pool",
       json{{"base_req", Base(me)}, {"amount", json::array()}}.dump(), 500, "*"},
  };
  for (const auto& c : cases) {
    auto rep = Serve(c.method, c.target, c.body);
    Check(c, rep.status, rep.status == 200 || rep.status == 204 ? std::string() : rep.error());
  }
}

TEST_F(ModuleRoutesTest, WritesAnswerUnsignedTransactionsInBaseUnits) {
  const std::string me = Acc(1), myVal = Val(1);
  json base = Base(me);
  base["fees"] = json::array({{{"denom", "kqz"}, {"amount", "1.5"}}});
  auto rep = Serve("POST", "/staking/delegators/x/delegations",
                   json{{"base_req", base},
                        {"delegator_address", me},
                        {"validator_address", myVal},
                        {"amount", {{"denom", "kqz"}, {"amount", "1500000"}}}}
                       .dump());
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto tx = json::parse(rep.body);
  EXPECT_EQ(tx["value"]["msg"][0]["type"], "framework/MsgDelegate");
  EXPECT_EQ(tx["value"]["msg"][0]["value"]["amount"]["amount"], "1500000");
  EXPECT_EQ(tx["value"]["fee"]["amount"][0]["amount"], "1500000");
  EXPECT_TRUE(tx["value"]["signatures"].is_null());

  auto vr = Serve("POST", "/distribution/validators/" + myVal + "/rewards", json{{"base_req", Base(me)}}.dump());
  ASSERT_EQ(vr.status, 200) << vr.body;
  auto msgs = json::parse(vr.body)["value"]["msg"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "framework/MsgWithdrawValidatorCommission");
  EXPECT_EQ(msgs[1]["value"]["delegator_address"], me);

  // The body "null" for a search without parameters.
  EXPECT_EQ(Serve("GET", "/txs").body, "null");
}

TEST(TxSearch, ArgumentsAreCheckedBeforeTheEngine) {
  framework::client::context::CLIContext ctx;
  struct C {
    std::vector<std::string> events;
    int page, limit;
    std::string error;
  };
  for (const auto& c : {C{{}, 1, 1, "must declare at least one event to search"},
                        C{{"a='b'"}, 0, 0, "page must greater than 0"},
                        C{{"a='b'"}, 1, 0, "limit must greater than 0"},
                        C{{"a='b'"}, 1, 1, "no RPC client defined"}}) {
    auto r = auth::client::utils::QueryTxsByEvents(ctx, c.events, c.page, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto odd = auth::client::utils::QueryTx(ctx, "abc");
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().Text(), "no RPC client defined");  // refused before the engine

  auth::client::utils::SearchTxsResult res;
  res.TotalCount = 45;
  res.PageNumber = 2;
  res.PageTotal = 2;
  res.Limit = 30;
  EXPECT_EQ(*res.MarshalJSON(),
            R"({"total_count":"45","count":"0","page_number":"2","page_total":"2","limit":"30","txs":[]})");
}

TEST(StakingRoutes, TypeWordsAreWholeWords) {
  using staking::client::rest::contains;
  EXPECT_TRUE(contains({"bond", "", "vote"}, "bond"));
  EXPECT_FALSE(contains({"bonds"}, "bond"));
  EXPECT_FALSE(contains({}, "bond"));
}

}  // namespace
}  // namespace framework::x
