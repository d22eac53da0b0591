#include "framework/x/upgrade/types/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/x/testutil/init.h"
#include "framework/x/testutil/rest.h"
#include "framework/x/testutil/store_fixture.h"
#include "framework/x/upgrade/module.h"

namespace framework::x::upgrade::types {
namespace {

namespace ft = framework::types;

class UpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::InitModules();
    gov::types::InitCodec();
    RegisterProposalKinds();
    InitCodec();
  }
};

Plan MakePlan(std::string name, Time t, int64_t height) {
  Plan p;
  p.Name = std::move(name);
  p.Time_ = t;
  p.Height = height;
  p.Info = "https://example/bin";
  return p;
}

TEST_F(UpgradeTest, PlanChecksInOrder) {
  const Time t = Time::Unix(1'600'000'000, 0);
  struct Case {
    Plan p;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {MakePlan("", t, -1), "invalid request: name cannot be empty"},
           {MakePlan("v2", Time(), -1), "invalid request: height cannot be negative"},
           {MakePlan("v2", Time(), 0), "invalid request: must set either time or height"},
           {MakePlan("v2", t, 5), "invalid request: cannot set both time and height"},
           {MakePlan("v2", t, 0), ""},
           {MakePlan("v2", Time(), 5), ""},
       }) {
    auto r = c.p.ValidateBasic();
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want) << c.p.String();
  }
  SoftwareUpgradeProposal sp;
  sp.Title = "t";
  sp.Description = "d";
  sp.Plan_ = MakePlan("v2", Time(), 0);
  EXPECT_EQ(sp.ValidateBasic().error().Text(), "invalid request: must set either time or height");
  sp.Plan_.Height = 10;
  EXPECT_TRUE(sp.ValidateBasic());
  EXPECT_EQ(sp.String(), "Software Upgrade Proposal:\n  Title:       t\n  Description: d\n");
}

TEST_F(UpgradeTest, ShouldExecuteAndTexts) {
  framework::x::testutil::StoreFixture f;
  const Time t = Time::Unix(1'600'000'000, 0);
  auto at = [&](int64_t height, int64_t seconds) {
    auto h = f.header;
    h.Height = height;
    h.Time = platform::proto::Time::Unix(seconds, 0);
    return f.Ctx().WithBlockHeader(h);
  };
  const Plan byTime = MakePlan("v2", t, 0);
  EXPECT_FALSE(byTime.ShouldExecute(at(1, 1'599'999'999)));
  EXPECT_TRUE(byTime.ShouldExecute(at(1, 1'600'000'000)));
  const Plan byHeight = MakePlan("v2", Time(), 1000);
  EXPECT_FALSE(byHeight.ShouldExecute(at(999, 0)));
  EXPECT_TRUE(byHeight.ShouldExecute(at(1000, 0)));
  EXPECT_TRUE(byHeight.ShouldExecute(at(1001, 0)));
  EXPECT_FALSE(MakePlan("v2", Time(), 0).ShouldExecute(at(5'000, 2'000'000'000)));

  EXPECT_EQ(byHeight.DueAt(), "height: 1000");
  EXPECT_EQ(byHeight.String(), "Upgrade Plan\n  Name: v2\n  Height: 1000\n  Info: https://example/bin");
  EXPECT_EQ(MakePlan("v2", t, 7).DueAt(), "time: 2020-09-13T12:26:40Z");
  // Empty fields are left out of the JSON.
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(MakePlan("v2", Time(), 1000)),
            R"({"type":"framework/Plan","value":{"name":"v2","height":"1000","info":"https://example/bin"}})");

  const AppModuleBasic basic;
  EXPECT_EQ(basic.DefaultGenesis(), "{}");
  EXPECT_TRUE(basic.ValidateGenesis("not json"));
}

TEST_F(UpgradeTest, ProposalKindsJoinTheGovernanceRegistry) {
  EXPECT_TRUE(gov::types::IsValidProposalType("SoftwareUpgrade"));
  EXPECT_TRUE(gov::types::IsValidProposalType("CancelSoftwareUpgrade"));
  EXPECT_THROW(gov::types::RegisterProposalType("SoftwareUpgrade"), platform::Panic);
  EXPECT_NE(gov::types::ModuleCdc().LookupName("framework/CancelSoftwareUpgradeProposal"), nullptr);
  CancelSoftwareUpgradeProposal c;
  c.Title = "t";
  c.Description = "d";
  EXPECT_EQ(c.ProposalRoute(), "upgrade");
  EXPECT_EQ(c.String(), "Cancel Software Upgrade Proposal:\n  Title:       t\n  Description: d\n");
}

// Mounted nowhere in this system: without a node both routes pass the query error on, the current
// plan with 500 and the applied height with 400; the current plan ignores "height".
TEST_F(UpgradeTest, QueryRoutesPassTheQueryError) {
  framework::client::context::CLIContext ctx;
  ctx.Codec = &ModuleCdc();
  platform::http::Router router;
  AppModuleBasic().RegisterRESTRoutes(ctx, router);
  struct Case {
    std::string target;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"/upgrade/current?height=-1", 500}, {"/upgrade/applied/v2", 400}}) {
    const auto [status, body] = testutil::Get(router, c.target);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, R"({"error":"no RPC client defined"})") << c.target;
  }
}

}  // namespace
}  // namespace framework::x::upgrade::types
