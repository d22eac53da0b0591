#include "ipfs/cmds/option.h"

#include <gtest/gtest.h>

#include "ipfs/cmds/request.h"

namespace ipfs::cmds {
namespace {

TEST(Option, NamesAndDescriptions) {
  auto one = BoolOption({"quiet"});
  EXPECT_EQ(one.Names(), std::vector<std::string>{"quiet"});
  EXPECT_EQ(one.Description(), "");
  auto three = BoolOption({"quiet", "q", "Write less"});
  EXPECT_EQ(three.Names(), (std::vector<std::string>{"quiet", "q"}));
  EXPECT_EQ(three.Name(), "quiet");
  EXPECT_EQ(three.Type(), Kind::Bool);
  EXPECT_EQ(three.Description(), "Write less.");
  EXPECT_TRUE(three.Default().IsNull());

  EXPECT_EQ(OptionEncodingType().Description(),
            "The encoding type the output should be encoded with (json, xml, or text). "
            "Default: text.");
  EXPECT_EQ(BoolOption({"b", "Flag <<default>> and more."}).WithDefault(true).Description(),
            "Flag Default: true. and more.");
  EXPECT_EQ(IntOption({"n", "Count"}).WithDefault(7).Description(), "Count. Default: 7.");
  // WithDefault sets the default on the same option.
  auto o = StringOption({"s", "d"});
  o.WithDefault(std::string("x"));
  EXPECT_EQ(*o.Default().As<std::string>(), "x");
}

TEST(Option, ParseByKind) {
  struct Case {
    Kind kind;
    std::string text;
    std::string json;   // JSON of the parsed value, empty when the parse fails
    std::string error;  // expected error text when it fails
  } cases[] = {
      {Kind::Bool, "", "true", ""},
      {Kind::Bool, "TRUE", "true", ""},
      {Kind::Bool, "T", "true", ""},
      {Kind::Bool, "F", "false", ""},
      {Kind::Bool, "0", "false", ""},
      {Kind::Bool, "Yes", "", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {Kind::Int, "0x10", "16", ""},
      {Kind::Int, "-0b101", "-5", ""},
      {Kind::Int, "1_000", "1000", ""},
      {Kind::Int, "010", "8", ""},
      {Kind::Int, "2147483648", "", "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {Kind::Int64, "2147483648", "2147483648", ""},
      {Kind::Int, "12a", "", "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {Kind::Uint, "-1", "", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {Kind::Uint, "4294967295", "4294967295", ""},
      {Kind::Uint64, "18446744073709551615", "18446744073709551615", ""},
      {Kind::Float, "1.5e3", "1500", ""},
      {Kind::Float, "nope", "", "strconv.ParseFloat: parsing \"nope\": invalid syntax"},
      {Kind::String, "any text", "\"any text\"", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseKind(c.kind, c.text);
    if (c.json.empty()) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Text(), c.error);
    } else {
      ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
      EXPECT_EQ(KindOf(*v), c.kind);
      EXPECT_EQ(*v->JSON(), c.json);
    }
  }
  auto invalid = Option::New(Kind::Invalid, {"weird"}).Parse("x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(),
            "option \"weird\" takes invalid arguments, but was passed \"x\"");
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Options = {OptionEncodingType(), OptionTimeout()};
    auto add = std::make_shared<Command>();
    add->Options = {OptionRecursivePath(), IntOption({"count", "n", "how many"}),
                    BoolOption({"flag", "f", "a flag"}).WithDefault(true)};
    root.Subcommands["add"] = add;
  }
  Command root;
};

TEST_F(RequestTest, ConvertsOptionTexts) {
  auto r = NewRequest({}, {"add"}, {{"n", Value("0x20")}, {"r", Value("")}, {"other", Value("x")}},
                      {"a"}, nullptr, &root);
  ASSERT_TRUE(r.request);
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(*r.request->Options["n"].As<int>(), 32);
  EXPECT_EQ(*r.request->Options["r"].As<bool>(), true);
  EXPECT_EQ(*r.request->Options["other"].As<std::string>(), "x");
  EXPECT_EQ(r.request->Command, root.Subcommands["add"].get());

  struct Case {
    OptMap options;
    std::string error;
  } cases[] = {
      {{{"count", Value("ten")}},
       "Could not convert value \"ten\" to type \"int\" (for option \"-count\")"},
      {{{"count", Value("")}}, "Could not convert empty value to type \"int\" (for option \"-count\")"},
      {{{"count", Value(1.5)}}, "Option \"count\" should be type \"int\", but got type \"float64\""},
      {{{"enc", Value("json")}, {"encoding", Value("xml")}},
       "Duplicate command options were provided (\"enc\" and \"encoding\")"},
  };
  for (const auto& c : cases) {
    auto bad = NewRequest({}, {"add"}, c.options, {}, nullptr, &root);
    ASSERT_TRUE(bad.request);  // the request comes back with the error
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->Text(), c.error);
  }
  auto missing = NewRequest({}, {"rm"}, {}, {}, nullptr, &root);
  EXPECT_FALSE(missing.request);
  EXPECT_EQ(missing.error->Text(), "undefined command: \"rm\"");
}

TEST_F(RequestTest, SetOptionFillDefaultsAndEncoding) {
  auto req = NewRequest({}, {"add"}, {{"enc", Value("xml")}}, {}, nullptr, &root).request;
  req->SetOption("n", 5);
  req->SetOption("unknown", std::string("u"));
  EXPECT_TRUE(req->Options.count("count"));
  EXPECT_TRUE(req->Options.count("unknown"));
  ASSERT_TRUE(req->FillDefaults());
  EXPECT_FALSE(req->Options.count("encoding"));  // "enc" is set already
  EXPECT_EQ(*req->Options["flag"].As<bool>(), true);
  // Only the canonical entry names the encoding; SetOption stores under it.
  EXPECT_EQ(GetEncoding(*req, "textnl"), "textnl");
  req->SetOption("enc", std::string("xml"));
  EXPECT_EQ(GetEncoding(*req, "textnl"), "xml");

  auto plain = NewRequest({}, {"add"}, {}, {}, nullptr, &root).request;
  EXPECT_EQ(GetEncoding(*plain, ""), "json");
  EXPECT_EQ(GetEncoding(*plain, "textnl"), "textnl");
  ASSERT_TRUE(plain->FillDefaults());
  EXPECT_EQ(GetEncoding(*plain, "json"), "text");
}

}  // namespace
}  // namespace ipfs::cmds
