#include "chain/node/keeper/querier.h"

#include <gtest/gtest.h>

#include "chain/testutil/keeper_fixture.h"
#include "engine/abci/types/types.h"

namespace chain::node::keeper {
namespace {

using testutil::Addr;
using framework::types::Int;
using framework::types::NewCoin;

class QuerierTest : public ::testing::Test {
 protected:
  testutil::KeeperFixture f{util::AuthorizeMapObj{{{"zuln" + std::string(40, 'c'), ""}}}};
  Context ctx = f.Ctx();
  framework::types::Querier q = NewQuerier(f.keeper);

  platform::Result<std::string> Ask(std::vector<std::string> path) {
    auto r = q(ctx, path, engine::abci::types::RequestQuery{});
    if (!r) return std::unexpected(r.error());
    return platform::ToString(*r);
  }
  std::string Must(std::vector<std::string> path) {
    auto r = Ask(std::move(path));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::string();
  }
};

TEST_F(QuerierTest, AbsentRecordsAnswerTheirEmptyForms) {
  struct Case {
    std::vector<std::string> path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"copyrightBonusExtrainfor", "QmA", "zuln1x"}, R"({"downer":"","price":[],"bonus_status":""})"},
      {{"pubCount", "2026-12-7"}, R"({"date_str":"2026-12-7","count":"0"})"},
      {{"bindinfo", "zuln1x"}, R"({"id":"","intro":"","account":""})"},
      {{"copyrightIp", "QmA"}, R"({"creator":"","ip":""})"},
      {{"voteinfo", "c1"}, R"({"complain_id":"","voteinfor":"","accounts_vote":null})"},
      {{"authorizePubKeyExist", "zuln" + std::string(40, 'd')}, ""},  // not in the list
      {{"authorizePubKey", "zuln" + std::string(40, 'c')}, ""},
      {{"authorizeByConAddr", "zulnvalcons1x"}, "0"},
      {{"miningStage"}, "100"},
      {{"mortgAmount"}, "0.000000"},
      {{"mortgAccountDay", "2026-12-7"}, R"("")"},
      {{"complainPeriod"}, "86400"},  // a network that set none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path[0]);
    EXPECT_EQ(Must(c.path), c.want);
  }
  const std::string zero = Must({"copyright", "QmNone"});
  EXPECT_TRUE(zero.starts_with("{\n  \"datahash\": \"\",\n  \"creator\": \"\",")) << zero;
  EXPECT_NE(zero.find("\"status\": \"0\""), std::string::npos);
  const std::string complaint = Must({"copyrighgtComplain", "nope"});
  EXPECT_TRUE(complaint.starts_with(R"({"datahash":"","author":"")")) << complaint;
  EXPECT_TRUE(complaint.ends_with(R"("complainTime":"","responseTime":"","mortg_amount":[]})")) << complaint;
}

TEST_F(QuerierTest, StoredRecordsAnswerTheirJson) {
  const auto& k = *f.keeper;
  t::Files files{false, 1, "a", {}};
  ASSERT_TRUE(k.CreateCopyright(ctx, "QmA", "", "video", "T", {}, {}, Addr(1), files, 1, 0, 0, 0, "", "", "", "", "", ""));
  EXPECT_NE(Must({"copyright", "QmA"}).find("\"status\": \"1\""), std::string::npos);
  k.UploadSpace(ctx, "2026-12-7");
  EXPECT_EQ(Must({"pubCount", "2026-12-7"}), R"({"date_str":"2026-12-7","count":"1"})");
  // Stored under the key the binding handler uses; asked by the account.
  k.CreateAccountBind(ctx, "id", "intro", Addr(1).String() + "_accountBind", Addr(1));
  EXPECT_EQ(Must({"bindinfo", Addr(1).String()}), R"({"id":"id","intro":"intro","account":")" + Addr(1).String() + "\"}");
  k.SetMortgageAccountDay(ctx, "2026-12-7", "a_b");
  EXPECT_EQ(Must({"mortgAccountDay", "2026-12-7"}), R"("a_b")");
  ASSERT_TRUE(k.AddMiningAmount(ctx, NewCoin("kqz", Int::NewInt(1'500'000))));
  EXPECT_EQ(Must({"mortgAmount"}), "1.500000");
  k.SetComplainPeriod(ctx, 45);
  EXPECT_EQ(Must({"complainPeriod"}), "45");
  EXPECT_NE(Must({"copyrightMortgageInfor"}).find("\"mortgage_total_amount\": {\n    \"denom\": \"\""),
            std::string::npos);

  const std::string cert = "zuln" + std::string(40, 'c');
  ASSERT_TRUE(k.SetAuthorize(ctx, Addr(1), cert, "zulnvalcons1x"));
  const std::string raw = Must({"authorizePubKey", cert});
  t::AuthorizeAccount rec;
  ASSERT_TRUE(k.Codec().UnmarshalBinaryBare(platform::ToBytes(raw), rec));
  EXPECT_EQ(rec.ValidatorPubkey, "zulnvalcons1x");
  EXPECT_EQ(Must({"authorizeByConAddr", "zulnvalcons1x"}), "1");
  // The list read at start answers; nothing needs to be stored on chain for it.
  EXPECT_EQ(Must({"authorizePubKeyExist", cert}), "exist");
  EXPECT_EQ(Must({"authorizePubKeyExist", "zuln" + std::string(40, 'd')}), "");
}

TEST_F(QuerierTest, UnknownEndpointsAndMissingArgumentsAreRefused) {
  for (const auto& path : std::vector<std::vector<std::string>>{{}, {"nothing"}, {"copyright"}, {"copyrightBonusExtrainfor", "QmA"}}) {
    auto r = Ask(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), 6u);
  }
}

}  // namespace
}  // namespace chain::node::keeper
