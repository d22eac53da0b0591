#include "framework/x/params/types/proposal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/x/testutil/init.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::params::types {
namespace {

class ProposalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::InitModules(); }
};

TEST_F(ProposalTest, ValidateBasicTable) {
  const ParamChange good = NewParamChange("staking", "MaxValidators", "105");
  const struct {
    std::string title, description;
    std::vector<ParamChange> changes;
    std::string codespace;
    uint32_t code;  // 0: passes
  } cases[] = {
      {"t", "d", {}, "params", 3},
      {"t", "d", {NewParamChange("", "", "1")}, "params", 4},
      {"t", "d", {good, NewParamChange("s", "", "1")}, "params", 5},
      {"t", "d", {NewParamChange("s", "k", "")}, "params", 6},
      {"   ", "d", {good}, "gov", 4},
      {std::string(140, 't'), std::string(5000, 'd'), {good}, "", 0},
      {std::string(141, 't'), "d", {good}, "gov", 4},
      {"t", "", {good}, "gov", 4},
      {"t", std::string(5001, 'd'), {good}, "gov", 4},
  };
  for (const auto& c : cases) {
    auto r = NewParameterChangeProposal(c.title, c.description, c.changes).ValidateBasic();
    if (c.code == 0) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Codespace(), c.codespace);
    EXPECT_EQ(r.error().Code(), c.code);
  }
  auto p = NewParameterChangeProposal("t", "d", {good});
  EXPECT_EQ(p.ProposalRoute(), "params");
  EXPECT_EQ(p.ProposalType(), "ParameterChange");
}

TEST_F(ProposalTest, FileValuesKeepTheirJsonTextAndPrintAsHex) {
  platform::testing::TempDir tmp;
  auto path = tmp.path / "proposal.json";
  std::ofstream(path) << R"({"title":"T","description":"D","changes":[{"subspace":"staking","key":"MaxValidators","value":105},)"
                         R"({"subspace":"s","key":"k","value":"abc"}],"deposit":[{"denom":"stake","amount":"10000"}]})";
  auto parsed = ParseParamChangeProposalJSON(path.string());
  ASSERT_TRUE(parsed) << parsed.error().Text();
  auto changes = ToParamChanges(parsed->Changes);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Value, "105");
  EXPECT_EQ(changes[1].Value, "\"abc\"");
  EXPECT_EQ(parsed->Deposit.String(), "10000stake");
  EXPECT_EQ(changes[0].String(), "Param Change:\n  Subspace: staking\n  Key:      MaxValidators\n  Value:    313035\n");
  EXPECT_FALSE(ParseParamChangeProposalJSON("/nonexistent/proposal.json"));
  EXPECT_EQ(ModuleCdc().LookupName("framework/ParameterChangeProposal")->type,
            std::type_index(typeid(ParameterChangeProposal)));
}

}  // namespace
}  // namespace framework::x::params::types
