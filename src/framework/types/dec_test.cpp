#include "framework/types/dec.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/testing/expect_panic.h"

#include "framework/types/bigint.h"

namespace framework::types {
namespace {

using platform::Panic;

Dec D(std::string_view s) { return Dec::MustNewDecFromStr(s); }
std::string Raw(const Dec& d) { return d.MarshalAmino(); }


TEST(Dec, Parsing) {
  struct Case {
    const char* text;
    const char* raw;  // nullptr when an error is expected
    const char* error;
  };
  const Case cases[] = {
      {"1.5", "1500000000000000000", nullptr},
      {"-0.000000000000000001", "-1", nullptr},
      {"+1.5", "1500000000000000000", nullptr},
      {"+.5", "500000000000000000", nullptr},
      {"--1", "1000000000000000000", nullptr},
      {"0", "0", nullptr},
      {"", nullptr, "decimal string cannot be empty"},
      {"-", nullptr, "decimal string cannot be empty"},
      {".5", nullptr, "invalid decimal length"},
      {"5.", nullptr, "invalid decimal length"},
      {".", nullptr, "invalid decimal length"},
      {"1.2.3", nullptr, "invalid decimal string"},
      {"0.1000000000000000001", nullptr, "invalid precision; max: 18, got: 19"},
      {"abc", nullptr, "failed to set decimal string: abc000000000000000000"},
      {"1e5", nullptr, "failed to set decimal string: 1e5000000000000000000"},
      {"1_0", nullptr, "failed to set decimal string: 1_0000000000000000000"},
  };
  for (const auto& c : cases) {
    auto r = Dec::NewDecFromStr(c.text);
    if (c.raw) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(Raw(*r), c.raw) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Text(), c.error) << c.text;
    }
  }
  EXPECT_PANIC(Dec::MustNewDecFromStr("x.y"), "failed to set decimal string: xy00000000000000000");
}

TEST(Dec, TextForms) {
  EXPECT_EQ(D("1.5").String(), "1.500000000000000000");
  EXPECT_EQ(D("0").String(), "0.000000000000000000");
  EXPECT_EQ(D("-0.000000000000000001").String(), "-0.000000000000000001");
  EXPECT_EQ(D("123").String(), "123.000000000000000000");
  EXPECT_EQ(Raw(D("123")), "123000000000000000000");
  Dec unset;
  EXPECT_TRUE(unset.IsNil());
  EXPECT_EQ(unset.String(), "<nil>");
  EXPECT_EQ(unset.MarshalAmino(), "0");
  EXPECT_EQ(unset.MarshalJSON(), "\"0\"");
  EXPECT_EQ(D("1.5").MarshalJSON(), "\"1.500000000000000000\"");

  Dec back;
  ASSERT_TRUE(back.UnmarshalJSON(unset.MarshalJSON()).has_value());
  EXPECT_TRUE(back.IsZero());
  ASSERT_TRUE(back.UnmarshalJSON("\"-2.25\"").has_value());
  EXPECT_EQ(back.String(), "-2.250000000000000000");
  // A failed read leaves the value as it was.
  EXPECT_FALSE(back.UnmarshalJSON("\".5\"").has_value());
  EXPECT_FALSE(back.UnmarshalJSON("2.5").has_value());
  EXPECT_EQ(back.String(), "-2.250000000000000000");
  auto null_read = back.UnmarshalJSON("null");
  ASSERT_FALSE(null_read.has_value());
  EXPECT_EQ(null_read.error().Text(), "decimal string cannot be empty");

  Dec amino;
  ASSERT_TRUE(amino.UnmarshalAmino("0x10").has_value());
  EXPECT_EQ(Raw(amino), "16");
  EXPECT_FALSE(amino.UnmarshalAmino("1.5").has_value());
  EXPECT_EQ(Raw(amino), "16");
}

TEST(Dec, MultiplicationRounding) {
  struct Case {
    const char *a, *b, *mul, *trunc;
  };
  const Case cases[] = {
      {"0.000000000000000005", "0.1", "0.000000000000000000", "0.000000000000000000"},
      {"0.000000000000000015", "0.1", "0.000000000000000002", "0.000000000000000001"},
      {"0.000000000000000025", "0.1", "0.000000000000000002", "0.000000000000000002"},
      {"-0.000000000000000015", "0.1", "-0.000000000000000002", "-0.000000000000000001"},
      {"1.1", "1.1", "1.210000000000000000", "1.210000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.a).Mul(D(c.b)).String(), c.mul) << c.a;
    EXPECT_EQ(D(c.a).MulTruncate(D(c.b)).String(), c.trunc) << c.a;
  }
  EXPECT_EQ(D("1.5").MulInt64(3).String(), "4.500000000000000000");
  EXPECT_EQ(D("1.5").MulInt(Int::NewInt(-2)).String(), "-3.000000000000000000");
}

TEST(Dec, QuotientRounding) {
  struct Case {
    const char *a, *b, *quo, *trunc, *up;
  };
  const Case cases[] = {
      {"1", "3", "0.333333333333333333", "0.333333333333333333", "0.333333333333333334"},
      {"2", "3", "0.666666666666666667", "0.666666666666666666", "0.666666666666666667"},
      {"-2", "3", "-0.666666666666666667", "-0.666666666666666666", "-0.666666666666666666"},
      {"10", "4", "2.500000000000000000", "2.500000000000000000", "2.500000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.a).Quo(D(c.b)).String(), c.quo) << c.a << "/" << c.b;
    EXPECT_EQ(D(c.a).QuoTruncate(D(c.b)).String(), c.trunc) << c.a << "/" << c.b;
    EXPECT_EQ(D(c.a).QuoRoundUp(D(c.b)).String(), c.up) << c.a << "/" << c.b;
  }
  EXPECT_EQ(D("0.000000000000000003").QuoInt64(2).String(), "0.000000000000000001");
  EXPECT_EQ(D("-0.000000000000000003").QuoInt64(2).String(), "-0.000000000000000001");
  EXPECT_THROW(D("1").Quo(Dec::ZeroDec()), Panic);
  EXPECT_THROW(D("1").QuoInt64(0), Panic);
}

TEST(Dec, IntegralParts) {
  struct Case {
    const char* v;
    int64_t round;
    int64_t trunc;
    const char* ceil;
  };
  const Case cases[] = {
      {"2.5", 2, 2, "3"},   {"3.5", 4, 3, "4"},  {"-2.5", -2, -2, "-2"},
      {"-3.5", -4, -3, "-3"}, {"0.5", 0, 0, "1"}, {"2.500000000000000001", 3, 2, "3"},
      {"-2.7", -3, -2, "-2"}, {"2.1", 2, 2, "3"}, {"2", 2, 2, "2"},
      {"-0.5", 0, 0, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.v).RoundInt64(), c.round) << c.v;
    EXPECT_EQ(D(c.v).RoundInt().Int64(), c.round) << c.v;
    EXPECT_EQ(D(c.v).TruncateInt64(), c.trunc) << c.v;
    EXPECT_EQ(D(c.v).Ceil().String(), D(c.ceil).String()) << c.v;
  }
  EXPECT_EQ(D("-2.7").TruncateDec().String(), "-2.000000000000000000");
  EXPECT_PANIC(D("9223372036854775808").RoundInt64(), "Int64() out of bound");
  EXPECT_PANIC(D("9223372036854775808").TruncateInt64(), "Int64() out of bound");
  Dec huge = MakeDec(BigInteger((BigIntValue(1) << 300) * bigint::Pow10(18)));
  EXPECT_PANIC(huge.TruncateInt(), "NewIntFromBigInt() out of bound");
}

TEST(Dec, PowerAndRoots) {
  EXPECT_EQ(D("1.1").Power(2).String(), "1.210000000000000000");
  EXPECT_EQ(D("1.5").Power(3).String(), "3.375000000000000000");
  EXPECT_EQ(D("123.45").Power(0).String(), "1.000000000000000000");

  struct Case {
    const char* v;
    uint64_t root;
    const char* want;
  };
  const Case cases[] = {
      {"2", 2, "1.414213562373095049"},   {"0.25", 2, "0.500000000000000000"},
      {"0.000000000000000001", 2, "0.000000001000000000"},
      {"27", 3, "3.000000000000000000"},  {"-8", 3, "-2.000000000000000000"},
      {"-81", 4, "-3.000000000000000000"},
      {"0.000000000000000001", 3, "0.000000999999999997"},
      {"0.01", 3, "0.215443469003188373"}, {"5", 0, "1.000000000000000000"},
      {"-5", 0, "-1.000000000000000000"}, {"0", 5, "0.000000000000000000"},
      {"7", 1, "7.000000000000000000"},   {"1", 9, "1.000000000000000000"},
  };
  for (const auto& c : cases) {
    auto r = D(c.v).ApproxRoot(c.root);
    EXPECT_FALSE(r.error.has_value()) << c.v;
    EXPECT_EQ(r.value.String(), c.want) << c.v << " root " << c.root;
  }
  auto big = D("100000000000000000000000000000000000000000000000000").ApproxRoot(3);
  ASSERT_TRUE(big.error.has_value());
  EXPECT_EQ(big.error->Text(), "out of bounds");
  EXPECT_FALSE(big.value.IsNil());

  // Inputs that never settle stop at the iteration cap with an estimate and no error.
  auto circling = D("0.00000001").ApproxRoot(3);
  EXPECT_FALSE(circling.error.has_value());
  EXPECT_TRUE(circling.value.Sub(D("0.002154434690031884")).Abs().LT(D("0.000000000000001")));
  auto tenth = D("0.000000000000000001").ApproxRoot(10);
  EXPECT_FALSE(tenth.error.has_value());
  EXPECT_TRUE(tenth.value.IsPositive());
}

TEST(Dec, BoundIs315Bits) {
  BigIntValue max = (BigIntValue(1) << 315) - 1;
  Dec top = MakeDec(BigInteger(max));
  EXPECT_PANIC(top.Add(Dec::SmallestDec()), "Int overflow");
  EXPECT_PANIC(top.Neg().Sub(Dec::SmallestDec()), "Int overflow");
  EXPECT_EQ(top.Add(Dec::ZeroDec()).MarshalAmino(), max.str());
  EXPECT_PANIC(top.MulInt64(2), "Int overflow");
  EXPECT_PANIC(top.Quo(D("0.5")), "Int overflow");
  // Neg and constructors are not bounded.
  EXPECT_EQ(MakeDec(BigInteger(max + 1)).Neg().MarshalAmino(), "-" + BigIntValue(max + 1).str());
}

// Every decoder of text refuses a raw value past 315 bits with "Int overflow", however the text
// is written and whatever its length; signs and leading zeros never count against the bound,
// and text outside the grammar keeps its own error however long it is. A refused decode leaves
// the target as it was.
TEST(Dec, DecodersBoundTheValueNotTheLength) {
  const BigIntValue max = (BigIntValue(1) << 315) - 1;
  const std::string maxText = MakeDec(BigInteger(max)).String();  // 77 + 18 digits
  const std::string overText = MakeDec(BigInteger(max + 1)).String();
  const std::string maxWhole = BigIntValue(max / bigint::Pow10(18)).str();
  const std::string overWhole = BigIntValue(max / bigint::Pow10(18) + 1).str();
  const std::string zeros(10000, '0');
  const std::string huge(100000, '9');
  const std::string pad(18, '0');

  struct Case {
    std::string name, text;
    std::string raw;    // the decoded raw value, or empty when `error` is expected
    std::string error;
  };
  const Case text_cases[] = {
      {"max", maxText, max.str(), ""},
      {"negative max", "-" + maxText, "-" + max.str(), ""},
      {"plus max", "+" + maxText, max.str(), ""},
      {"max, zeros first", zeros + maxText, max.str(), ""},
      {"max + 10^-18", overText, "", "Int overflow"},
      {"largest whole number", maxWhole, BigIntValue(max / bigint::Pow10(18)).str() + pad, ""},
      {"one more", overWhole, "", "Int overflow"},
      {"negative one more", "-" + overWhole, "", "Int overflow"},
      {"tiny, zeros first", "-" + zeros + ".000000000000000001", "-1", ""},
      {"a hundred thousand digits", huge + ".5", "", "Int overflow"},
      {"a hundred thousand digits, then bad text", huge + "x", "",
       "failed to set decimal string: " + huge + "x" + pad},
      {"a hundred thousand digits, 19 fraction digits", huge + ".1234567890123456789", "",
       "invalid precision; max: 18, got: 19"},
  };
  for (const auto& c : text_cases) {
    auto r = Dec::NewDecFromStr(c.text);
    Dec json = D("7");
    auto rj = json.UnmarshalJSON("\"" + c.text + "\"");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      ASSERT_TRUE(rj.has_value()) << c.name;
      EXPECT_EQ(Raw(*r), c.raw) << c.name;
      EXPECT_EQ(Raw(json), c.raw) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      ASSERT_FALSE(rj.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      EXPECT_EQ(rj.error().Text(), c.error) << c.name;
      EXPECT_EQ(json.String(), D("7").String()) << c.name;
    }
  }

  // Amino carries the raw value in the integer grammar.
  std::string maxHex;
  {
    std::ostringstream o;
    o << std::hex << max;
    maxHex = o.str();
  }
  const Case amino_cases[] = {
      {"max", max.str(), max.str(), ""},
      {"negative max", "-" + max.str(), "-" + max.str(), ""},
      {"hex max, zeros first", "0x" + zeros + maxHex, max.str(), ""},
      {"max + 1", BigIntValue(max + 1).str(), "", "Int overflow"},
      {"-(max + 1)", "-" + BigIntValue(max + 1).str(), "", "Int overflow"},
      {"a hundred thousand digits", huge, "", "Int overflow"},
      {"a hundred thousand digits, then bad text", huge + "x", "",
       bigint::ParseError(huge + "x").Text()},
  };
  for (const auto& c : amino_cases) {
    Dec d = D("7");
    auto r = d.UnmarshalAmino(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(Raw(d), c.raw) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      EXPECT_EQ(d.String(), D("7").String()) << c.name;
    }
  }

  // Standard units scale by 10^6 after parsing: past the bound that is the same error, returned
  // rather than raised.
  const BigIntValue standMax = max / bigint::Pow10(6);
  const Case stand_cases[] = {
      {"largest", MakeDec(BigInteger(standMax)).String(), BigIntValue(standMax * 1000000).str(),
       ""},
      {"one past", MakeDec(BigInteger(standMax + 1)).String(), "", "Int overflow"},
      {"a hundred thousand digits", huge, "", "Int overflow"},
  };
  for (const auto& c : stand_cases) {
    auto r = Dec::NewStandDec(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(Raw(*r), c.raw) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
  EXPECT_PANIC(Dec::MustNewStandDec(stand_cases[1].text), "Int overflow");
}

TEST(Dec, Precision) {
  EXPECT_PANIC(Dec::NewDecWithPrec(1, 19), "too much precision, maximum 18, provided 19");
  EXPECT_THROW(Dec::NewDecWithPrec(1, -1), Panic);
  EXPECT_EQ(Dec::NewDecWithPrec(15, 1).String(), "1.500000000000000000");
  EXPECT_EQ(Dec::NewDecFromIntWithPrec(Int::NewInt(15), 18).String(), "0.000000000000000015");
  EXPECT_TRUE(D("3").IsInteger());
  EXPECT_FALSE(D("3.1").IsInteger());
  EXPECT_EQ(MinDec(D("1"), D("2")).String(), D("1").String());
  EXPECT_EQ(MinDec(D("2"), D("1")).String(), D("1").String());
}

TEST(Dec, StandardUnits) {
  EXPECT_EQ(Dec::NewStandDec("1.5")->String(), "1500000.000000000000000000");
  EXPECT_EQ(Dec::NewStandDec("0.0000001")->String(), "0.100000000000000000");
  EXPECT_EQ(Dec::NewStandDec("").error().Text(), "decimal string cannot be empty");
  EXPECT_PANIC(Dec::MustNewStandDec(".1"), "invalid decimal length");
  EXPECT_EQ(D("1234567.89").FormatStandDec().String(), "1.234567000000000000");
  EXPECT_EQ(D("999999").FormatStandDecToString6(), "0.999999");
  EXPECT_EQ(D("0.5").FormatStandDecToString6(), "0.000000");
  EXPECT_EQ(D("1.234567").ToString6(), "1.234567");
  EXPECT_EQ(D("0").ToString(6), "0.000000");
  EXPECT_EQ(D("-0.0000005").ToString(6), "-0.000000");
  EXPECT_EQ(D("0").ToString(18), "0.000000");
  EXPECT_EQ(D("2").ToString(18), "2.000000000000000000");
  EXPECT_EQ(D("0.5").ToString(2), "0.50");
  EXPECT_EQ(D("7.5").ToString(0), "7.");
  EXPECT_THROW(D("1").ToString(19), Panic);
}

}  // namespace
}  // namespace framework::types
