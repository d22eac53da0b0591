#include "framework/x/crisis/crisis.h"

#include <gtest/gtest.h>

#include "framework/x/testutil/init.h"

namespace framework::x::crisis {
namespace {

namespace ft = framework::types;

class CrisisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::InitModules(); }
};

TEST_F(CrisisTest, GenesisAndMessage) {
  EXPECT_EQ(AppModuleBasic().DefaultGenesis(), R"({"constant_fee":{"denom":"kqz","amount":"1000"}})");
  EXPECT_EQ(ValidateGenesis(GenesisState{ft::NewInt64Coin("kqz", 0)}).error().Text(), "constant fee must be positive: 0kqz");
  EXPECT_TRUE(ValidateGenesis(GenesisState{ft::NewInt64Coin("kqz", 1)}));
  auto bad = AppModuleBasic().ValidateGenesis("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal crisis genesis state: ", 0), 0u);

  auto msg = NewMsgVerifyInvariant(ft::AccAddress(), "supply", "total-supply");
  EXPECT_EQ(msg.FullInvariantRoute(), "supply/total-supply");
  EXPECT_EQ(msg.ValidateBasic().error().Code(), 1u);
  EXPECT_EQ(msg.ValidateBasic().error().Codespace(), "crisis");
  msg.Sender = ft::AccAddress(platform::Bytes(20, 1));
  EXPECT_TRUE(msg.ValidateBasic());
  auto sb = msg.GetSignBytes();
  EXPECT_EQ(std::string(sb.begin(), sb.end()).substr(0, 65),
            R"({"type":"framework/MsgVerifyInvariant","value":{"invariant_module)");
}

}  // namespace
}  // namespace framework::x::crisis
