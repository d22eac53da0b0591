#include "platform/json/record.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform::json {
namespace {

struct Coin {
  std::string denom;
  int64_t amount = 0;
  bool operator==(const Coin&) const = default;
  static constexpr auto JsonFields() {
    return Fields("types.Coin", Field("denom", &Coin::denom), Field("amount", &Coin::amount));
  }
};

// A decimal that writes itself as quoted text, as the chain's decimal types do.
struct Dec {
  std::string v;
  static constexpr std::string_view kGoType = "types.Dec";
  bool operator==(const Dec&) const = default;
  bool IsEmptyJSON() const { return v.empty(); }
  Result<std::string> MarshalJSON() const {
    if (v == "bad") return Err("invalid decimal");
    if (v == "raw") return std::string("{");
    return "\"" + v + "\"";
  }
  Result<void> UnmarshalJSON(std::string_view raw) {
    if (raw == "null") return {};
    if (raw.size() < 2 || raw.front() != '"') return Err("decimal must be a quoted string");
    v = std::string(raw.substr(1, raw.size() - 2));
    return {};
  }
};

struct Account {
  std::string address;
  std::vector<Coin> coins;
  std::optional<Coin> fee;
  uint32_t sequence = 0;
  bool active = false;
  std::string memo;
  std::map<std::string, int> labels;
  std::map<int64_t, std::string> by_height;
  Bytes pub_key;
  double ratio = 0;
  gotext::Time created;
  RawMessage extra;
  Dec rate;
  std::optional<std::vector<int>> shares;
  bool operator==(const Account&) const = default;

  static constexpr auto JsonFields() {
    return Fields("types.Account", Field("address", &Account::address),
                  Field("coins", &Account::coins), Field("fee", &Account::fee),
                  Field("sequence", &Account::sequence).OmitEmpty(),
                  Field("active", &Account::active).OmitEmpty(),
                  Field("memo", &Account::memo).OmitEmpty(), Field("labels", &Account::labels),
                  Field("by_height", &Account::by_height), Field("pub_key", &Account::pub_key),
                  Field("ratio", &Account::ratio).OmitEmpty(), Field("created", &Account::created),
                  Field("extra", &Account::extra).OmitEmpty(),
                  Field("rate", &Account::rate).OmitEmpty(),
                  Field("shares", &Account::shares));
  }
};

Account Sample() {
  Account a;
  a.address = "zuln1<x>";
  a.coins = {{"kqz", 5}, {"stake", -7}};
  a.active = true;
  a.labels = {{"b", 2}, {"a", 1}};
  a.by_height = {{9, "nine"}, {10, "ten"}};
  a.pub_key = {1, 2, 3};
  a.ratio = 0.5;
  a.created = gotext::Time::Unix(1257894000, 500000000, gotext::Zone::CST());
  a.extra.text = "{ \"k\": [1] }";
  a.rate.v = "1.500000000000000000";
  a.shares = std::vector<int>{};
  return a;
}

TEST(JsonRecordTest, MarshalFollowsDeclarationAndGoRules) {
  EXPECT_EQ(*Marshal(Sample()),
            R"({"address":"zuln1\u003cx\u003e","coins":[{"denom":"kqz","amount":5},)"
            R"({"denom":"stake","amount":-7}],"fee":null,"active":true,"labels":{"a":1,"b":2},)"
            R"("by_height":{"10":"ten","9":"nine"},"pub_key":"AQID","ratio":0.5,)"
            R"("created":"2009-11-11T07:00:00.5+08:00","extra":{"k":[1]},)"
            R"("rate":"1.500000000000000000","shares":[]})");
  // Zero values: nil slices and maps are null, omitempty fields vanish, a struct never does.
  EXPECT_EQ(*Marshal(Account{}),
            R"({"address":"","coins":null,"fee":null,"labels":null,"by_height":null,)"
            R"("pub_key":null,"created":"0001-01-01T00:00:00Z","shares":null})");

  Options plain;
  plain.escape_html = false;
  Coin c{"<&>", 1};
  EXPECT_EQ(*Marshal(c, plain), R"({"denom":"<&>","amount":1})");
  EXPECT_EQ(*MarshalIndent(c, "", "  "), "{\n  \"denom\": \"\\u003c\\u0026\\u003e\",\n  \"amount\": 1\n}");
  EXPECT_EQ(*Marshal(std::vector<Coin>{}), "null");
  EXPECT_EQ(*Marshal(std::optional<std::vector<Coin>>(std::vector<Coin>{})), "[]");
  EXPECT_EQ(*Marshal(std::optional<Bytes>(Bytes{})), "\"\"");
  EXPECT_EQ(*Marshal(std::optional<std::map<std::string, int>>(std::map<std::string, int>{})),
            "{}");
  // omitempty drops an empty non-nil slice too, as Go judges slices by length.
  struct Holder {
    std::optional<std::vector<int>> v;
    static constexpr auto JsonFields() {
      return Fields("main.Holder", Field("v", &Holder::v).OmitEmpty());
    }
  };
  EXPECT_EQ(*Marshal(Holder{std::vector<int>{}}), "{}");
  EXPECT_EQ(*Marshal(Holder{std::vector<int>{0}}), R"({"v":[0]})");
}

TEST(JsonRecordTest, MarshalFailures) {
  struct Case {
    Account a;
    const char* err;
  };
  Account bad_dec, raw_dec, bad_year, bad_raw, bad_float;
  bad_dec.rate.v = "bad";
  raw_dec.rate.v = "raw";
  bad_year.created = gotext::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  bad_raw.extra.text = "[1,";
  bad_float.ratio = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {bad_dec, "json: error calling MarshalJSON for type types.Dec: invalid decimal"},
      {raw_dec,
       "json: error calling MarshalJSON for type types.Dec: unexpected end of JSON input"},
      {bad_year,
       "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
       "range [0,9999]"},
      {bad_raw,
       "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
      {bad_float, "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = Marshal(c.a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(JsonRecordTest, RoundTrip) {
  const Account a = Sample();
  auto text = Marshal(a);
  ASSERT_TRUE(text.has_value());
  auto back = Unmarshal<Account>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  Account want = a;
  want.extra.text = R"({"k":[1]})";  // raw text comes back as written out (compacted)
  EXPECT_EQ(*back, want);
  EXPECT_EQ(back->created.Location(), gotext::Zone::CST());
}

TEST(JsonRecordTest, UnmarshalMatchesGoDecoder) {
  Account a;
  a.address = "keep";
  a.memo = "old";
  a.coins = {{"x", 1}};
  a.fee = Coin{"f", 1};
  a.labels = {{"z", 9}};
  const char* text = R"({
      "ADDRESS": null, "Memo": "new", "unknown": {"deep": [1, 2]}, "coins": null, "fee": null,
      "labels": {"a": 1, "a": 2}, "BY_height": {"-3": "minus"}, "pub_key": [1, 2, 255],
      "ratio": 1e-7, "sequence": 4294967295, "created": "2020-01-02T03:04:05.123Z",
      "rate": "2.5", "extra": null, "shares": [1, 2]})";
  ASSERT_TRUE(Unmarshal(text, a).has_value());
  EXPECT_EQ(a.address, "keep");  // null leaves a plain field alone
  EXPECT_EQ(a.memo, "new");      // keys match ignoring case
  EXPECT_TRUE(a.coins.empty());  // null clears slices, pointers and maps
  EXPECT_FALSE(a.fee.has_value());
  // Entries merge into the map; a repeated key takes the last value.
  EXPECT_EQ(a.labels, (std::map<std::string, int>{{"a", 2}, {"z", 9}}));
  EXPECT_EQ(a.by_height, (std::map<int64_t, std::string>{{-3, "minus"}}));
  EXPECT_EQ(a.pub_key, (Bytes{1, 2, 255}));
  EXPECT_EQ(a.ratio, 1e-7);
  EXPECT_EQ(a.sequence, 4294967295u);
  EXPECT_EQ(a.created.Format(gotext::kRFC3339Nano), "2020-01-02T03:04:05.123Z");
  EXPECT_EQ(a.rate.v, "2.5");
  EXPECT_EQ(a.extra.text, "null");  // a raw message keeps the literal null, as Go's does
  EXPECT_EQ(a.shares, (std::vector<int>{1, 2}));

  // Exact key first, then the first case-insensitive one; the Kelvin sign folds to k.
  struct Keys {
    int lower = 0, upper = 0, k = 0;
    static constexpr auto JsonFields() {
      return Fields("main.Keys", Field("id", &Keys::lower), Field("ID", &Keys::upper),
                    Field("k", &Keys::k));
    }
  };
  auto keys = Unmarshal<Keys>("{\"Id\": 1, \"ID\": 2, \"\xe2\x84\xaa\": 3}");
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  EXPECT_EQ(keys->lower, 1);
  EXPECT_EQ(keys->upper, 2);
  EXPECT_EQ(keys->k, 3);
}

TEST(JsonRecordTest, UnmarshalErrorsMatchGo) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {R"({"address":1})",
       "json: cannot unmarshal number into Go struct field Account.address of type string"},
      {R"({"sequence":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Account.sequence of type uint32"},
      {R"({"sequence":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Account.sequence of type uint32"},
      {R"({"sequence":-1})",
       "json: cannot unmarshal number -1 into Go struct field Account.sequence of type uint32"},
      {R"({"sequence":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Account.sequence of type "
       "uint32"},
      {R"({"coins":[{"amount":"5"}]})",
       "json: cannot unmarshal string into Go struct field Coin.coins.amount of type int64"},
      {R"({"coins":{}})",
       "json: cannot unmarshal object into Go struct field Account.coins of type []types.Coin"},
      {R"({"fee":[]})",
       "json: cannot unmarshal array into Go struct field Account.fee of type types.Coin"},
      {R"({"labels":{"a":"x"}})",
       "json: cannot unmarshal string into Go struct field Account.labels of type int32"},
      {R"({"by_height":{"x":"a"}})",
       "json: cannot unmarshal number x into Go struct field Account.by_height of type int64"},
      {R"({"active":"true"})",
       "json: cannot unmarshal string into Go struct field Account.active of type bool"},
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Account.ratio of type float64"},
      {R"({"pub_key":true})",
       "json: cannot unmarshal bool into Go struct field Account.pub_key of type []uint8"},
      {R"({"pub_key":[256]})",
       "json: cannot unmarshal number 256 into Go struct field Account.pub_key of type uint8"},
      {R"({"pub_key":"!!"})", "illegal base64 data at input byte 0"},
      {R"({"created":"yesterday"})",
       R"(parsing time "\"yesterday\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "yesterday\"" as "2006")"},
      {R"({"rate":5})", "decimal must be a quoted string"},
      {R"([])", "json: cannot unmarshal array into Go value of type types.Account"},
      {R"({"address":"a",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Unmarshal<Account>(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(Unmarshal<int64_t>("\"1\"").error().Text(),
            "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(*Unmarshal<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
}

TEST(JsonRecordTest, ErrorsKeepWhatGoKeeps) {
  // A type mismatch stops nothing else: the first error is returned, later fields are set.
  Account a;
  auto r = Unmarshal(R"({"address":1,"memo":"m","sequence":"x"})", a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal number into Go struct field Account.address of type string");
  EXPECT_EQ(a.memo, "m");
  // A syntax error changes nothing.
  Account b = Sample();
  EXPECT_FALSE(Unmarshal(R"({"memo":"m",)", b).has_value());
  EXPECT_EQ(b, Sample());
}

}  // namespace
}  // namespace platform::json
