#include "chain/db/dht/bencode.h"

#include <gtest/gtest.h>

namespace chain::db::dht {
namespace {

TEST(BencodeTest, DecodesTheFourKinds) {
  auto s = DecodeString("4:spam", 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, "spam");
  EXPECT_EQ(s->next, 6u);
  EXPECT_EQ(DecodeString("0:", 0)->value, "");
  auto i = DecodeInt("i42e", 0);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->value, 42);
  EXPECT_EQ(i->next, 4u);
  EXPECT_EQ(DecodeInt("i-3e", 0)->value, -3);
  EXPECT_EQ(DecodeInt("i042e", 0)->value, 42);
  auto l = DecodeList("l4:spami7ee", 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->value, (List{Value("spam"), Value(7)}));
  auto d = DecodeDict("d1:a1:b1:a1:ce", 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, (Dict{{"a", Value("c")}}));  // a repeated key keeps its last value
  auto unordered = DecodeDict("d1:b1:x1:a1:ye", 0);
  ASSERT_TRUE(unordered);
  EXPECT_EQ(unordered->value.size(), 2u);
  auto top = Decode("i1ejunk");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Int() ? *top->Int() : -1, 1);
}

TEST(BencodeTest, ErrorsCarryTheirTexts) {
  struct Case {
    std::string name;
    platform::Result<int> got;
    std::string want;
  };
  auto text = [](auto r) -> platform::Result<int> {
    if (r) return 0;
    return platform::Err(r.error());
  };
  std::vector<Case> cases = {
      {"string past end", text(DecodeString("5:spam", 0)), "out of range"},
      {"not a string", text(DecodeString("spam", 0)), "invalid string bencode"},
      {"no colon", text(DecodeString("4spam", 0)), "':' not found when decode string"},
      {"string at end", text(DecodeString("4:", 2)), "invalid string bencode"},
      {"empty int", text(DecodeInt("ie", 0)), "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"int without end", text(DecodeInt("i42", 0)), "':' not found when decode int"},
      {"int too large", text(DecodeInt("i9223372036854775808e", 0)),
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"list without end", text(DecodeList("l4:spam", 0)), "'e' not found when decode list"},
      {"dict int key", text(DecodeDict("di1e1:ae", 0)), "invalid dict bencode"},
      {"dict key at end", text(DecodeDict("d1:a", 0)), "out of range"},
      {"dict without end", text(DecodeDict("d1:a1:b", 0)), "'e' not found when decode dict"},
      {"garbage", text(Decode("x")), "invalid bencode when decode item"},
      {"bad member", text(Decode("l4:spamxe")), "invalid bencode when decode item"},
      {"bad value", text(Decode("d1:ai1xe")), "invalid bencode when decode item"},
      {"empty", text(Decode("")), "invalid bencode when decode item"},
      {"string longer than input", text(DecodeString("4:ab", 0)), "out of range"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
  }
}

TEST(BencodeTest, HostileInputIsRefusedWithoutBlowingUp) {
  // Nesting far beyond the bound: refused, no deep recursion.
  std::string deep(200000, 'l');
  EXPECT_FALSE(Decode(deep + std::string(200000, 'e')));
  std::string ok(kMaxDepth, 'l');
  EXPECT_TRUE(Decode(ok + std::string(kMaxDepth, 'e')));
  EXPECT_FALSE(Decode(std::string(kMaxDepth + 1, 'l') + std::string(kMaxDepth + 1, 'e')));
  // A declared length far beyond the input allocates nothing and is an error.
  EXPECT_EQ(DecodeString("99999999999999:x", 0).error().Text(), "out of range");
  EXPECT_FALSE(DecodeString("999999999999999999999999:x", 0));
  EXPECT_FALSE(DecodeString("-1:x", 0));  // not a digit first
  // Every truncation of a valid message is an error, never a fault.
  std::string msg = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";
  ASSERT_TRUE(Decode(msg));
  for (size_t n = 0; n < msg.size(); ++n) EXPECT_FALSE(Decode(msg.substr(0, n))) << n;
}

TEST(BencodeTest, EncodesCanonically) {
  Dict d{{"y", Value("q")}, {"t", Value("aa")}, {"q", Value("ping")}, {"a", Value(Dict{})}};
  EXPECT_EQ(Encode(Value(d)), "d1:ade1:q4:ping1:t2:aa1:y1:qe");
  EXPECT_EQ(Encode(Value(0)), "i0e");
  EXPECT_EQ(Encode(Value(-12)), "i-12e");
  EXPECT_EQ(Encode(Value("")), "0:");
  EXPECT_EQ(Encode(Value(List{})), "le");
  EXPECT_EQ(Encode(Value(Dict{})), "de");
  // Keys are ordered by their raw bytes: 0x80 after 'z'.
  Dict raw{{std::string("\x80"), Value(1)}, {"z", Value(2)}};
  EXPECT_EQ(Encode(Value(raw)), "d1:zi2e1:\x80i1ee");
  // Decoding what was encoded gives the same value back, binary bytes included.
  Value v(Dict{{"b", Value(List{Value(std::string("\0\xff", 2)), Value(INT64_MIN)})}});
  auto back = Decode(Encode(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace chain::db::dht
