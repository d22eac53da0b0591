// Nullable references to records (Go pointers to structs) as record fields and list elements.
#include <gtest/gtest.h>

#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace platform::amino {
namespace {

std::string Hex(const Bytes& b) { return encoding::HexEncodeUpper(b); }
using platform::testing::Unhex;

struct Leaf {
  int64_t N = 0;
  std::string S;
  static constexpr auto AminoFields() {
    return Fields("test.Leaf", Field(1, "n", &Leaf::N), Field(2, "s", &Leaf::S));
  }
};

struct Holder {
  std::shared_ptr<const Leaf> A;
  std::shared_ptr<Leaf> B;  // a mutable reference travels the same way
  std::vector<std::shared_ptr<const Leaf>> List;
  int64_t Tail = 0;
  static constexpr auto AminoFields() {
    return Fields("test.Holder", Field(1, "a", &Holder::A), Field(2, "b", &Holder::B),
                  Field(3, "list", &Holder::List), Field(4, "tail", &Holder::Tail));
  }
};

std::shared_ptr<const Leaf> MakeLeaf(int64_t n, std::string s) {
  auto l = std::make_shared<Leaf>();
  l->N = n;
  l->S = std::move(s);
  return l;
}

TEST(AminoNullable, BinaryFormsAndRoundTrip) {
  Codec cdc;
  cdc.Seal();
  struct Case {
    const char* name;
    Holder h;
    const char* hex;
  };
  Holder both;
  both.A = MakeLeaf(1, "x");
  both.B = std::make_shared<Leaf>(Leaf{2, ""});
  both.List = {MakeLeaf(3, ""), MakeLeaf(4, "")};
  both.Tail = 5;
  Holder nils;
  nils.Tail = 7;
  const Case cases[] = {
      {"null references are left out", nils, "2007"},
      {"present references are their records",
       both,
       "0A050801120178"  // a = {1, "x"}
       "12020802"        // b = {2}
       "1A020803"        // list[0]
       "1A020804"        // list[1]
       "2005"},
  };
  for (const auto& c : cases) {
    auto bz = cdc.MarshalBinaryBare(c.h);
    ASSERT_TRUE(bz) << c.name;
    EXPECT_EQ(Hex(*bz), c.hex) << c.name;
    Holder back;
    ASSERT_TRUE(cdc.UnmarshalBinaryBare(*bz, back)) << c.name;
    EXPECT_EQ(back.A != nullptr, c.h.A != nullptr) << c.name;
    EXPECT_EQ(back.B != nullptr, c.h.B != nullptr) << c.name;
    if (c.h.A) {
      EXPECT_EQ(back.A->N, c.h.A->N);
      EXPECT_EQ(back.A->S, c.h.A->S);
    }
    if (c.h.B) {
      EXPECT_EQ(back.B->N, c.h.B->N);
    }
    ASSERT_EQ(back.List.size(), c.h.List.size()) << c.name;
    for (size_t i = 0; i < back.List.size(); ++i) EXPECT_EQ(back.List[i]->N, c.h.List[i]->N);
    EXPECT_EQ(back.Tail, c.h.Tail);
  }
}

TEST(AminoNullable, DecodingReplacesAndReportsErrors) {
  Codec cdc;
  cdc.Seal();
  Holder h;
  h.A = MakeLeaf(9, "old");
  // Decoding into a holder that already points somewhere gives a fresh value; an empty input
  // leaves the reference null.
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(Unhex(""), h));
  EXPECT_EQ(h.A, nullptr);
  // A truncated nested record and a wrong wire type are refused.
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("0A0508011201"), h));
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("0805"), h));
}

TEST(AminoNullable, JsonNullAndValue) {
  Codec cdc;
  cdc.Seal();
  Holder nils;
  EXPECT_EQ(*cdc.MarshalJSON(nils), R"({"a":null,"b":null,"list":null,"tail":"0"})");
  Holder both;
  both.A = MakeLeaf(1, "x");
  both.List = {MakeLeaf(3, ""), nullptr};
  const std::string text = *cdc.MarshalJSON(both);
  EXPECT_EQ(text,
            R"({"a":{"n":"1","s":"x"},"b":null,"list":[{"n":"3","s":""},null],"tail":"0"})");
  Holder back;
  back.B = std::make_shared<Leaf>();
  ASSERT_TRUE(cdc.UnmarshalJSON(text, back));
  ASSERT_NE(back.A, nullptr);
  EXPECT_EQ(back.A->S, "x");
  EXPECT_EQ(back.B, nullptr);
  ASSERT_EQ(back.List.size(), 2u);
  EXPECT_EQ(back.List[0]->N, 3);
  EXPECT_EQ(back.List[1], nullptr);
  auto bad = cdc.UnmarshalJSON(R"({"a":{"n":5}})", back);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("decoding field \"a\""), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace platform::amino
