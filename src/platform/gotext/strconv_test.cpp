#include "platform/gotext/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/gotext/utf8.h"

namespace platform::gotext {
namespace {

TEST(FormatIntTest, BasesAndExtremes) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-42), "-42");
  EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatUint(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(FormatInt(255, 16), "ff");
  EXPECT_EQ(FormatInt(-255, 2), "-11111111");
  EXPECT_EQ(FormatUint(35, 36), "z");
  EXPECT_THROW(FormatInt(1, 1), Panic);
  EXPECT_THROW(FormatInt(1, 37), Panic);
}

TEST(ParseIntTest, ValuesAndGoErrors) {
  struct Case {
    const char* in;
    int base, bits;
    int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"0", 10, 64, 0, nullptr},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min(), nullptr},
      {"9223372036854775807", 10, 64, std::numeric_limits<int64_t>::max(), nullptr},
      {"+12", 10, 64, 12, nullptr},
      {"0x1F", 0, 64, 31, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"017", 0, 64, 15, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"1_000", 0, 64, 1000, nullptr},
      {"-128", 10, 8, -128, nullptr},
      {"zz", 36, 64, 1295, nullptr},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"12a", 10, 64, 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_10", 0, 64, 0, "strconv.ParseInt: parsing \"_10\": invalid syntax"},
      {"9223372036854775808", 10, 64, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 10, 64, 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 10, 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"128", 10, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"1", 1, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
      {"\xff", 10, 64, 0, "strconv.ParseInt: parsing \"\\xff\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ParseUintTest, RangeAndSign) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616").error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("-1").error().Text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUint("256", 10, 8).error().Text(),
            "strconv.ParseUint: parsing \"256\": value out of range");
  EXPECT_EQ(*ParseUint("255", 10, 8), 255u);
}

TEST(FormatFloatTest, MatchesGo) {
  struct Case {
    double v;
    char fmt;
    int prec;
    int bits;
    const char* want;
  };
  const Case cases[] = {
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {0, 'e', -1, 64, "0e+00"},
      {0, 'f', -1, 64, "0"},
      {1, 'g', -1, 64, "1"},
      {1.5, 'g', -1, 64, "1.5"},
      {100000, 'g', -1, 64, "100000"},
      {1e6, 'g', -1, 64, "1e+06"},
      {123456789, 'g', -1, 64, "1.23456789e+08"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e100, 'g', -1, 64, "1e+100"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {0.1, 'g', -1, 32, "0.1"},
      {0.1, 'g', -1, 64, "0.1"},
      {static_cast<double>(0.1f), 'g', -1, 64, "0.10000000149011612"},
      {3.0, 'e', -1, 64, "3e+00"},
      {1234.5678, 'e', -1, 64, "1.2345678e+03"},
      {1234.5678, 'e', 2, 64, "1.23e+03"},
      {1234.5678, 'E', 3, 64, "1.235E+03"},
      {1e-7, 'e', 0, 64, "1e-07"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {123.456, 'f', -1, 64, "123.456"},
      {123.456, 'f', 2, 64, "123.46"},
      {0.125, 'f', 2, 64, "0.12"},
      {0.375, 'f', 2, 64, "0.38"},
      {2.5, 'f', 0, 64, "2"},
      {3.5, 'f', 0, 64, "4"},
      {-1.005, 'f', 2, 64, "-1.00"},
      {0.009, 'f', 2, 64, "0.01"},
      {0.0001, 'f', 2, 64, "0.00"},
      {-0.0001, 'f', 2, 64, "-0.00"},
      {1, 'f', 3, 64, "1.000"},
      {1e10, 'g', 3, 64, "1e+10"},
      {100, 'g', 3, 64, "100"},
      {1.5, 'g', 5, 64, "1.5"},
      {123456, 'g', 3, 64, "1.23e+05"},
      {0.000012345, 'g', 2, 64, "1.2e-05"},
      {1, 'g', 0, 64, "1"},
      {35, 'g', 1, 64, "4e+01"},
      {1e6, 'G', -1, 64, "1E+06"},
      {std::nan(""), 'g', -1, 64, "NaN"},
      {std::numeric_limits<double>::infinity(), 'f', 2, 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'g', -1, 64, "-Inf"},
      {16777216.0, 'g', -1, 32, "1.6777216e+07"},
      {1, 'x', -1, 64, "%x"},
      {0.1, 'f', 30, 64, "0.100000000000000005551115123126"},
      {0.1, 'e', 25, 64, "1.0000000000000000555111512e-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want);
  }
}

TEST(ParseFloatTest, AcceptsGoSyntax) {
  struct Case {
    const char* in;
    int bits;
    double want;
  };
  const Case cases[] = {
      {"1", 64, 1},           {"-1.5", 64, -1.5},     {"+.5", 64, 0.5},
      {"1.", 64, 1},          {"1e3", 64, 1000},      {"1E-3", 64, 0.001},
      {"0x1p-2", 64, 0.25},   {"0x1.8P1", 64, 3},     {"0x_1p0", 64, 1},
      {"inf", 64, INFINITY},  {"-Infinity", 64, -INFINITY}, {"+INF", 64, INFINITY},
      {"1e-400", 64, 0},      {"0.1", 32, static_cast<double>(0.1f)},
      {"4.9e-324", 64, 5e-324},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in, c.bits);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseFloatTest, RefusesWithGoErrors) {
  const char* syntax[] = {"", ".", "e1", "1e", "1e+", "0x1", "0x1.8", "1_0", "nan(1)", "+nan",
                          " 1", "1 ", "1.2.3", "--1", "0x", "infx", "1p3"};
  for (const char* s : syntax) {
    SCOPED_TRACE(s);
    auto r = ParseFloat(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "strconv.ParseFloat: parsing " + Quote(s) + ": invalid syntax");
  }
  EXPECT_EQ(ParseFloat("1e400").error().Text(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(ParseFloat("-1e400").error().Text(),
            "strconv.ParseFloat: parsing \"-1e400\": value out of range");
  EXPECT_EQ(ParseFloat("1e39", 32).error().Text(),
            "strconv.ParseFloat: parsing \"1e39\": value out of range");
}

TEST(FormatFloatTest, LongPrecisionsPadWithZeros) {
  const std::string f = FormatFloat(1e308, 'f', 1200, 64);
  EXPECT_EQ(f.size(), 309u + 1 + 1200);
  EXPECT_EQ(f.substr(0, 20), "10000000000000000109");
  EXPECT_EQ(f.find_first_not_of('0', 310), std::string::npos);
  const std::string tiny = FormatFloat(5e-324, 'e', 800, 64);
  EXPECT_EQ(tiny.substr(0, 18), "4.9406564584124654");
  EXPECT_EQ(tiny.substr(tiny.size() - 5), "e-324");
  EXPECT_EQ(tiny.size(), 1u + 1 + 800 + 5);
  EXPECT_EQ(FormatFloat(5e-324, 'f', 2000, 64).size(), 2u + 2000);
}

TEST(FloatRoundTripTest, ShortestReadsBack) {
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3, 1e23, 5e-324, 1.7976931348623157e308,
                           123456.789e-10, 9007199254740993.0};
  for (double v : values) {
    for (char fmt : {'e', 'f', 'g'}) {
      const std::string s = FormatFloat(v, fmt, -1, 64);
      auto back = ParseFloat(s);
      ASSERT_TRUE(back.has_value()) << s;
      EXPECT_EQ(*back, v) << s;
    }
  }
}

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    const char* in;
    std::size_t len;
    const char* quote;
    const char* ascii;
  };
  const Case cases[] = {
      {"", 0, R"("")", R"("")"},
      {"hello", 5, R"("hello")", R"("hello")"},
      {"a\"b\\c", 5, R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", 7, R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x1f\x7f", 3, R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      {"'", 1, R"("'")", R"("'")"},
      {"caf\xc3\xa9", 5, "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"\xe4\xb8\xad\xe6\x96\x87", 6, "\"\xe4\xb8\xad\xe6\x96\x87\"", R"("\u4e2d\u6587")"},
      {"\xf0\x9f\x98\x80", 4, "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},
      {"\xc2\xa0", 2, R"("\u00a0")", R"("\u00a0")"},          // no-break space
      {"\xc2\xad", 2, R"("\u00ad")", R"("\u00ad")"},          // soft hyphen
      {"\xe2\x80\x8b", 3, R"("\u200b")", R"("\u200b")"},      // zero-width space
      {"\xe2\x80\xa8", 3, R"("\u2028")", R"("\u2028")"},      // line separator
      {"\xef\xbb\xbf", 3, R"("\ufeff")", R"("\ufeff")"},      // byte-order mark
      {"\xee\x80\x80", 3, R"("\ue000")", R"("\ue000")"},      // private use
      {"\xf3\xa0\x80\x81", 4, R"("\U000e0001")", R"("\U000e0001")"},
      {"\xff", 1, R"("\xff")", R"("\xff")"},
      {"\xc3", 1, R"("\xc3")", R"("\xc3")"},                    // cut-off sequence
      {"\xed\xa0\x80", 3, R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", 2, R"("\xc0\xaf")", R"("\xc0\xaf")"},        // overlong
      {"\xef\xbf\xbd", 3, "\"\xef\xbf\xbd\"", R"("\ufffd")"},   // a real U+FFFD
  };
  for (const auto& c : cases) {
    const std::string_view in(c.in, c.len);
    SCOPED_TRACE(c.quote);
    EXPECT_EQ(Quote(in), c.quote);
    EXPECT_EQ(QuoteToASCII(in), c.ascii);
  }
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

TEST(Utf8Test, DecodeAndPrint) {
  EXPECT_EQ(DecodeRune("").width, 0u);
  EXPECT_EQ(DecodeRune("\xe4\xb8\xad").rune, U'\u4e2d');
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").width, 1u);  // past U+10FFFF
  EXPECT_TRUE(ValidString("abc\xe4\xb8\xad"));
  EXPECT_FALSE(ValidString("abc\xe4\xb8"));
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_TRUE(IsPrint(0x4e2d));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_FALSE(IsPrint(0x10FFFF));
  std::string s;
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

}  // namespace
}  // namespace platform::gotext
