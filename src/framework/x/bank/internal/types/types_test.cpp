#include "framework/x/bank/internal/types/types.h"

#include <gtest/gtest.h>

#include "framework/codec/json.h"
#include "framework/x/testutil/init.h"
#include "platform/testing/expect_panic.h"

namespace framework::x::bank::types {
namespace {

namespace ft = framework::types;

AccAddress Addr(uint8_t b) { return AccAddress(platform::Bytes(20, b)); }
Coins C(std::vector<ft::Coin> coins) { return Coins(std::move(coins)); }
ft::Coin K(int64_t n, const char* denom = "kqz") { return ft::NewInt64Coin(denom, n); }

class BankTypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::InitModules(); }
};

TEST_F(BankTypesTest, MsgSendValidateBasic) {
  const struct {
    MsgSend msg;
    std::string text;  // empty: passes
  } cases[] = {
      {NewMsgSend(AccAddress(), Addr(2), C({K(1)})), "invalid address: missing sender address"},
      {NewMsgSend(Addr(1), AccAddress(), C({K(1)})), "invalid address: missing recipient address"},
      {NewMsgSend(Addr(1), Addr(2), {}), "invalid coins: "},
      {NewMsgSend(Addr(1), Addr(2), C({K(0)})), "invalid coins: 0kqz"},
      {NewMsgSend(Addr(1), Addr(2), C({K(1), K(2)})), "invalid coins: 1kqz,2kqz"},
      {NewMsgSend(Addr(1), Addr(2), C({K(1, "zz"), K(2, "aa")})), "invalid coins: 1zz,2aa"},
      {NewMsgSend(Addr(1), Addr(1), C({K(1)})), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.msg.ValidateBasic();
    if (c.text.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
  EXPECT_EQ(NewMsgSend(Addr(1), Addr(2), {}).ValidateBasic().error().Code(), 10u);
}

TEST_F(BankTypesTest, MultiSendValidateBasic) {
  const struct {
    MsgMultiSend msg;
    std::string codespace;
    uint32_t code;  // 0: passes
  } cases[] = {
      {NewMsgMultiSend({}, {}), "bank", 1},
      {NewMsgMultiSend({NewInput(Addr(1), C({K(1)}))}, {}), "bank", 2},
      {NewMsgMultiSend({NewInput(Addr(1), C({K(10)})), NewInput(Addr(2), C({K(5)}))}, {NewOutput(Addr(3), C({K(15)}))}), "", 0},
      {NewMsgMultiSend({NewInput(Addr(1), C({K(10)})), NewInput(Addr(2), C({K(5)}))}, {NewOutput(Addr(3), C({K(14)}))}), "bank", 3},
      {NewMsgMultiSend({NewInput(Addr(1), C({K(10)})), NewInput(Addr(2), C({K(5)}))},
                       {NewOutput(Addr(3), C({K(1, "abc"), K(15)}))}), "bank", 3},
      // The first differing position decides: another amount of "aa" comes before the other denomination.
      {NewMsgMultiSend({NewInput(Addr(1), C({K(10, "aa"), K(5, "bb")}))}, {NewOutput(Addr(2), C({K(9, "aa"), K(5, "cc")}))}),
       "bank", 3},
      // The second input's address fails before the invalid output is looked at.
      {NewMsgMultiSend({NewInput(Addr(1), C({K(1)})), NewInput(AccAddress(), C({K(1)}))}, {NewOutput(AccAddress(), {})}), "sdk", 7},
  };
  for (const auto& c : cases) {
    auto r = c.msg.ValidateBasic();
    if (c.code == 0) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Codespace(), c.codespace);
    EXPECT_EQ(r.error().Code(), c.code);
  }
  EXPECT_EQ(NewMsgMultiSend({NewInput(Addr(1), C({K(1)})), NewInput(AccAddress(), C({K(1)}))}, {})
                .ValidateBasic().error().Text(),
            "no outputs to send transaction");
  // Same number of denominations, another one in the same place: the comparison raises.
  EXPECT_PANIC((void)NewMsgMultiSend({NewInput(Addr(1), C({K(1, "aa")}))}, {NewOutput(Addr(2), C({K(1, "bb")}))}).ValidateBasic(),
               "invalid coin denominations; aa, bb");
}

TEST_F(BankTypesTest, SignersRouteAndSignBytes) {
  MsgMultiSend m = NewMsgMultiSend({NewInput(Addr(1), C({K(1)})), NewInput(Addr(1), C({K(2)}))}, {NewOutput(Addr(2), C({K(3)}))});
  auto signers = m.GetSigners();
  ASSERT_EQ(signers.size(), 2u);
  EXPECT_TRUE(signers[0] == signers[1]);
  EXPECT_EQ(m.Route(), "bank");
  EXPECT_EQ(m.Type(), "multisend");
  EXPECT_EQ(NewMsgSend(Addr(1), Addr(2), {}).Type(), "send");
  auto bz = m.GetSignBytes();
  std::string s(bz.begin(), bz.end());
  EXPECT_EQ(s.substr(0, 62), R"({"type":"framework/MsgMultiSend","value":{"inputs":[{"address")");
}

// The sign bytes are the codec's JSON of the message with its keys sorted, whichever way they are
// made: written straight for plain values, through the codec and the sort for the rest.
TEST_F(BankTypesTest, SignBytesEqualTheSortedCodecJSON) {
  const auto big = ft::Int::NewIntFromString("1606938044258990275541962092341162602522202993782792835301376").first;
  const AccAddress empty;
  const AccAddress wide(platform::Bytes(32, 0xAB));
  const std::vector<std::string> denoms = {"kqz", "a1", "a\"b", "back\\slash", "<x>&", "\xC3\xA9t\xC3\xA9", "\x01", "bad\xFF", ""};
  std::vector<MsgSend> sends = {
      NewMsgSend(Addr(1), Addr(2), C({K(5)})),
      NewMsgSend(Addr(1), wide, C({K(1, "aaa"), K(0, "bbb"), ft::NewCoin("kqz", big)})),
      NewMsgSend(Addr(3), Addr(3), C({ft::Coin{"kqz", ft::Int::NewInt(-7)}, ft::Coin{"unset", ft::Int()}})),
      NewMsgSend(Addr(1), Addr(2), {}),
      NewMsgSend(empty, Addr(2), C({K(5)})),
      NewMsgSend(Addr(1), empty, C({K(5)})),
      NewMsgSend(empty, empty, {}),
  };
  for (const auto& d : denoms) sends.push_back(NewMsgSend(Addr(1), Addr(2), C({K(1), ft::Coin{d, ft::Int::NewInt(2)}})));
  for (const auto& m : sends) {
    const std::string want = codec::MustSortJSON(ModuleCdc().MustMarshalJSON(m));
    const auto got = m.GetSignBytes();
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
  }

  std::vector<MsgMultiSend> multis = {
      NewMsgMultiSend({NewInput(Addr(1), C({K(7)}))}, {NewOutput(Addr(2), C({K(3)})), NewOutput(wide, C({K(4), K(1, "zz")}))}),
      NewMsgMultiSend({NewInput(Addr(1), C({K(1)})), NewInput(Addr(1), C({ft::NewCoin("kqz", big)}))}, {NewOutput(Addr(2), C({K(3)}))}),
      NewMsgMultiSend({}, {NewOutput(Addr(2), C({K(3)}))}),
      NewMsgMultiSend({NewInput(Addr(1), C({K(3)}))}, {}),
      NewMsgMultiSend({}, {}),
      NewMsgMultiSend({NewInput(Addr(1), {})}, {NewOutput(Addr(2), C({K(3)}))}),
      NewMsgMultiSend({NewInput(empty, C({K(3)}))}, {NewOutput(Addr(2), C({K(3)}))}),
      NewMsgMultiSend({NewInput(Addr(1), C({K(3)}))}, {NewOutput(empty, {})}),
  };
  for (const auto& d : denoms) {
    multis.push_back(NewMsgMultiSend({NewInput(Addr(1), C({ft::Coin{d, ft::Int::NewInt(1)}}))}, {NewOutput(Addr(2), C({K(1)}))}));
    multis.push_back(NewMsgMultiSend({NewInput(Addr(1), C({K(1)}))}, {NewOutput(Addr(2), C({ft::Coin{d, ft::Int::NewInt(1)}}))}));
  }
  for (const auto& m : multis) {
    const std::string want = codec::MustSortJSON(ModuleCdc().MustMarshalJSON(m));
    const auto got = m.GetSignBytes();
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
  }
}

TEST_F(BankTypesTest, GenesisQueryAndParameter) {
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(DefaultGenesisState()), R"({"send_enabled":true})");
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(NewQueryBalanceParams(Addr(1))),
            R"({"Address":"zuln1qyqszqgpqyqszqgpqyqszqgpqyqszqgpc7x88r"})");
  EXPECT_TRUE(validateSendEnabled(false));
  EXPECT_EQ(validateSendEnabled(std::string("true")).error().Text(), "invalid parameter type: string");
  auto table = ParamKeyTable();
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_NE(table.Find("sendenabled"), nullptr);
  EXPECT_TRUE(ModuleCdc().Sealed());
  EXPECT_EQ(ModuleCdc().LookupName("framework/MsgSend")->type, std::type_index(typeid(MsgSend)));
}

}  // namespace
}  // namespace framework::x::bank::types
