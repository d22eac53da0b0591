#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace platform::json {
namespace {

TEST(JsonValueTest, WritesLikeGoInterfaces) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  v["a"] = nlohmann::ordered_json::array({1.5, -2, 18446744073709551615u, nullptr, "<>"});
  v["m"] = nlohmann::ordered_json::object();
  v["f"] = 1e21;
  // Maps behind an interface{} come out sorted; a hand-built ordered value may keep its order.
  EXPECT_EQ(*MarshalValue(v), R"({"a":[1.5,-2,18446744073709551615,null,"\u003c\u003e"],"f":1e+21,"m":{},"z":1})");
  EXPECT_EQ(*MarshalValue(v, {}, false),
            R"({"z":1,"a":[1.5,-2,18446744073709551615,null,"\u003c\u003e"],"m":{},"f":1e+21})");
  Options o;
  o.escape_html = false;
  o.indent = " ";
  EXPECT_EQ(*MarshalValue(nlohmann::ordered_json::array({"<", nlohmann::ordered_json::object()}), o),
            "[\n \"<\",\n {}\n]");
  EXPECT_EQ(MarshalValue(nlohmann::ordered_json(std::nan(""))).error().Text(),
            "json: unsupported value: NaN");
}

TEST(JsonValueTest, ReadsLikeGoInterfaces) {
  auto v = ParseValue(R"({"n": 12345678901234567890, "i": 1, "s": "x", "a": [true, null], "n2": 1, "n2": 2})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE((*v)["n"].is_number_float());  // Go decodes every number as float64
  EXPECT_EQ((*v)["n"].get<double>(), 12345678901234567890.0);
  EXPECT_EQ((*v)["n2"].get<double>(), 2);
  EXPECT_EQ(*MarshalValue(*v), R"({"a":[true,null],"i":1,"n":12345678901234567000,"n2":2,"s":"x"})");
  EXPECT_EQ(ParseValue("[1e400]").error().Text(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(ParseValue("[1,").error().Text(), "unexpected end of JSON input");

  struct Envelope {
    std::string type;
    nlohmann::ordered_json value;
    static constexpr auto JsonFields() {
      return Fields("main.Envelope", Field("type", &Envelope::type),
                    Field("value", &Envelope::value).OmitEmpty());
    }
  };
  auto e = Unmarshal<Envelope>(R"({"type":"t","value":{"b":[1],"a":"x"}})");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(*Marshal(*e), R"({"type":"t","value":{"a":"x","b":[1]}})");
  EXPECT_EQ(*Marshal(Envelope{"t", nullptr}), R"({"type":"t"})");
}

}  // namespace
}  // namespace platform::json
