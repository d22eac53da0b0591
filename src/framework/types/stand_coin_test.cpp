#include "framework/types/stand_coin.h"

#include <gtest/gtest.h>

#include "platform/testing/expect_panic.h"

namespace framework::types {
namespace {

using platform::Panic;


TEST(StandardCoin, StandardToBaseUnits) {
  struct Case {
    const char* amount;
    const char* base;
  };
  const Case cases[] = {
      {"1.5", "1500000"},        {"10", "10000000"},        {"0.0000005", "0"},
      {"0.0000015", "2"},        {"0.0000025", "2"},        {"98.7654325", "98765432"},
      {"98.7654315", "98765432"}, {"98.765432912", "98765433"}, {"1e-6", "1"},
      {".5", "500000"},          {"1.", "1000000"},         {"+2", "2000000"},
      {"-0.0000005", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStand2Coin({"kqz", c.amount}).Amount.String(), c.base) << c.amount;
  }
  EXPECT_PANIC(FormatStand2Coin({"kqz", "-1"}), "negative coin amount: -1000000");
  EXPECT_PANIC(FormatStand2Coin({"kqz", "-0.0000006"}), "negative coin amount: -1");
  EXPECT_PANIC(FormatStand2Coin({"kqz", "abc"}), "NewDecimalFromString error :abc");
  EXPECT_PANIC(FormatStand2Coin({"kqz", ""}), "NewDecimalFromString error :");
  EXPECT_PANIC(FormatStand2Coin({"kqz", " 1"}), "NewDecimalFromString error : 1");
  EXPECT_PANIC(FormatStand2Coin({"KQZ", "1"}), "invalid denom: KQZ");
  std::string huge = "1" + std::string(80, '0');
  EXPECT_PANIC(FormatStand2Coin({"kqz", huge}), "FormatStand2Coin error :" + huge);

  EXPECT_EQ(FormatDecimal2Int("1.5").String(), "1500000");
  EXPECT_EQ(FormatDecimal2Int("0.0000025").String(), "2");
  EXPECT_EQ(FormatDecimal2Int("0.0000035").String(), "4");
  EXPECT_EQ(FormatDecimal2Int("1e2").String(), "100000000");
  EXPECT_EQ(FormatDecimal2Int("-1").String(), "-1000000");
  EXPECT_PANIC(FormatDecimal2Int("abc"), "can't convert abc to decimal");

  auto coins = FormatStands2Coins({{"kqz", "2"}, {"abc", "1"}});
  EXPECT_EQ(coins.String(), "2000000kqz,1000000abc");
}

TEST(StandardCoin, BaseToStandardUnits) {
  struct Case {
    int64_t base;
    const char* stand;
  };
  for (const Case& c : {Case{1500000, "1.500000"}, Case{1, "0.000001"}, Case{0, "0.000000"},
                        Case{987654321, "987.654321"}, Case{-1500000, "-1.500000"}}) {
    EXPECT_EQ(FormatCoin2Stand(Coin{"kqz", Int::NewInt(c.base)}).Amount, c.stand) << c.base;
  }
  auto [big, ok] = Int::NewIntFromString("100000000000000000000");
  ASSERT_TRUE(ok);
  EXPECT_EQ(FormatCoin2Stand(Coin{"kqz", big}).Amount, "100000000000000.000000");
  StandardCoin sc = FormatCoin2Stand(Coin{"kqz", Int::NewInt(1500000)});
  EXPECT_EQ(sc.MarshalJSON(), R"({"denom":"kqz","amount":"1.500000"})");
  EXPECT_EQ(FormatStand2Coin(sc).Amount.Int64(), 1500000);

  struct DecCase {
    const char* dec;
    const char* stand;
  };
  const DecCase dec_cases[] = {
      {"1500000", "1.500000"},   {"1500000.5", "1.500000"}, {"1500001.5", "1.500002"},
      {"2.5", "0.000002"},       {"0.5", "0.000000"},       {"0.4", "0.000000"},
      {"0.49995", "0.000000"},   {"1.49995", "0.000002"},   {"987654321.4", "987.654321"},
      {"987654321.987654321", "987.654322"}, {"-2.5", "-0.000002"}, {"0", "0.000000"},
  };
  for (const auto& c : dec_cases) {
    EXPECT_EQ(FormatDes2String(Dec::MustNewDecFromStr(c.dec)), c.stand) << c.dec;
    EXPECT_EQ(FormatDecCoin2Stand({"kqz", Dec::MustNewDecFromStr(c.dec)}).Amount, c.stand) << c.dec;
  }
  EXPECT_PANIC(FormatDes2String(Dec()), "FormatDes2String NewDecimalFromString error :<nil>");
  EXPECT_PANIC(FormatDecCoin2Stand({"kqz", Dec()}),
               "FormatDecCoin2Stand NewDecimalFromString error :<nil>");
  EXPECT_PANIC(FormatCoin2Decimal(Coin{"kqz", Int()}),
               "FormatCoin2Stand NewDecimalFromString error :<nil>");
  EXPECT_EQ(FormatCoin2Decimal(Coin{"kqz", Int::NewInt(1500000)}).String(), "1.5");
  EXPECT_EQ(FormatCoin2Decimal(Coin{"kqz", Int::NewInt(1)}).Exponent(), -10);

  for (auto [in, out] : {std::pair<int64_t, int64_t>{1999999, 1}, {999999, 0}, {1000000, 1},
                         {-1999999, -1}}) {
    EXPECT_EQ(FormatInt2Int(Int::NewInt(in)).Int64(), out) << in;
  }
}

TEST(StandardCoin, ArithmeticIgnoresDenominations) {
  struct Case {
    const char *a, *b, *sum;
  };
  for (const Case& c : {Case{"1.5", "2.25", "3.750000"}, Case{"0.1", "0.2", "0.300000"},
                        Case{"0.0000005", "0", "0.000000"}, Case{"1", "0.0000015", "1.000002"},
                        Case{"1", "-2", "-1.000000"}}) {
    StandardCoin s = StandardCoin{"kqz", c.a}.Add({"abc", c.b});
    EXPECT_EQ(s.Amount, c.sum) << c.a << "+" << c.b;
    EXPECT_EQ(s.Denom, "kqz");
  }
  EXPECT_TRUE(StandardCoin({"kqz", "1.5"}).GTE({"kqz", "1.500000"}));
  EXPECT_FALSE(StandardCoin({"kqz", "1"}).GTE({"kqz", "1.0000001"}));
  EXPECT_TRUE(StandardCoin({"kqz", "2"}).GTE({"abc", "1.999999"}));
  EXPECT_TRUE(StandardCoin({"kqz", "0"}).GTE({"kqz", "0.0"}));
  EXPECT_PANIC(StandardCoin({"kqz", "x"}).Add({"kqz", "1"}),
               "Add NewDecimalFromString error :can't convert x to decimal");
  EXPECT_FALSE(StandardCoin({"kqz", "x"}).DivStandCoinRatio().has_value());
  EXPECT_EQ(StandardCoin({"kqz", "x"}).DivStandCoinRatio().error().Text(),
            "NewDecimalFromString error :x");
  EXPECT_TRUE(StandardCoin({"kqz", "1e3"}).DivStandCoinRatio().has_value());
}

TEST(StandardCoin, ZeroAndValidity) {
  for (const char* zero : {"", "0", "0.000000", "0.0", "-0"}) {
    EXPECT_TRUE(StandardCoin({"kqz", zero}).IsZero()) << zero;
  }
  for (const char* nonzero : {"0.000001", "abc", "1"}) {
    EXPECT_FALSE(StandardCoin({"kqz", nonzero}).IsZero()) << nonzero;
  }
  EXPECT_TRUE(StandardCoins().IsZero());
  EXPECT_TRUE(StandardCoins({{"kqz", "0.000000"}, {"abc", ""}}).IsZero());
  EXPECT_EQ(StandardCoins().MarshalJSON(), "[]");
  EXPECT_EQ(StandardCoins({{"abc", "1.500000"}, {"kqz", "2.000000"}}).String(),
            "1.500000abc,2.000000kqz");

  EXPECT_TRUE(StandardCoins().IsValid());
  EXPECT_TRUE(StandardCoins({{"abc", "x"}, {"kqz", "y"}}).IsValid());
  EXPECT_FALSE(StandardCoins({{"kqz", "x"}, {"abc", "y"}}).IsValid());
  EXPECT_FALSE(StandardCoins({{"abc", "x"}, {"abc", "y"}}).IsValid());
  EXPECT_FALSE(StandardCoins({{"abc", "x"}, {"kQz", "y"}}).IsValid());
  EXPECT_FALSE(StandardCoins({{"K", "1"}}).IsValid());
}

}  // namespace
}  // namespace framework::types
