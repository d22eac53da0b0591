#include <gtest/gtest.h>

#include "platform/amino/amino.h"

namespace platform::amino {
namespace {

struct Shape : Registered {
  virtual int Sides() const = 0;
};

struct Square : Shape {
  int64_t Side = 0;
  int Sides() const override { return 4; }
  static constexpr auto AminoFields() {
    return Fields("test.Square", Field(1, "side", &Square::Side));
  }
};

// A registered type that travels as its byte array.
struct Key : Shape {
  std::array<uint8_t, 3> Raw{};
  int Sides() const override { return 0; }
  std::array<uint8_t, 3> MarshalAmino() const { return Raw; }
  Result<void> UnmarshalAmino(std::array<uint8_t, 3> r) {
    Raw = r;
    return {};
  }
};

// A value with its own JSON text.
struct Upper {
  std::string s;
  Result<std::string> MarshalJSON() const { return "\"" + s + "!\""; }
  Result<void> UnmarshalJSON(std::string_view text) {
    if (text.size() < 3 || text.back() != '"') return Err("bad Upper");
    s = std::string(text.substr(1, text.size() - 3));
    return {};
  }
  bool operator==(const Upper&) const = default;
};

enum class Kind : uint8_t { kNone = 0, kPrevote = 1 };

struct Inner {
  int32_t N = 0;
  std::string Label;
  static constexpr auto AminoFields() {
    return Fields("test.Inner", Field(1, "n", &Inner::N), Field(2, "label", &Inner::Label));
  }
  bool operator==(const Inner&) const = default;
};

struct Everything {
  Kind Type = Kind::kNone;
  int64_t Height = 0;
  uint64_t Power = 0;
  int32_t Round = 0;
  uint16_t Small = 0;
  bool Flag = false;
  std::string Text;
  Bytes Blob;
  std::optional<Bytes> OptBlob;
  std::array<uint8_t, 2> Arr{};
  gotext::Time Time;
  Inner One;
  std::optional<Inner> Ptr;
  std::vector<Inner> List;
  std::optional<std::vector<int64_t>> OptNums;
  std::vector<std::shared_ptr<const Shape>> Shapes;
  std::shared_ptr<const Shape> Single;
  Upper Custom;
  std::string Skipped;
  static constexpr auto AminoFields() {
    return Fields("test.Everything", Field(1, "type", &Everything::Type),
                  Field(2, "height", &Everything::Height), Field(3, "power", &Everything::Power),
                  Field(4, "round", &Everything::Round), Field(5, "small", &Everything::Small),
                  Field(6, "flag", &Everything::Flag), Field(7, "text", &Everything::Text),
                  Field(8, "blob", &Everything::Blob), Field(9, "opt_blob", &Everything::OptBlob),
                  Field(10, "arr", &Everything::Arr), Field(11, "time", &Everything::Time),
                  Field(12, "one", &Everything::One), Field(13, "ptr", &Everything::Ptr),
                  Field(14, "list", &Everything::List),
                  Field(15, "opt_nums", &Everything::OptNums),
                  Field(16, "shapes", &Everything::Shapes), Field(17, "shape", &Everything::Single),
                  Field(18, "custom", &Everything::Custom),
                  Field(19, "skipped", &Everything::Skipped).OmitEmpty());
  }
};

class AminoJson : public ::testing::Test {
 protected:
  AminoJson() {
    cdc.RegisterInterface<Shape>("test/Shape");
    cdc.RegisterConcrete<Square>("test/Square");
    cdc.RegisterConcrete<Key>("test/Key");
    cdc.Seal();
  }
  Codec cdc;
};

TEST_F(AminoJson, ZeroRecord) {
  EXPECT_EQ(*cdc.MarshalJSON(Everything{}),
            R"({"type":0,"height":"0","power":"0","round":0,"small":0,"flag":false,"text":"",)"
            R"("blob":null,"opt_blob":null,"arr":"AAA=","time":"0001-01-01T00:00:00Z",)"
            R"("one":{"n":0,"label":""},"ptr":null,"list":null,"opt_nums":null,"shapes":null,)"
            R"("shape":null,"custom":"!"})");
}

TEST_F(AminoJson, FullRecordRoundTrip) {
  Everything e;
  e.Type = Kind::kPrevote;
  e.Height = -9007199254740993;  // beyond what a JavaScript number holds exactly
  e.Power = 18446744073709551615u;
  e.Round = -3;
  e.Small = 65535;
  e.Flag = true;
  e.Text = "a<b";
  e.Blob = {0xFF, 0x00};
  e.OptBlob = Bytes{};
  e.Arr = {1, 2};
  e.Time = gotext::Time::Unix(1600000000, 120000000, gotext::Zone::CST());
  e.One = {7, "x"};
  e.Ptr = Inner{};
  e.List = {{1, "a"}, {}};
  e.OptNums = std::vector<int64_t>{};
  auto sq = std::make_shared<Square>();
  sq->Side = 5;
  e.Shapes = {sq, nullptr};
  auto key = std::make_shared<Key>();
  key->Raw = {0xAA, 0xBB, 0xCC};
  e.Single = key;
  e.Custom = {"hi"};
  e.Skipped = "kept";
  const std::string want =
      R"({"type":1,"height":"-9007199254740993","power":"18446744073709551615","round":-3,)"
      R"("small":65535,"flag":true,"text":"a\u003cb","blob":"/wA=","opt_blob":"","arr":"AQI=",)"
      R"("time":"2020-09-13T12:26:40.12Z","one":{"n":7,"label":"x"},"ptr":{"n":0,"label":""},)"
      R"("list":[{"n":1,"label":"a"},{"n":0,"label":""}],"opt_nums":[],)"
      R"("shapes":[{"type":"test/Square","value":{"side":"5"}},null],)"
      R"("shape":{"type":"test/Key","value":"qrvM"},"custom":"hi!","skipped":"kept"})";
  auto text = cdc.MarshalJSON(e);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, want);

  Everything back;
  auto r = cdc.UnmarshalJSON(want, back);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*cdc.MarshalJSON(back), want);
  EXPECT_EQ(back.Time, e.Time);
  EXPECT_EQ(back.Time.Location(), gotext::Zone::UTC());
  ASSERT_EQ(back.Shapes.size(), 2u);
  EXPECT_EQ(back.Shapes[0]->Sides(), 4);
  EXPECT_EQ(back.Shapes[1], nullptr);
  EXPECT_EQ(back.Single->Sides(), 0);
  EXPECT_TRUE(back.OptBlob.has_value());
  EXPECT_TRUE(back.OptNums.has_value());
}

TEST_F(AminoJson, TopLevelFormsAndIndent) {
  Square sq;
  sq.Side = 2;
  // A registered concrete value is wrapped at top level too.
  EXPECT_EQ(*cdc.MarshalJSON(sq), R"({"type":"test/Square","value":{"side":"2"}})");
  std::shared_ptr<const Shape> s = std::make_shared<Square>(sq);
  EXPECT_EQ(*cdc.MarshalJSON(s), R"({"type":"test/Square","value":{"side":"2"}})");
  EXPECT_EQ(*cdc.MarshalJSON(int64_t{-1}), R"("-1")");
  EXPECT_EQ(*cdc.MarshalJSON(int32_t{-1}), "-1");
  EXPECT_EQ(*cdc.MarshalJSONIndent(Inner{1, "a"}, "", "  "),
            "{\n  \"n\": 1,\n  \"label\": \"a\"\n}");

  Square back;
  ASSERT_TRUE(cdc.UnmarshalJSON(R"({"type":"test/Square","value":{"side":"9"}})", back));
  EXPECT_EQ(back.Side, 9);
  std::shared_ptr<const Shape> any;
  ASSERT_TRUE(cdc.UnmarshalJSON(R"({"type":"test/Key","value":"AQID"})", any));
  EXPECT_EQ(dynamic_cast<const Key&>(*any).Raw, (std::array<uint8_t, 3>{1, 2, 3}));
  ASSERT_TRUE(cdc.UnmarshalJSON("null", any));
  EXPECT_EQ(any, nullptr);
}

TEST_F(AminoJson, DecodingErrors) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // a part of the text
  };
  const Case cases[] = {
      {"unquoted 64-bit", R"({"height":5})", "64-bit integers are quoted texts"},
      {"quoted 32-bit", R"({"round":"5"})", "cannot decode JSON string into int32"},
      {"fraction", R"({"round":1.5})", "cannot decode \"1.5\" as int32"},
      {"overflow", R"({"small":65536})", "as uint16"},
      {"bad base64", R"({"blob":"!!"})", "illegal base64"},
      {"short array", R"({"arr":"AQID"})", "mismatched byte array length: expected 2, got 3"},
      {"bad time", R"({"time":"yesterday"})", "parsing time"},
      {"unknown type", R"({"shape":{"type":"test/Circle","value":{}}})",
       "unrecognized concrete type name test/Circle for interface test/Shape"},
      {"no wrapper", R"({"shape":{"side":"1"}})", "unexpected member \"side\""},
      {"not an object", R"({"one":[1]})", "cannot decode JSON array into test.Inner"},
      {"syntax", R"({"one":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Everything e;
    auto r = cdc.UnmarshalJSON(c.json, e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
  }
  // null is the zero value of every kind, own JSON texts included.
  Everything e;
  e.Custom = {"x"};
  ASSERT_TRUE(cdc.UnmarshalJSON(R"({"custom":null,"arr":null,"height":null,"one":null})", e));
  EXPECT_EQ(e.Custom, Upper{});
  EXPECT_EQ(e.Arr, (std::array<uint8_t, 2>{}));

  Square sq;
  auto r = cdc.UnmarshalJSON(R"({"type":"test/Key","value":"AQID"})", sq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "expected concrete type test/Square but got test/Key");
}

TEST_F(AminoJson, TimesOutsideTheRangeFail) {
  Everything e;
  e.Time = gotext::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  auto r = cdc.MarshalJSON(e);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("invalid time: seconds have to be"), std::string::npos);
  Everything back;
  ASSERT_TRUE(cdc.UnmarshalJSON(R"({"time":"2020-01-02T03:04:05.5+08:00"})", back));
  EXPECT_EQ(back.Time, gotext::Time::Date(2020, 1, 1, 19, 4, 5, 500000000));
}

// A registered type that holds values of its own interface, so values can nest without end.
struct Stack : Shape {
  std::vector<std::shared_ptr<const Shape>> Items;
  int Sides() const override { return 0; }
  static constexpr auto AminoFields() {
    return Fields("test.Stack", Field(1, "items", &Stack::Items));
  }
};

TEST(AminoJsonDepth, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  Codec c;
  c.RegisterInterface<Shape>("test/Shape");
  c.RegisterConcrete<Stack>("test/Stack");
  c.Seal();
  // `levels` stacks below the top one, three JSON levels each.
  auto nested = [](int levels) {
    std::string open = R"({"type":"test/Stack","value":{"items":[)";
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += R"({"type":"test/Stack","value":{}})";
    for (int i = 0; i < levels; ++i) text += "]}}";
    return text;
  };
  std::shared_ptr<const Shape> v;
  auto ok = c.UnmarshalJSON(nested(detail::kMaxDepth - 1), v);
  ASSERT_TRUE(ok) << ok.error().Text();
  int levels = 0;
  for (auto p = v; !dynamic_cast<const Stack&>(*p).Items.empty(); ++levels) {
    p = dynamic_cast<const Stack&>(*p).Items[0];
  }
  EXPECT_EQ(levels, detail::kMaxDepth - 1);
  // Past the limit, up to what the JSON reader itself accepts (10000 levels), decoding fails cleanly.
  for (int deep : {detail::kMaxDepth, 3300}) {
    auto r = c.UnmarshalJSON(nested(deep), v);
    ASSERT_FALSE(r) << deep;
    EXPECT_NE(r.error().Text().find("exceeded max depth of 100 nested values"), std::string::npos);
  }
  EXPECT_TRUE(c.UnmarshalJSON(nested(detail::kMaxDepth - 1), v));
}

}  // namespace
}  // namespace platform::amino
