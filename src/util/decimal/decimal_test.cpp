#include "util/decimal/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace util::decimal {
namespace {

Decimal D(const char* s) { return RequireFromString(s); }

TEST(DecimalParse, AcceptedTexts) {
  struct Case {
    const char* in;
    const char* coef;
    int32_t exp;
  } cases[] = {
      {"1.50", "15", -1},      {"12.", "12", 0},          {".5", "5", -1},
      {"1.", "1", 0},          {"-0.0500", "-5", -2},     {"+3", "3", 0},
      {"1e-6", "1", -6},       {"1.5E3", "15", 2},        {"007", "7", 0},
      {"0.000", "0", 0},       {"-.25", "-25", -2},       {"1000", "1000", 0},
      {"2e+3", "2", 3},        {"1e-2147483648", "1", std::numeric_limits<int32_t>::min()},
      {"123456789012345678901234567890.5", "1234567890123456789012345678905", -1},
  };
  for (const auto& c : cases) {
    auto d = NewDecimalFromString(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->Coefficient(), c.coef) << c.in;
    EXPECT_EQ(d->Exponent(), c.exp) << c.in;
  }
}

TEST(DecimalParse, RefusedTextsNameTheInput) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "can't convert  to decimal"},
      {" 1", "can't convert  1 to decimal"},
      {"abc", "can't convert abc to decimal"},
      {"0x10", "can't convert 0x10 to decimal"},
      {"1_000", "can't convert 1_000 to decimal"},
      {".", "can't convert . to decimal"},
      {"-", "can't convert - to decimal"},
      {"1.-5", "can't convert 1.-5 to decimal"},
      {".-5", "can't convert .-5 to decimal"},
      {"1.2.3", "can't convert 1.2.3 to decimal: too many .s"},
      {"1.2.3e5", "can't convert 1.2.3 to decimal: too many .s"},
      {"2.5x", "can't convert 2.5x to decimal"},
      {"1.5ex", "can't convert 1.5ex to decimal: exponent is not numeric"},
      {"1e", "can't convert 1e to decimal: exponent is not numeric"},
      {"1e1.5", "can't convert 1e1.5 to decimal: exponent is not numeric"},
      {"1e5e3", "can't convert 1e5e3 to decimal: exponent is not numeric"},
      {"1e2147483648", "can't convert 1e2147483648 to decimal: fractional part too long"},
      {"1e99999999999999999999", "can't convert 1e99999999999999999999 to decimal: fractional part too long"},
      {"0.5e-2147483648", "can't convert 0.5e-2147483648 to decimal: fractional part too long"},
  };
  for (const auto& c : cases) {
    auto d = NewDecimalFromString(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Text(), c.err);
  }
  EXPECT_THROW(RequireFromString("x"), platform::Panic);
}

TEST(DecimalParse, FailedParseCountsAsZero) {
  Decimal bad = NewDecimalFromString("not a number").value_or(Decimal());
  EXPECT_EQ(bad.Cmp(D("0")), 0);
  EXPECT_EQ(bad.Cmp(D("0.002")), -1);
  EXPECT_EQ(D("-1").Cmp(bad), -1);
  EXPECT_EQ(bad.String(), "0");
  EXPECT_EQ(bad.Add(D("1.5")).String(), "1.5");
  EXPECT_EQ(bad.StringFixedBank(2), "0.00");
  EXPECT_EQ(bad.IntPart(), 0);
}

TEST(DecimalFloat, ShortestRoundTripText) {
  struct Case {
    double in;
    const char* coef;
    int32_t exp;
    const char* text;
  } cases[] = {
      {1000000.0, "1000000", 0, "1000000"},
      {0.1, "1", -1, "0.1"},
      {-2.5, "-25", -1, "-2.5"},
      {123.456, "123456", -3, "123.456"},
      {1e23, "100000000000000000000000", 0, "100000000000000000000000"},
      {0.002, "2", -3, "0.002"},
      {0.0, "0", 0, "0"},
      {-0.0, "0", 0, "0"},
  };
  for (const auto& c : cases) {
    Decimal d = NewFromFloat(c.in);
    EXPECT_EQ(d.Coefficient(), c.coef) << c.in;
    EXPECT_EQ(d.Exponent(), c.exp) << c.in;
    EXPECT_EQ(d.String(), c.text) << c.in;
  }
  Decimal tiny = NewFromFloat(5e-324);
  EXPECT_EQ(tiny.Coefficient(), "5");
  EXPECT_EQ(tiny.Exponent(), -324);
}

TEST(DecimalFloat, NonFiniteRaises) {
  struct Case {
    double in;
    const char* text;
  } cases[] = {
      {std::nan(""), "Cannot create a Decimal from NaN"},
      {std::numeric_limits<double>::infinity(), "Cannot create a Decimal from +Inf"},
      {-std::numeric_limits<double>::infinity(), "Cannot create a Decimal from -Inf"},
  };
  for (const auto& c : cases) {
    try {
      NewFromFloat(c.in);
      ADD_FAILURE() << "no panic for " << c.text;
    } catch (const platform::Panic& p) {
      EXPECT_STREQ(p.what(), c.text);
    }
  }
}

TEST(DecimalArithmetic, AddSubMulAreExact) {
  Decimal sum = D("1.5").Add(D("2.25"));
  EXPECT_EQ(sum.Coefficient(), "375");
  EXPECT_EQ(sum.Exponent(), -2);
  EXPECT_EQ(D("0.1").Add(D("0.2")).String(), "0.3");
  EXPECT_EQ(D("1").Sub(D("1.0000001")).String(), "-0.0000001");
  EXPECT_EQ(D("1e3").Sub(D("1")).String(), "999");
  Decimal prod = D("1.5").Mul(D("1000000"));
  EXPECT_EQ(prod.Exponent(), -1);
  EXPECT_EQ(prod.StringFixedBank(0), "1500000");
  EXPECT_EQ(D("-0.5").Mul(D("0.5")).String(), "-0.25");
  EXPECT_EQ(D("123456789012345678901234567890").Mul(D("10")).String(),
            "1234567890123456789012345678900");
}

TEST(DecimalArithmetic, MulExponentOverflowRaises) {
  try {
    D("1e2147483647").Mul(D("1e1"));
    ADD_FAILURE() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "exponent 2147483648 overflows an int32!");
  }
  try {
    D("1e-2147483648").Mul(D("1e-1"));
    ADD_FAILURE() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "exponent -2147483649 overflows an int32!");
  }
}

TEST(DecimalArithmetic, AbsurdScaleRaisesInsteadOfExhaustingMemory) {
  EXPECT_THROW(D("1e2000000000").Add(D("1")), platform::Panic);
  EXPECT_THROW(D("1e-2000000000").String(), platform::Panic);
  // Zero needs no rescale, whatever its exponent.
  EXPECT_EQ(D("0e-2000000000").Cmp(D("0")), 0);
}

TEST(DecimalCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.5", "1.500000", 0},  {"1", "1.0000001", -1},     {"-1", "0", -1},
      {"0", "-0.0001", 1},     {"-1e5", "-2e4", -1},       {"1e2000000000", "1e-2000000000", 1},
      {"-3", "-3.0", 0},       {"0.002", "0.0020000", 0},  {"99", "1e2", -1},
      {"100", "1e2", 0},       {"0.8", "0.80000001", -1},  {"-1e-2000000000", "-1e-1999999999", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.a).Cmp(D(c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(D(c.b).Cmp(D(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(DecimalDivRound, HalfAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    int32_t prec;
    const char* want;
  } cases[] = {
      {"1", "3", 10, "0.3333333333"},    {"2", "3", 10, "0.6666666667"},
      {"-2", "3", 10, "-0.6666666667"},  {"2", "-3", 10, "-0.6666666667"},
      {"-2", "-3", 10, "0.6666666667"},  {"1", "8", 2, "0.13"},
      {"-1", "8", 2, "-0.13"},           {"5", "2", 0, "3"},
      {"-5", "2", 0, "-3"},              {"7", "2", 0, "4"},
      {"1", "16", 3, "0.063"},           {"1", "7", 0, "0"},
      {"0", "5", 10, "0"},               {"1e20", "3", 2, "33333333333333333333.33"},
      {"1e-50", "7", 10, "0"},           {"250", "1000", 10, "0.25"},
      {"1.5", "0.5", 10, "3"},           {"123", "1e-3", 2, "123000"},
  };
  for (const auto& c : cases) {
    Decimal q = D(c.a).DivRound(D(c.b), c.prec);
    EXPECT_EQ(q.String(), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(q.Exponent(), -c.prec) << c.a << " / " << c.b;
  }
  EXPECT_EQ(D("2").DivRound(D("3"), DivisionPrecision).StringFixedBank(2), "0.67");
}

TEST(DecimalDivRound, ZeroDivisorRaises) {
  for (const Decimal& zero : {D("0"), D("0.000"), Decimal()}) {
    try {
      D("1").DivRound(zero, 10);
      ADD_FAILURE() << "no panic";
    } catch (const platform::Panic& p) {
      EXPECT_STREQ(p.what(), "decimal division by 0");
    }
  }
}

TEST(DecimalText, StringIsShortest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0.50", "0.5"},   {"1.00", "1"},       {"12.50", "12.5"}, {"3.0", "3"},
      {"-0.001", "-0.001"}, {"1e3", "1000"},  {"-5e-1", "-0.5"}, {"0", "0"},
      {"-0", "0"},       {"15e-1", "1.5"},    {"1e-7", "0.0000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).String(), c.want) << c.in;
  EXPECT_EQ(Decimal().String(), "0");
  EXPECT_EQ(New(-1234, -2).String(), "-12.34");
  EXPECT_EQ(New(15, 2).String(), "1500");
}

TEST(DecimalText, StringFixedBankRoundsHalfToEven) {
  struct Case {
    const char* in;
    int32_t places;
    const char* want;
  } cases[] = {
      {"0.125", 2, "0.12"},      {"0.135", 2, "0.14"},       {"0.1251", 2, "0.13"},
      {"0.12500000001", 2, "0.13"}, {"8", 6, "8.000000"},    {"-0.125", 2, "-0.12"},
      {"-0.135", 2, "-0.14"},    {"-0.001", 2, "0.00"},      {"-0.4", 0, "0"},
      {"2.5", 0, "2"},           {"3.5", 0, "4"},            {"-2.5", 0, "-2"},
      {"1.5", 0, "2"},           {"123.456", 6, "123.456000"}, {"1234.5678", -2, "1200"},
      {"1250", -2, "1200"},      {"1350", -2, "1400"},       {"0.0000005", 6, "0.000000"},
      {"0.0000015", 6, "0.000002"}, {"1500000", 0, "1500000"}, {"1e-2000000000", 6, "0.000000"},
      {"3.750000", 6, "3.750000"}, {"0.3", 6, "0.300000"},   {"12.5", 0, "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).StringFixedBank(c.places), c.want) << c.in << " at " << c.places;
  }
}

TEST(DecimalText, IntPartTruncatesTowardZero) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"12.9", 12},
      {"-12.9", -12},
      {"0.5", 0},
      {"123e2", 12300},
      {"1e-2000000000", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"1e30", std::numeric_limits<int64_t>::max()},
      {"-1e30", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).IntPart(), c.want) << c.in;
}

}  // namespace
}  // namespace util::decimal
