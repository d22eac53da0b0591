#include "ipfs/cmds/encoding.h"

#include <gtest/gtest.h>

#include "ipfs/cmds/response.h"
#include "platform/http/test_util.h"

namespace ipfs::cmds {
namespace {

namespace json = platform::json;

struct Link {
  std::string Name;
  uint64_t Size = 0;
  std::vector<std::string> Tags;
  static constexpr auto JsonFields() {
    return json::Fields("coreapi.Link", json::Field("Name", &Link::Name),
                        json::Field("Size", &Link::Size), json::Field("Tags", &Link::Tags));
  }
  std::string String() const { return Name + " (" + std::to_string(Size) + ")"; }
};

struct Plain {
  int64_t N = 0;
  static constexpr auto JsonFields() { return json::Fields("x.Plain", json::Field("N", &Plain::N)); }
};

std::string EncodeAll(const EncodingType& enc, const std::vector<Value>& values,
                      const Command* cmd = nullptr) {
  Request req;
  req.Command = cmd;
  req.Options[std::string(EncLong)] = Value(enc);
  StringWriter w;
  auto e = GetEncoder(req, w, "json");
  EXPECT_TRUE(e) << e.error().Text();
  for (const auto& v : values) EXPECT_TRUE(e->encoder->Encode(v));
  return w.str();
}

TEST(Encoders, DefaultFormsFromOneDeclaration) {
  Link link{"a<b>&c", 12, {"x", "y"}};
  struct Case {
    EncodingType enc;
    std::vector<Value> values;
    std::string out;
  } cases[] = {
      {"json", {std::string("hello"), std::string("again")}, "\"hello\"\n\"again\"\n"},
      {"json", {link}, R"({"Name":"a\u003cb\u003e\u0026c","Size":12,"Tags":["x","y"]})" "\n"},
      {"json", {cmds::Error{"bad <x>", ErrorType::ErrClient}},
       R"({"Message":"bad \u003cx\u003e","Code":1,"Type":"error"})" "\n"},
      {"json", {std::map<std::string, int>{{"b", 2}, {"a", 1}}}, "{\"a\":1,\"b\":2}\n"},
      {"xml", {link, Plain{3}},
       "<Link><Name>a&lt;b&gt;&amp;c</Name><Size>12</Size><Tags>x</Tags><Tags>y</Tags></Link>"
       "<Plain><N>3</N></Plain>"},
      {"xml", {std::string("hi")}, "<string>hi</string>"},
      // Characters XML cannot hold and bytes that are not UTF-8 become U+FFFD.
      {"xml", {std::string("a\x01" "b\xff" "\t\xc3\xa9")},
       "<string>a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "&#x9;\xc3\xa9</string>"},
      {"xml", {cmds::Error{"m", ErrorType::ErrImplementation}},
       "<Error><Message>m</Message><Code>2</Code><Type>error</Type></Error>"},
      {"text", {std::string("one"), std::string("two")}, "onetwo"},
      {"textnl", {std::string("one"), link}, "one\na<b>&c (12)\n"},
      {"textnl", {Plain{5}}, "{\"N\":5}\n"},
      {"text", {cmds::Error{"failed", ErrorType::ErrNormal}}, "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeAll(c.enc, c.values), c.out) << c.enc;
}

TEST(Encoders, CommandEncoderWinsAndUnknownNamesFail) {
  Command cmd;
  cmd.Encoders[std::string(Text)] = MakeTypedEncoder<Link>(
      [](const Request&, Writer& w, const Link& l) { return w.Write("link " + l.Name); });
  EXPECT_EQ(EncodeAll("text", {Link{"n", 1, {}}}, &cmd), "link n");
  EXPECT_EQ(EncodeAll("text", {std::make_shared<Link>(Link{"p", 1, {}})}, &cmd), "link p");
  EXPECT_EQ(EncodeAll("textnl", {std::string("s")}, &cmd), "s\n");
  // Declared for a reference: the plain record is accepted too, as a reference to a copy.
  Command by_ref;
  by_ref.Encoders[std::string(Text)] = MakeTypedEncoder<std::shared_ptr<Link>>(
      [](const Request&, Writer& w, const std::shared_ptr<Link>& l) {
        return w.Write("ref " + l->Name);
      });
  EXPECT_EQ(EncodeAll("text", {Link{"plain", 1, {}}, std::make_shared<Link>(Link{"ptr", 1, {}})},
                      &by_ref),
            "ref plainref ptr");

  Request req;
  req.Command = &cmd;
  StringWriter w;
  auto enc = GetEncoder(req, w, "text");
  ASSERT_TRUE(enc);
  auto wrong = enc->encoder->Encode(Plain{1});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "unexpected type x.Plain, expected coreapi.Link");
  EXPECT_EQ(w.str(), "");

  req.Options[std::string(EncLong)] = Value(std::string("yaml"));
  auto none = GetEncoder(req, w, "text");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "invalid encoding: yaml");
  EXPECT_EQ(ClassOf(none.error()), ErrorType::ErrClient);
}

TEST(Decoders, JsonStreamRoundTrip) {
  std::string stream = EncodeAll("json", {Link{"a", 1, {"t"}}, Link{"b\n}\"", 2, {}}}) +
                       "  " + R"({"Message":"mid","Code":0,"Type":"error"})";
  platform::http::StringBodyReader r(stream);
  auto dec = Decoders().at("json")(r);
  auto type = ValueType::Of<Link>();
  auto a = dec->Decode(type);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->As<Link>()->Tags, std::vector<std::string>{"t"});
  auto b = dec->Decode(type);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->As<Link>()->Name, "b\n}\"");
  auto e = dec->Decode(ValueType::Of<cmds::Error>());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->As<cmds::Error>()->Message, "mid");
  EXPECT_TRUE(IsEOF(dec->Decode(type).error()));

  struct Case {
    std::string input;
  } bad[] = {{"{\"Name\":"}, {"[1,2"}, {"\"open"}, {"{]"}};
  for (const auto& c : bad) {
    platform::http::StringBodyReader br(c.input);
    auto d = Decoders().at("json")(br);
    auto got = d->Decode(ValueType{});
    EXPECT_FALSE(got) << c.input;
    EXPECT_FALSE(IsEOF(got.error())) << c.input;
  }
}

TEST(Decoders, XmlStreamRoundTrip) {
  std::string stream = EncodeAll("xml", {Link{"a<&>", 7, {"t1", "t2"}}, Link{"12", 3, {}}}) +
                       "<?xml version=\"1.0\"?><!-- c --><Error><Message>m</Message>"
                       "<Code>1</Code><Type>error</Type></Error>";
  platform::http::testing::TrickleReader r(stream, 5);
  auto dec = Decoders().at("xml")(r);
  auto a = dec->Decode(ValueType::Of<Link>());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->As<Link>()->Name, "a<&>");
  EXPECT_EQ(a->As<Link>()->Size, 7u);
  EXPECT_EQ(a->As<Link>()->Tags, (std::vector<std::string>{"t1", "t2"}));
  auto b = dec->Decode(ValueType::Of<Link>());  // "12" stays a text for a text field
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->As<Link>()->Name, "12");
  auto e = dec->Decode(ValueType::Of<cmds::Error>());
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e->As<cmds::Error>(), (cmds::Error{"m", ErrorType::ErrClient}));
  EXPECT_TRUE(IsEOF(dec->Decode(ValueType{}).error()));

  for (const char* bad : {"<a><b></a>", "<a>&bogus;</a>", "<a", "<a>text", "<>", "<a>&#xD800;</a>",
                          "<a>&#99999999999;</a>"}) {
    platform::http::StringBodyReader br(bad);
    auto d = Decoders().at("xml")(br);
    auto got = d->Decode(ValueType{});
    EXPECT_FALSE(got) << bad;
    if (!got) {
      EXPECT_FALSE(IsEOF(got.error())) << bad;
    }
  }
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  platform::http::StringBodyReader dr(deep);
  EXPECT_FALSE(Decoders().at("xml")(dr)->Decode(ValueType{}));
}

struct Listing {
  std::vector<std::string> Names;
  static constexpr auto JsonFields() {
    return json::Fields("x.Listing", json::Field("Names", &Listing::Names));
  }
};

struct Folder {
  std::string Path;
  Listing Inner;
  static constexpr auto JsonFields() {
    return json::Fields("x.Folder", json::Field("Path", &Folder::Path),
                        json::Field("Inner", &Folder::Inner));
  }
};

// XML does not tell a list of one from a single value, and leaves out empty lists: the reader
// follows the declared type, so a list of one stays a list and records left empty, at the top
// and nested, come back as empty records.
TEST(Decoders, XmlListsOfOneAndEmptyRecordsRoundTrip) {
  std::string stream = EncodeAll("xml", {Listing{}, Folder{"p", {}}, Listing{{"a"}}});
  platform::http::StringBodyReader r(stream);
  auto dec = Decoders().at("xml")(r);
  auto a = dec->Decode(ValueType::Of<Listing>());
  ASSERT_TRUE(a) << stream << ": " << a.error().Text();
  EXPECT_TRUE(a->As<Listing>()->Names.empty());
  auto b = dec->Decode(ValueType::Of<Folder>());
  ASSERT_TRUE(b) << stream << ": " << b.error().Text();
  EXPECT_EQ(b->As<Folder>()->Path, "p");
  EXPECT_TRUE(b->As<Folder>()->Inner.Names.empty());
  auto c = dec->Decode(ValueType::Of<Listing>());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->As<Listing>()->Names, std::vector<std::string>{"a"});
}

TEST(ErrorRecord, JsonForm) {
  cmds::Error e;
  ASSERT_TRUE(e.UnmarshalJSON(R"({"message":"lower","CODE":4,"type":"error"})"));
  EXPECT_EQ(e, (cmds::Error{"lower", ErrorType::ErrForbidden}));
  for (const char* bad : {R"({"Message":"x","Code":1,"Type":"nope"})", R"({"Message":"x"})", "[1]"}) {
    cmds::Error f;
    auto r = f.UnmarshalJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "not of type error") << bad;
  }
  cmds::Error g;
  EXPECT_FALSE(g.UnmarshalJSON("{broken"));
  EXPECT_EQ(ErrorTypeText(ErrorType::ErrRateLimited), "rate limited");
  EXPECT_EQ(ErrorTypeText(static_cast<ErrorType>(9)), "unknown error code");
  // The class survives wrapping.
  auto wrapped = platform::Error::Wrap(ClientError("inner"), "outer");
  EXPECT_EQ(ClassOf(wrapped), ErrorType::ErrClient);
  EXPECT_EQ(cmds::Error::From(wrapped).Message, "outer: inner");
}

}  // namespace
}  // namespace ipfs::cmds
