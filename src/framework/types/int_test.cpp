#include "framework/types/int.h"

#include <gtest/gtest.h>

#include "platform/testing/expect_panic.h"

#include "framework/types/bigint.h"
#include "framework/types/dec.h"

namespace framework::types {
namespace {

using platform::Panic;

BigIntValue Pow2(unsigned n) { return BigIntValue(1) << n; }
Int FromBig(const BigIntValue& v) { return Int::NewIntFromBigInt(BigInteger(v)); }
Int I(int64_t n) { return Int::NewInt(n); }


TEST(Int, ParsesTheIntegerGrammar) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0x10", true, 16}, {"0X1f", true, 31},  {"0b101", true, 5}, {"010", true, 8},
      {"0o17", true, 15}, {"08", false, 0},    {"1_000", true, 1000}, {"0x_1", true, 1},
      {"0_7", true, 7},   {"1__0", false, 0},  {"_1", false, 0},   {"1_", false, 0},
      {"+5", true, 5},    {"-42", true, -42},  {"-0", true, 0},    {"0", true, 0},
      {"1.0", false, 0},  {" 5", false, 0},    {"5 ", false, 0},   {"", false, 0},
      {"-", false, 0},    {"0x", false, 0},    {"1e5", false, 0},  {"--1", false, 0},
  };
  for (const auto& c : cases) {
    auto [v, ok] = Int::NewIntFromString(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(v.Int64(), c.value) << c.text;
    } else {
      EXPECT_FALSE(v.IsSet()) << c.text;
    }
  }
}

TEST(Int, BoundIs255Bits) {
  const std::string max = bigint::ToString(Pow2(255) - 1);
  EXPECT_TRUE(Int::NewIntFromString(max).second);
  EXPECT_TRUE(Int::NewIntFromString("-" + max).second);
  EXPECT_FALSE(Int::NewIntFromString(bigint::ToString(Pow2(255))).second);

  Int top = FromBig(Pow2(255) - 1);
  EXPECT_PANIC(top.AddRaw(1), "Int overflow");
  EXPECT_PANIC(top.Neg().SubRaw(1), "Int overflow");
  EXPECT_PANIC(FromBig(Pow2(254)).MulRaw(2), "Int overflow");
  EXPECT_EQ(FromBig(Pow2(253)).MulRaw(3).BitLen(), 255u);
  EXPECT_EQ(I(0).Mul(top).String(), "0");
  EXPECT_PANIC(Int::NewIntFromBigInt(BigInteger(Pow2(255))), "NewIntFromBigInt() out of bound");
}

// The bound is a bound on the value, whatever the text looks like: signs, base prefixes, leading
// zeros and underscores may make a text of any length that is still in range, while a text with
// more significant digits than 255 bits allow is refused as out of range (never as bad text),
// and bad text stays bad text however long it is.
TEST(Int, TextBoundIsOnTheValueNotTheLength) {
  enum Want { kOk, kRange, kBad };
  const std::string max = bigint::ToString(Pow2(255) - 1);  // 77 digits
  const std::string over = bigint::ToString(Pow2(255));
  const std::string zeros(10000, '0');
  const std::string huge(100000, '9');
  std::string spaced;  // max with an underscore between every two digits
  for (char c : max) spaced += spaced.empty() ? std::string(1, c) : std::string("_") + c;
  struct Case {
    std::string name, text;
    Want want;
  };
  const Case cases[] = {
      {"max", max, kOk},
      {"signed max", "-" + max, kOk},
      {"plus max", "+" + max, kOk},
      {"max with underscores", spaced, kOk},
      {"2^255", over, kRange},
      {"-2^255", "-" + over, kRange},
      {"78 digits", "1" + std::string(77, '0'), kRange},
      {"hex max", "0x7" + std::string(63, 'f'), kOk},
      {"hex max, zeros first", "0x" + zeros + "7" + std::string(63, 'f'), kOk},
      {"hex 2^255", "0x8" + std::string(63, '0'), kRange},
      {"hex 65 digits", "0x1" + std::string(64, '0'), kRange},
      {"hex 2^255, zeros first", "-0x_" + zeros + "8" + std::string(63, '0'), kRange},
      {"octal max", "0" + std::string(85, '7'), kOk},
      {"octal max, zeros first", zeros + std::string(85, '7'), kOk},
      {"octal 2^255", "0o1" + std::string(85, '0'), kRange},
      {"binary max", "0b" + std::string(255, '1'), kOk},
      {"binary 2^255", "0b1" + std::string(255, '0'), kRange},
      {"only zeros", "0x" + zeros, kOk},
      {"a hundred thousand digits", huge, kRange},
      {"a hundred thousand digits, then bad text", huge + "x", kBad},
      {"bad text, then a million digits", "x" + huge, kBad},
      {"a hundred thousand digits, doubled underscore", huge + "__1", kBad},
  };
  for (const auto& c : cases) {
    auto [v, ok] = Int::NewIntFromString(c.text);
    EXPECT_EQ(ok, c.want == kOk) << c.name;

    Int amino, json;
    auto ra = amino.UnmarshalAmino(c.text);
    auto rj = json.UnmarshalJSON("\"" + c.text + "\"");
    ASSERT_EQ(ra.has_value(), c.want == kOk) << c.name;
    ASSERT_EQ(rj.has_value(), c.want == kOk) << c.name;
    if (c.want == kOk) {
      EXPECT_TRUE(v.Equal(amino) && v.Equal(json)) << c.name;
      EXPECT_LE(v.BitLen(), Int::kMaxBitLen) << c.name;
      continue;
    }
    const std::string want = c.want == kRange ? "integer out of range: " + c.text
                                              : bigint::ParseError(c.text).Text();
    EXPECT_EQ(ra.error().Text(), want) << c.name;
    EXPECT_EQ(rj.error().Text(), want) << c.name;
  }
  EXPECT_EQ(Int::NewIntFromString("0" + std::string(85, '7')).first.String(), max);
}

TEST(Int, DivisionAndModulus) {
  EXPECT_EQ(I(7).QuoRaw(2).Int64(), 3);
  EXPECT_EQ(I(-7).QuoRaw(2).Int64(), -3);
  EXPECT_EQ(I(7).QuoRaw(-2).Int64(), -3);
  EXPECT_EQ(I(-7).ModRaw(2).Int64(), 1);
  EXPECT_EQ(I(7).ModRaw(-2).Int64(), 1);
  EXPECT_EQ(I(-7).ModRaw(-2).Int64(), 1);
  EXPECT_EQ(I(6).ModRaw(3).Int64(), 0);
  EXPECT_PANIC(I(1).QuoRaw(0), "Division by zero");
  EXPECT_PANIC(I(1).ModRaw(0), "division-by-zero");
}

TEST(Int, Conversions) {
  EXPECT_PANIC(FromBig(Pow2(63)).Int64(), "Int64() out of bound");
  EXPECT_EQ(FromBig(-Pow2(63)).Int64(), INT64_MIN);
  EXPECT_PANIC(I(-1).Uint64(), "Uint64() out of bounds");
  EXPECT_EQ(FromBig(Pow2(64) - 1).Uint64(), UINT64_MAX);
  EXPECT_FALSE(FromBig(Pow2(64)).IsUint64());
  EXPECT_EQ(I(0).Neg().Sign(), 0);
  EXPECT_EQ(MinInt(I(3), I(3)).Int64(), 3);
  EXPECT_EQ(MaxInt(I(3), I(5)).Int64(), 5);
  EXPECT_EQ(MinInt(I(3), I(-5)).Int64(), -5);
  // The original is not changed by an operation.
  Int a = I(5);
  Int b = a.AddRaw(1);
  EXPECT_EQ(a.Int64(), 5);
  EXPECT_EQ(b.Int64(), 6);
  EXPECT_EQ(I(-3).ToDec().String(), "-3.000000000000000000");
}

// Values of one limb take a shorter way to text and to their bit length than larger ones: both
// ways must give what the general conversion gives, at and across the limb's edges and for
// either sign.
TEST(Int, TextAndBitLengthAgreeWithTheGeneralConversion) {
  const BigIntValue u64max = Pow2(64) - 1;
  const BigIntValue values[] = {
      0, 1, 9, 10, 42, 1'000'000'000'000, Pow2(31), Pow2(32) - 1, Pow2(63) - 1, Pow2(63), u64max,
      Pow2(64), Pow2(64) + 1, Pow2(128) - 1, Pow2(200) + 12345, Pow2(255) - 1,
  };
  for (const BigIntValue& v : values) {
    for (const BigIntValue& x : {v, BigIntValue(-v)}) {
      EXPECT_EQ(bigint::ToString(x), x.str());
      const size_t bits = x.is_zero() ? 0 : boost::multiprecision::msb(boost::multiprecision::abs(x)) + 1;
      EXPECT_EQ(bigint::BitLen(x), bits) << x.str();
    }
  }
  // A value that once needed two limbs and came back under one is written from its one limb.
  BigIntValue shrunk = Pow2(70) + 5;
  shrunk -= Pow2(70);
  EXPECT_EQ(bigint::ToString(shrunk), "5");
  EXPECT_EQ(bigint::ToString(-shrunk), "-5");
  EXPECT_EQ(I(-7).MarshalAmino(), "-7");
  EXPECT_EQ(FromBig(u64max).MarshalAmino(), "18446744073709551615");
}

TEST(Int, TextAndJSONForms) {
  Int unset;
  EXPECT_EQ(unset.String(), "<nil>");
  EXPECT_EQ(unset.MarshalJSON(), "\"0\"");
  EXPECT_EQ(unset.MarshalAmino(), "0");
  EXPECT_EQ(unset.MarshalYAML(), "<nil>");
  EXPECT_EQ(I(-42).MarshalJSON(), "\"-42\"");
  EXPECT_PANIC(unset.IsZero(), "runtime error: invalid memory address or nil pointer dereference");

  struct Case {
    const char* json;
    bool ok;
    const char* value;
  };
  const Case cases[] = {
      {"\"-42\"", true, "-42"}, {"\"0x2a\"", true, "42"}, {" \"7\" ", true, "7"},
      {"42", false, ""},        {"null", false, ""},      {"\"1.5\"", false, ""},
      {"{", false, ""},
  };
  for (const auto& c : cases) {
    Int v;
    auto r = v.UnmarshalJSON(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(v.String(), c.value) << c.json;
    }
  }
  const std::string big = bigint::ToString(Pow2(255));
  Int v;
  auto r = v.UnmarshalJSON("\"" + big + "\"");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "integer out of range: " + big);
  auto bad = v.UnmarshalAmino("12a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("\"12a\""), std::string::npos);
}

}  // namespace
}  // namespace framework::types
