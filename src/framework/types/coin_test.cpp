#include "framework/types/coin.h"

#include <gtest/gtest.h>

#include "framework/types/bigint.h"
#include "platform/testing/expect_panic.h"

namespace framework::types {
namespace {

using platform::Panic;

Coin C(const char* denom, int64_t n) { return Coin{denom, Int::NewInt(n)}; }
Coins L(std::initializer_list<Coin> c) { return Coins(std::vector<Coin>(c)); }


TEST(Coin, ParseCoinReadsStandardUnits) {
  struct Case {
    const char* text;
    const char* want;  // coin text, or the error
    bool ok;
  };
  const std::string too_big = std::string(80, '9');
  const Case cases[] = {
      {"12.5kqz", "12500000kqz", true},
      {"  1 \t kqz  ", "1000000kqz", true},
      {"0.000001kqz", "1kqz", true},
      {"1.kqz", "1000000kqz", true},
      {"0kqz", "0kqz", true},
      {"007.5abc1", "7500000abc1", true},
      {"10e5kqz", "10000000e5kqz", true},
      {"\xC2\xA0" "2kqz\xE3\x80\x80", "2000000kqz", true},
      {"1.1234567kqz", "invalid coin expression: 1.1234567kqz", false},
      {".5kqz", "invalid coin expression: .5kqz", false},
      {"-1kqz", "invalid coin expression: -1kqz", false},
      {"1KQZ", "invalid coin expression: 1KQZ", false},
      {"1k", "invalid coin expression: 1k", false},
      {"1abcdefghijklmnopq", "invalid coin expression: 1abcdefghijklmnopq", false},
      {"", "invalid coin expression: ", false},
  };
  for (const auto& c : cases) {
    auto r = ParseCoin(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? r->String() : r.error().Text(), c.want) << c.text;
  }
  auto big = ParseCoin(too_big + "kqz");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "failed to parse coin amount: " + too_big + "000000");
}

TEST(Coin, ParseCoinsSortsAndValidates) {
  EXPECT_TRUE(ParseCoins("")->empty());
  EXPECT_TRUE(ParseCoins("  ")->empty());
  auto r = ParseCoins("1kqz,2abc");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->String(), "2000000abc,1000000kqz");
  for (const char* bad : {"1kqz,2kqz", "0kqz", "1kqz,"}) {
    EXPECT_FALSE(ParseCoins(bad).has_value()) << bad;
  }
  auto dup = ParseCoins("1kqz,2kqz");
  EXPECT_EQ(dup.error().Text().rfind("parseCoins 1 invalid: types.Coins{", 0), 0u);
  EXPECT_NE(dup.error().Text().find("2000000"), std::string::npos);
  EXPECT_EQ(ParseCoins("1kqz,x").error().Text(), "invalid coin expression: x");
}

TEST(Coin, NewCoinsNormalises) {
  EXPECT_TRUE(NewCoins({}).empty());
  EXPECT_EQ(NewCoins({C("kqz", 0)}).MarshalJSON(), "[]");
  EXPECT_EQ(NewCoins({C("kqz", 5), C("abc", 3)}).String(), "3abc,5kqz");
  EXPECT_PANIC(NewCoins({C("kqz", 5), C("kqz", 3)}), "find duplicate denom: 3kqz");
  EXPECT_PANIC(NewCoins({C("kqz", -1)}), "invalid coin set: -1kqz");
  EXPECT_PANIC(NewCoin("KQZ", Int::NewInt(1)), "invalid denom: KQZ");
  EXPECT_PANIC(NewInt64Coin("kqz", -2), "negative coin amount: -2");
  EXPECT_TRUE(NewInt64Coin("kqz", 0).IsValid());
}

TEST(Coin, ListValidity) {
  EXPECT_TRUE(L({}).IsValid());
  EXPECT_FALSE(L({C("k", 1)}).IsValid());
  EXPECT_TRUE(L({C("kqz", 1)}).IsValid());
  EXPECT_FALSE(L({C("kqz", 0)}).IsValid());
  EXPECT_TRUE(L({C("abc", 1), C("z", 1)}).IsValid());  // later denominations: order and case only
  EXPECT_FALSE(L({C("abc", 1), C("aZ", 1)}).IsValid());
  EXPECT_FALSE(L({C("kqz", 1), C("abc", 1)}).IsValid());
  EXPECT_FALSE(L({C("abc", 1), C("abc", 1)}).IsValid());
  EXPECT_FALSE(L({C("abc", 1), C("kqz", -1)}).IsValid());
}

TEST(Coin, MergeAndSubtract) {
  EXPECT_TRUE(L({C("kqz", 5)}).Add(L({C("kqz", -5)})).empty());
  EXPECT_EQ(L({C("abc", 1), C("kqz", 2)}).Add(L({C("bcd", 0), C("kqz", 3), C("zzz", 4)})).String(),
            "1abc,5kqz,4zzz");
  auto [diff, neg] = L({C("kqz", 5)}).SafeSub(L({C("kqz", 6)}));
  EXPECT_EQ(diff.String(), "-1kqz");
  EXPECT_TRUE(neg);
  EXPECT_PANIC(L({C("kqz", 5)}).Sub(L({C("kqz", 6)})), "negative coin amount");
  EXPECT_EQ(L({C("kqz", 5)}).Sub(L({C("kqz", 2)})).String(), "3kqz");
  EXPECT_PANIC(C("kqz", 1).Add(C("abc", 1)), "invalid coin denominations; kqz, abc");
  EXPECT_PANIC(C("kqz", 1).Sub(C("kqz", 2)), "negative coin amount");
}

// A subtraction is the merge with the other list negated: the same entries in the same order
// (zeros dropped, negatives kept, unsorted and duplicated lists merged as they stand), the same
// flag, and the same failure when an amount is unset or a difference leaves the bound.
TEST(Coin, SubtractionIsTheMergeWithTheNegatedList) {
  const Int top = Int::NewIntFromBigInt(BigInteger((BigIntValue(1) << 255) - 1));
  struct Case {
    Coins a, b;
  };
  const Case cases[] = {
      {L({C("kqz", 5)}), L({C("kqz", 2)})},
      {L({C("kqz", 5)}), L({C("kqz", 5)})},
      {L({C("kqz", 5)}), L({C("kqz", 6)})},
      {L({}), L({C("kqz", 1)})},
      {L({C("kqz", 1)}), L({})},
      {L({}), L({})},
      {L({C("abc", 1), C("kqz", 2)}), L({C("bcd", 3), C("kqz", 2), C("zzz", 4)})},
      {L({C("abc", 0), C("kqz", 2)}), L({C("abc", 0), C("bcd", 0)})},
      {L({C("abc", -3), C("kqz", 2)}), L({C("abc", -3), C("kqz", -1)})},
      {L({C("kqz", 2), C("abc", 1)}), L({C("abc", 1), C("kqz", 1)})},
      {L({C("kqz", 2), C("kqz", 3)}), L({C("kqz", 1)})},
      {L({C("zzz", 1)}), L({C("abc", 1), C("abc", 2)})},
      {L({Coin{"kqz", top}}), L({Coin{"kqz", top.Neg()}})},
      {L({Coin{"kqz", top}}), L({Coin{"kqz", top.Neg()}, Coin{"zzz", Int()}})},
      {L({Coin{"kqz", Int()}}), L({C("kqz", 1)})},
  };
  for (const auto& c : cases) {
    const std::string what = c.a.GoString() + " - " + c.b.GoString();
    std::string want, got;
    try {
      Coins merged = c.a.safeAdd(c.b.negative());
      want = merged.String() + (merged.IsAnyNegative() ? " negative" : "");
    } catch (const Panic& e) {
      want = std::string("panic: ") + e.what();
    }
    try {
      auto [diff, neg] = c.a.SafeSub(c.b);
      got = diff.String() + (neg ? " negative" : "");
    } catch (const Panic& e) {
      got = std::string("panic: ") + e.what();
    }
    EXPECT_EQ(got, want) << what;
  }
}

TEST(Coin, LookupsAndComparisons) {
  Coins many;
  for (char c = 'a'; c <= 'z'; ++c) many.push_back(C((std::string("d") + c).c_str(), c));
  for (const auto& c : many) EXPECT_TRUE(many.AmountOf(c.Denom).Equal(c.Amount)) << c.Denom;
  EXPECT_TRUE(many.AmountOf("zz").IsZero());
  EXPECT_PANIC(many.AmountOf("KQZ"), "invalid denom: KQZ");

  Coins empty;
  EXPECT_TRUE(empty.IsAllGTE(empty));
  EXPECT_FALSE(empty.IsAllGT(empty));
  EXPECT_FALSE(L({C("kqz", 1)}).IsAnyGT(empty));
  EXPECT_FALSE(L({C("kqz", 5)}).IsAllGT(L({C("abc", 1), C("kqz", 3)})));
  EXPECT_TRUE(L({C("abc", 2), C("kqz", 5)}).IsAllGT(L({C("abc", 1), C("kqz", 3)})));
  EXPECT_TRUE(L({C("abc", 1), C("kqz", 3)}).IsAllLT(L({C("abc", 2), C("kqz", 5)})));
  EXPECT_TRUE(L({C("kqz", 5)}).IsAllGTE(L({C("kqz", 5)})));
  EXPECT_FALSE(L({C("kqz", 5)}).IsAllGTE(L({C("abc", 1)})));
  EXPECT_TRUE(L({C("kqz", 5)}).IsAllLTE(L({C("kqz", 5)})));
  EXPECT_FALSE(L({C("abc", 9)}).IsAnyGT(L({C("kqz", 1)})));  // absent denominations never count
  EXPECT_TRUE(L({C("abc", 9)}).IsAnyGT(L({C("abc", 1)})));
  EXPECT_TRUE(L({C("abc", 1)}).IsAnyGTE(L({C("abc", 1)})));
  EXPECT_TRUE(empty.IsZero());
  EXPECT_FALSE(empty.IsAllPositive());
  EXPECT_TRUE(L({C("kqz", -1)}).IsAnyNegative());
  EXPECT_PANIC(many.GetDenomByIndex(26), "runtime error: index out of range [26] with length 26");
}

TEST(Coin, ListEqualityNeitherRaisesNorReorders) {
  Coins a = L({C("kqz", 1), C("abc", 2)});
  Coins b = L({C("abc", 2), C("kqz", 1)});
  EXPECT_TRUE(a.IsEqual(b));
  EXPECT_EQ(a.String(), "1kqz,2abc");  // the caller's order is kept
  EXPECT_FALSE(L({C("abc", 1)}).IsEqual(L({C("kqz", 1)})));
  EXPECT_FALSE(L({C("abc", 1)}).IsEqual(L({C("abc", 2)})));
  EXPECT_FALSE(L({C("abc", 1)}).IsEqual(L({})));
}

TEST(Coin, JSONForms) {
  EXPECT_EQ(Coins().MarshalJSON(), "[]");
  EXPECT_EQ(L({C("kqz", 1500000)}).MarshalJSON(), R"([{"denom":"kqz","amount":"1500000"}])");
  auto r = UnMarshalJSON(R"([{"denom":"kqz","amount":"5"},{"Denom":"abc","amount":"0"}])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->String(), "5kqz,0abc");  // read as given: no sort, no checks
  EXPECT_TRUE(UnMarshalJSON("null")->empty());
  EXPECT_FALSE(UnMarshalJSON("{}").has_value());
  EXPECT_FALSE(UnMarshalJSON(R"([{"denom":"kqz","amount":5}])").has_value());
  EXPECT_FALSE(UnMarshalJSON("[").has_value());
}

TEST(Coin, JSONReaderErrorsAreTheDecodersTexts) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"[", "unexpected end of JSON input"},
      {"[{]", "invalid character ']' looking for beginning of object key string"},
      {"{}", "json: cannot unmarshal object into Go value of type types.Coins"},
      {R"(["kqz"])", "json: cannot unmarshal string into Go value of type types.Coin"},
      {R"([{"denom":5,"amount":"1"}])",
       "json: cannot unmarshal number into Go struct field Coin.denom of type string"},
  };
  for (const auto& c : cases) {
    auto r = UnMarshalJSON(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Text(), c.want) << c.json;
  }
  // The amount's own reader decides about its value.
  auto bad = UnMarshalJSON(R"([{"denom":"kqz","amount":"1x"}])");
  ASSERT_FALSE(bad.has_value());
  Int i;
  EXPECT_EQ(bad.error().Text(), i.UnmarshalJSON(R"("1x")").error().Text());

  // Null members and elements read as zero values, unknown keys are skipped, a repeated key
  // keeps its last value.
  auto r = UnMarshalJSON(R"([null,{"denom":null,"amount":"2","x":[1]},{"denom":"a","DENOM":"b"}])");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Denom, "");
  EXPECT_EQ((*r)[1].Amount.Int64(), 2);
  EXPECT_EQ((*r)[2].Denom, "b");
}

TEST(Coin, AlphaNumeric) {
  EXPECT_TRUE(IsAlphaNumeric("abcXYZ09"));
  EXPECT_FALSE(IsAlphaNumeric(""));
  EXPECT_FALSE(IsAlphaNumeric("a-b"));
}

}  // namespace
}  // namespace framework::types
