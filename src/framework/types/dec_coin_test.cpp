#include "framework/types/dec_coin.h"

#include <gtest/gtest.h>

#include "framework/types/bigint.h"
#include "platform/testing/expect_panic.h"

namespace framework::types {
namespace {

using platform::Panic;

DecCoin DC(const char* denom, const char* amount) {
  return DecCoin{denom, Dec::MustNewDecFromStr(amount)};
}
DecCoins L(std::initializer_list<DecCoin> c) { return DecCoins(std::vector<DecCoin>(c)); }
Dec D(const char* s) { return Dec::MustNewDecFromStr(s); }


TEST(DecCoin, Parsing) {
  auto c = ParseDecCoin(" 0.025kqz ");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->String(), "0.025000000000000000kqz");
  EXPECT_EQ(ParseDecCoin(".5kqz").error().Text(),
            "failed to parse decimal coin amount: .5: invalid decimal length");
  EXPECT_EQ(ParseDecCoin("0.1234567890123456789kqz").error().Text(),
            "failed to parse decimal coin amount: 0.1234567890123456789: invalid precision; max: "
            "18, got: 19");
  EXPECT_EQ(ParseDecCoin("1kqz").error().Text(), "invalid decimal coin expression: 1kqz");
  EXPECT_EQ(ParseDecCoin("1.kqz").error().Text(), "invalid decimal coin expression: 1.kqz");
  EXPECT_TRUE(ParseDecCoin("0.0kqz")->IsZero());

  auto blank = ParseDecCoins("  ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->IsNil());
  EXPECT_EQ(blank->MarshalJSON(), "null");
  auto list = ParseDecCoins("0.5kqz,0.1abc");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->String(), "0.100000000000000000abc,0.500000000000000000kqz");
  auto zero = ParseDecCoins("0.0kqz");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Text().rfind("parsed decimal coins are invalid: types.DecCoins{", 0), 0u);
}

// A decimal coin carries its amount as a Dec, so the amount is held to the Dec bound however the
// coin text is written: the largest amount reads back exactly, one raw unit more is refused with
// the overflow error wrapped in the coin's own, and a long run of digits costs no arithmetic.
TEST(DecCoin, ParsingHoldsTheAmountToTheDecBound) {
  const BigIntValue max = (BigIntValue(1) << Dec::kMaxBitLen) - 1;
  const std::string maxText = MakeDec(BigInteger(max)).String();
  const std::string overText = MakeDec(BigInteger(max + 1)).String();
  const std::string longText = std::string(100000, '9') + ".5";
  const std::string zeros(10000, '0');

  auto top = ParseDecCoin(zeros + maxText + "kqz");
  ASSERT_TRUE(top.has_value()) << top.error().Text();
  EXPECT_EQ(top->Amount.Raw().v, max);
  for (const std::string& amount : {overText, longText}) {
    auto r = ParseDecCoin(amount + " kqz");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "failed to parse decimal coin amount: " + amount + ": Int overflow");
    auto list = ParseDecCoins("1.0abc," + amount + "kqz");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(), r.error().Text());
  }
}

TEST(DecCoin, Truncation) {
  auto [whole, change] = L({DC("kqz", "2.75")}).TruncateDecimal();
  EXPECT_EQ(whole.String(), "2kqz");
  EXPECT_EQ(change.String(), "0.750000000000000000kqz");
  auto [w2, c2] = L({DC("kqz", "0.75")}).TruncateDecimal();
  EXPECT_TRUE(w2.empty());
  EXPECT_EQ(c2.String(), "0.750000000000000000kqz");
  auto [w3, c3] = L({DC("kqz", "3")}).TruncateDecimal();
  EXPECT_EQ(w3.String(), "3kqz");
  EXPECT_TRUE(c3.IsNil());
  EXPECT_PANIC(DC("kqz", "-0.5").TruncateDecimal(),
               "negative decimal coin amount: -0.500000000000000000\n");

  EXPECT_EQ(NewCoinsFromDecCoins(L({DC("kqz", "0.4")})).String(), "0kqz");
  EXPECT_EQ(NewCoinFromDecCoin(DC("kqz", "-0.5")).String(), "0kqz");
  EXPECT_PANIC(NewCoinFromDecCoin(DC("kqz", "-1.5")), "negative coin amount: -1");
  EXPECT_EQ(NewDecCoinsFromCoins({Coin{"kqz", Int::NewInt(3)}, Coin{"abc", Int::NewInt(0)}}).String(),
            "3.000000000000000000kqz");
}

TEST(DecCoin, Construction) {
  EXPECT_PANIC(NewDecCoinFromDec("kqz", D("-1")),
               "negative decimal coin amount: -1.000000000000000000\n");
  EXPECT_TRUE(NewDecCoinFromDec("kqz", D("0")).IsZero());
  EXPECT_PANIC(NewDecCoinFromDec("K", D("1")), "invalid denom: K");
  EXPECT_PANIC(NewDecCoinFromCoin(Coin{"kqz", Int::NewInt(-1)}), "negative coin amount: -1");
  EXPECT_EQ(NewDecCoins({DC("kqz", "0")}).MarshalJSON(), "[]");
  EXPECT_EQ(NewDecCoins({DC("kqz", "1"), DC("abc", "2")}).String(),
            "2.000000000000000000abc,1.000000000000000000kqz");
  EXPECT_PANIC(NewDecCoins({DC("kqz", "1"), DC("kqz", "2")}),
               "find duplicate denom: 2.000000000000000000kqz");
  EXPECT_PANIC(NewDecCoins({DC("kqz", "-1")}), "invalid coin set: -1.000000000000000000kqz");
}

TEST(DecCoin, Arithmetic) {
  EXPECT_PANIC(DC("kqz", "1").Add(DC("abc", "1")), "coin denom different: kqz abc\n");
  EXPECT_PANIC(DC("kqz", "1").IsGTE(DC("abc", "1")), "invalid coin denominations; kqz, abc");
  EXPECT_PANIC(DC("kqz", "1").Sub(DC("kqz", "2")), "negative decimal coin amount");
  EXPECT_PANIC(L({DC("kqz", "1")}).Sub(L({DC("kqz", "2")})), "negative coin amount");

  EXPECT_PANIC(DecCoins().QuoDec(Dec::ZeroDec()), "invalid zero decimal");
  EXPECT_PANIC(DecCoins().QuoDecTruncate(Dec::ZeroDec()), "invalid zero decimal");
  EXPECT_TRUE(L({DC("kqz", "5")}).MulDec(Dec::ZeroDec()).IsNil());
  EXPECT_EQ(L({DC("abc", "1"), DC("kqz", "3")}).MulDec(D("0.5")).String(),
            "0.500000000000000000abc,1.500000000000000000kqz");
  EXPECT_EQ(L({DC("kqz", "0.000000000000000015")}).MulDec(D("0.1")).String(),
            "0.000000000000000002kqz");
  EXPECT_EQ(L({DC("kqz", "0.000000000000000015")}).MulDecTruncate(D("0.1")).String(),
            "0.000000000000000001kqz");
  EXPECT_EQ(L({DC("kqz", "2")}).QuoDec(D("3")).String(), "0.666666666666666667kqz");
  EXPECT_EQ(L({DC("kqz", "2")}).QuoDecTruncate(D("3")).String(), "0.666666666666666666kqz");

  EXPECT_EQ(L({DC("kqz", "5")}).Intersect(L({DC("kqz", "3")})).String(), "3.000000000000000000kqz");
  auto none = L({DC("kqz", "5")}).Intersect(L({DC("abc", "3")}));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.IsNil());
  EXPECT_PANIC(L({DC("kqz", "5")}).AmountOf("KQZ"), "invalid denom: KQZ");
  EXPECT_EQ(L({DC("abc", "1"), DC("kqz", "5")}).AmountOf("kqz").String(), D("5").String());

  DecCoins a = L({DC("kqz", "1"), DC("abc", "2")});
  EXPECT_TRUE(a.IsEqual(L({DC("abc", "2"), DC("kqz", "1")})));
  EXPECT_EQ(a[0].Denom, "kqz");  // not reordered
  EXPECT_FALSE(L({DC("abc", "1")}).IsEqual(L({DC("kqz", "1")})));
}

TEST(DecCoin, MinimumUnitChecks) {
  struct Case {
    const char* v;
    bool want;
  };
  for (const Case& c : {Case{"12", true}, Case{"12.5", false}, Case{"0.000000000000000001", false},
                        Case{"0", true}, Case{"-3", true}, Case{"-3.5", false}}) {
    EXPECT_EQ(CheckMinDec(D(c.v)), c.want) << c.v;
  }
  EXPECT_TRUE(*CheckMinDecFromString("1.000001"));
  EXPECT_FALSE(*CheckMinDecFromString("1.0000001"));
  EXPECT_TRUE(*CheckMinDecFromString("1.0000010"));
  EXPECT_EQ(CheckMinDecFromString("").error().Text(), "decimal string cannot be empty");
}

}  // namespace
}  // namespace framework::types
