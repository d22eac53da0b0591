#include <gtest/gtest.h>

#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace platform::amino {
namespace {

std::string Hex(const Bytes& b) { return encoding::HexEncodeUpper(b); }
using platform::testing::Unhex;

struct Inner {
  int64_t A = 0;
  std::string S;
  static constexpr auto AminoFields() {
    return Fields("test.Inner", Field(1, "a", &Inner::A), Field(2, "s", &Inner::S));
  }
  bool operator==(const Inner&) const = default;
};

struct Animal : Registered {
  virtual std::string Sound() const = 0;
};

struct Dog : Animal {
  std::string Name;
  std::string Sound() const override { return "woof"; }
  static constexpr auto AminoFields() { return Fields("test.Dog", Field(1, "name", &Dog::Name)); }
};

// A registered type that is not a record: it travels as its 4-byte array.
struct Tag : Animal {
  std::array<uint8_t, 4> Id{};
  std::string Sound() const override { return "beep"; }
  std::array<uint8_t, 4> MarshalAmino() const { return Id; }
  Result<void> UnmarshalAmino(std::array<uint8_t, 4> id) {
    Id = id;
    return {};
  }
};

enum class Kind : uint8_t { kNone = 0, kPrevote = 1, kPrecommit = 2 };

struct Outer {
  Kind Type = Kind::kNone;
  int64_t Height = 0;
  int32_t Round = 0;
  std::vector<Inner> List;
  Inner One;
  std::vector<Bytes> Blobs;
  std::vector<int64_t> Nums;
  std::optional<Inner> Opt;
  std::shared_ptr<const Animal> Pet;
  bool Flag = false;
  std::array<uint8_t, 4> Arr{};
  static constexpr auto AminoFields() {
    return Fields("test.Outer", Field(1, "type", &Outer::Type),
                  Field(2, "height", &Outer::Height).Fixed64(), Field(3, "round", &Outer::Round),
                  Field(4, "list", &Outer::List), Field(5, "one", &Outer::One),
                  Field(6, "blobs", &Outer::Blobs), Field(7, "nums", &Outer::Nums),
                  Field(8, "opt", &Outer::Opt), Field(9, "pet", &Outer::Pet),
                  Field(10, "flag", &Outer::Flag), Field(11, "arr", &Outer::Arr));
  }
};

class AminoBinary : public ::testing::Test {
 protected:
  AminoBinary() {
    cdc.RegisterInterface<Animal>("test/Animal");
    cdc.RegisterConcrete<Dog>("test/Dog");
    cdc.RegisterConcrete<Tag>("test/Tag");
    cdc.Seal();
  }
  std::string Prefix(std::string_view name) {
    auto p = NameToDisfix(name).prefix;
    return Hex(Bytes(p.begin(), p.end()));
  }
  Codec cdc;
};

TEST(AminoPrefix, FollowsFromTheRegisteredName) {
  // Expected values computed independently from SHA-256 of each name.
  const std::pair<const char*, const char*> cases[] = {
      {"zidudodaro/PubKeyEd25519", "B9DE5CAB"},
      {"zidudodaro/PubKeySr25519", "84E07B48"},
      {"zidudodaro/PubKeySecp256k1", "B409E7D2"},
      {"zidudodaro/PubKeyMultisigThreshold", "868A9C44"},
      {"zidudodaro/PrivKeyEd25519", "06CC03A5"},
      {"zidudodaro/PrivKeySr25519", "C8508C69"},
      {"zidudodaro/PrivKeySecp256k1", "4D3102F8"},
  };
  for (auto [name, prefix] : cases) {
    auto d = NameToDisfix(name);
    EXPECT_EQ(Hex(Bytes(d.prefix.begin(), d.prefix.end())), prefix) << name;
  }
  auto d = NameToDisfix("zidudodaro/PubKeyEd25519");
  EXPECT_EQ(Hex(Bytes(d.disamb.begin(), d.disamb.end())), "155ACE");
}

TEST_F(AminoBinary, ScalarsAtTopLevel) {
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(int64_t{0})), "00");
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(int64_t{-1})), "FFFFFFFFFFFFFFFFFF01");
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(uint64_t{300})), "AC02");
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(std::string("hi"))), "026869");
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(Inner{})), "");
  EXPECT_EQ(Hex(*cdc.MarshalBinaryLengthPrefixed(Inner{1, "x"})), "050801120178");
  int32_t r = 0;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(Unhex("FFFFFFFFFFFFFFFFFF01"), r));
  EXPECT_EQ(r, -1);
}

TEST_F(AminoBinary, RecordFieldsInOrderWithZeroValuesLeftOut) {
  Outer o;
  o.Type = Kind::kPrecommit;
  o.Height = 1;
  o.Round = -1;
  o.List = {Inner{1, ""}, Inner{}};
  o.One = Inner{};  // empty record: left out
  o.Blobs = {Bytes{0xAB}, Bytes{}};
  o.Nums = {1, 2, 300};
  o.Opt = Inner{0, "y"};
  auto dog = std::make_shared<Dog>();
  dog->Name = "rex";
  o.Pet = dog;
  o.Flag = true;
  o.Arr = {1, 2, 3, 4};
  const std::string want = "0802"                    // type
                           "110100000000000000"      // height, 8 bytes
                           "18FFFFFFFFFFFFFFFFFF01"  // round -1: ten-byte varint
                           "2202080122" "00"         // two list entries, the second empty
                           "3201AB3200"              // two blobs, the second empty
                           "3A040102AC02"            // packed numbers
                           "4203120179"              // optional record
                           "4A09" + Prefix("test/Dog") + "0A03726578"  // interface value
                           "5001"                    // flag
                           "5A0401020304";           // byte array
  auto bz = cdc.MarshalBinaryBare(o);
  ASSERT_TRUE(bz);
  EXPECT_EQ(Hex(*bz), want);

  Outer back;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*bz, back)) << cdc.UnmarshalBinaryBare(*bz, back).error().Text();
  EXPECT_EQ(back.Type, Kind::kPrecommit);
  EXPECT_EQ(back.Height, 1);
  EXPECT_EQ(back.Round, -1);
  EXPECT_EQ(back.List, o.List);
  EXPECT_EQ(back.Blobs, o.Blobs);
  EXPECT_EQ(back.Nums, o.Nums);
  EXPECT_EQ(back.Opt, o.Opt);
  ASSERT_NE(back.Pet, nullptr);
  EXPECT_EQ(back.Pet->Sound(), "woof");
  EXPECT_EQ(dynamic_cast<const Dog&>(*back.Pet).Name, "rex");
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.Arr, o.Arr);
  // Re-encoding the decoded value gives the same bytes.
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(back)), want);
}

TEST_F(AminoBinary, ZeroFixedWidthFieldsAreLeftOut) {
  Outer o;
  o.Type = Kind::kPrevote;
  // Height and round (zero) are left out; a fixed-size array is always written.
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(o)), "08015A0400000000");
}

TEST_F(AminoBinary, RegisteredConcreteValuesCarryTheirPrefix) {
  Tag t;
  t.Id = {9, 8, 7, 6};
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(t)), Prefix("test/Tag") + "0409080706");
  std::shared_ptr<const Animal> a = std::make_shared<Tag>(t);
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(a)), Prefix("test/Tag") + "0409080706");

  std::shared_ptr<const Animal> back;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*cdc.MarshalBinaryBare(a), back));
  EXPECT_EQ(back->Sound(), "beep");
  Tag tb;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*cdc.MarshalBinaryBare(t), tb));
  EXPECT_EQ(tb.Id, t.Id);
  // The disambiguated form (00, 3 disambiguation bytes, prefix) decodes as well.
  auto df = NameToDisfix("test/Tag");
  Bytes dis{0};
  Append(dis, df.disamb);
  Append(dis, df.prefix);
  Append(dis, Unhex("0409080706"));
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(dis, back));
  EXPECT_EQ(back->Sound(), "beep");
}

TEST_F(AminoBinary, LongBodiesGetMultiByteLengths) {
  Inner in{0, std::string(200, 'z')};
  auto bz = *cdc.MarshalBinaryLengthPrefixed(in);
  ASSERT_EQ(bz.size(), 2u + 1 + 2 + 200);
  EXPECT_EQ(bz[0], 0xCB);  // 203 = 0xCB 0x01
  EXPECT_EQ(bz[1], 0x01);
  Inner back;
  ASSERT_TRUE(cdc.UnmarshalBinaryLengthPrefixed(bz, back));
  EXPECT_EQ(back, in);
}

TEST_F(AminoBinary, BadInputIsRefused) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"truncated varint", "08FF"},
      {"length past the end", "1205AB"},
      {"wrong wire type", "0A0101"},
      {"fields out of order", "1201780801"},
      {"field twice", "08010802"},
      {"invalid wire type", "0B"},
      {"field number 0", "0001"},
  };
  for (const Case& c : cases) {
    Inner v;
    EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex(c.hex), v)) << c.name;
  }
  int32_t small = 0;
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("80808080 08"), small));  // 2^31: one past int32
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("8080808010"), small));
  uint8_t u8 = 0;
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("8002"), u8));
  bool b = false;
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("02"), b));
  int64_t i = 0;
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("0100"), i));  // trailing bytes
  Outer o;
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("5A03010203"), o));  // array of 3 for 4
  std::shared_ptr<const Animal> a;
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("0102030400"), a));  // unknown prefix
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("0102"), a));        // too short
  Tag t;
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("0102030404090807"), t));  // wrong prefix
  Inner in;
  EXPECT_FALSE(cdc.UnmarshalBinaryLengthPrefixed(Unhex("0308011200"), in));  // length mismatch
  EXPECT_FALSE(cdc.UnmarshalBinaryLengthPrefixed(Bytes{}, in));
}

// A record whose text has a value of its own before decoding.
struct Labelled {
  std::string Label = "unnamed";
  Bytes Data;
  std::vector<Inner> Items;
  Inner One;
  static constexpr auto AminoFields() {
    return Fields("test.Labelled", Field(1, "label", &Labelled::Label),
                  Field(2, "data", &Labelled::Data), Field(3, "items", &Labelled::Items),
                  Field(4, "one", &Labelled::One));
  }
  bool operator==(const Labelled&) const = default;
};

// Decoding into a record that held another value gives what decoding into a fresh one gives:
// fields left out take their zero values, lists hold only the new elements.
TEST_F(AminoBinary, DecodingIntoAUsedRecordEqualsAFreshDecode) {
  const Labelled full{"full", Bytes{1, 2, 3}, {Inner{1, "a"}, Inner{2, "b"}}, Inner{3, "c"}};
  const Labelled inputs[] = {
      Labelled{},
      Labelled{"", {}, {}, {}},
      Labelled{"x", {}, {Inner{}}, {}},
      Labelled{"unnamed", Bytes{9}, {}, Inner{0, "s"}},
      full,
  };
  for (const Labelled& in : inputs) {
    const Bytes bz = cdc.MustMarshalBinaryBare(in);
    Labelled fresh;
    ASSERT_TRUE(cdc.UnmarshalBinaryBare(bz, fresh)) << Hex(bz);
    Labelled used = full;
    ASSERT_TRUE(cdc.UnmarshalBinaryBare(bz, used)) << Hex(bz);
    EXPECT_EQ(used, fresh) << Hex(bz);
  }
  // An empty label is left out, so it reads back as the zero value, not as the initial value
  // the declaration gives it for construction in code.
  Labelled back = full;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(Bytes{}, back));
  EXPECT_EQ(back, (Labelled{"", {}, {}, {}}));
}

// A record whose members start from values other than zero, also inside a nested record.
struct Primed {
  int64_t Round = -1;
  Kind Type = Kind::kPrecommit;
  std::string Label = "unnamed";
  bool On = true;
  static constexpr auto AminoFields() {
    return Fields("test.Primed", Field(1, "round", &Primed::Round), Field(2, "type", &Primed::Type),
                  Field(3, "label", &Primed::Label), Field(4, "on", &Primed::On));
  }
  bool operator==(const Primed&) const = default;
};
struct PrimedHolder {
  Primed Inner;
  std::shared_ptr<Primed> Ptr;
  static constexpr auto AminoFields() {
    return Fields("test.PrimedHolder", Field(1, "inner", &PrimedHolder::Inner),
                  Field(2, "ptr", &PrimedHolder::Ptr));
  }
};

// A field explicitly 0 is left out by the encoder, so the decoder must read an absent field as
// zero: each zero value, alone or with the others, survives encode, decode, encode, in both
// forms, at the top and nested (by value and behind a pointer).
TEST_F(AminoBinary, AbsentFieldsDecodeAsZeroNotAsInitialValues) {
  const Primed zero{0, Kind::kNone, "", false};
  const Primed cases[] = {
      zero,
      Primed{0, Kind::kPrecommit, "x", true},
      Primed{-1, Kind::kNone, "x", true},
      Primed{-1, Kind::kPrecommit, "", true},
      Primed{-1, Kind::kPrecommit, "x", false},
      Primed{},
  };
  for (const Primed& in : cases) {
    const Bytes bz = cdc.MustMarshalBinaryBare(in);
    Primed back;
    ASSERT_TRUE(cdc.UnmarshalBinaryBare(bz, back)) << Hex(bz);
    EXPECT_EQ(back, in) << Hex(bz);
    EXPECT_EQ(cdc.MustMarshalBinaryBare(back), bz);

    PrimedHolder h{in, std::make_shared<Primed>(in)};
    const Bytes hb = cdc.MustMarshalBinaryBare(h);
    PrimedHolder hback;
    ASSERT_TRUE(cdc.UnmarshalBinaryBare(hb, hback)) << Hex(hb);
    EXPECT_EQ(hback.Inner, in) << Hex(hb);
    if (hback.Ptr) { EXPECT_EQ(*hback.Ptr, in) << Hex(hb); }  // an all-zero record is left out
    EXPECT_EQ(cdc.MustMarshalBinaryBare(hback), hb);
  }
  // Nothing at all: every field zero, the nested record too; a JSON object without the keys
  // likewise.
  PrimedHolder empty;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(Bytes{}, empty));
  EXPECT_EQ(empty.Inner, zero);
  EXPECT_EQ(empty.Ptr, nullptr);
  PrimedHolder fromJson;
  ASSERT_TRUE(cdc.UnmarshalJSON(R"({"ptr":{}})", fromJson));
  EXPECT_EQ(fromJson.Inner, zero);
  ASSERT_NE(fromJson.Ptr, nullptr);
  EXPECT_EQ(*fromJson.Ptr, zero);
}

// Keys and varints of every length, through the one-byte fast path and the general one alike.
TEST(AminoWire, ReaderKeysAndVarints) {
  struct Case {
    const char* hex;
    bool key;             // read a key rather than a varint
    uint64_t value;       // a varint, or a key's number * 8 + wire type
    size_t consumed;      // bytes read when it succeeds
    const char* error;    // the refusal, or null
  };
  const Case cases[] = {
      {"00", false, 0, 1, nullptr},
      {"7F", false, 127, 1, nullptr},
      {"8001", false, 128, 2, nullptr},
      {"8000", false, 0, 2, nullptr},
      {"FFFFFFFFFFFFFFFFFF01", false, UINT64_MAX, 10, nullptr},
      {"", false, 0, 0, "EOF decoding uvarint"},
      {"80", false, 0, 0, "EOF decoding uvarint: unexpected EOF"},
      {"FFFFFFFFFFFFFFFFFF02", false, 0, 0,
       "EOF decoding uvarint: binary: varint overflows a 64-bit integer"},
      {"FFFFFFFFFFFFFFFFFFFF01", false, 0, 0,
       "EOF decoding uvarint: binary: varint overflows a 64-bit integer"},
      {"08", true, 8, 1, nullptr},
      {"7D", true, 0x7D, 1, nullptr},
      {"8001", true, 128, 2, nullptr},
      {"8800", true, 8, 2, nullptr},
      {"", true, 0, 0, "EOF decoding uvarint"},
      {"0B", true, 0, 0, "invalid wire type 3 for field 1"},
      {"0C", true, 0, 0, "invalid wire type 4 for field 1"},
      {"0E", true, 0, 0, "invalid wire type 6 for field 1"},
      {"7F", true, 0, 0, "invalid wire type 7 for field 15"},
      {"00", true, 0, 0, "invalid field number 0"},
      {"02", true, 0, 0, "invalid field number 0"},
      {"FFFFFFFF7F", true, 0, 0, "invalid field number 4294967295"},
      {"8080808010", true, 0, 0, "invalid field number 536870912"},
      {"F8FFFFFF0F", true, 0xFFFFFFF8, 5, nullptr},  // the largest field number
  };
  for (const Case& c : cases) {
    const Bytes in = Unhex(c.hex);
    Reader r(in);
    Result<uint64_t> got = 0;
    if (c.key) {
      auto k = r.Key();
      got = k ? Result<uint64_t>(uint64_t{k->first} << 3 | static_cast<uint64_t>(k->second))
              : std::unexpected(k.error());
    } else {
      got = r.Uvarint();
    }
    if (c.error) {
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error().Text(), c.error) << c.hex;
      continue;
    }
    ASSERT_TRUE(got) << c.hex << ": " << got.error().Text();
    EXPECT_EQ(*got, c.value) << c.hex;
    EXPECT_EQ(r.Position(), c.consumed) << c.hex;
  }
}

TEST_F(AminoBinary, UnknownFieldsAreSkipped) {
  Inner v;
  // field 1 = 5, unknown field 3 (bytes), unknown field 4 (fixed64), unknown field 6 (fixed32)
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(Unhex("08051A02ABCD2101020304050607083504030201"), v));
  EXPECT_EQ(v.A, 5);
}

// A registered type that holds values of its own interface, so values can nest without end.
struct Crate : Animal {
  std::vector<std::shared_ptr<const Animal>> Items;
  std::string Sound() const override { return "thud"; }
  static constexpr auto AminoFields() {
    return Fields("test.Crate", Field(1, "items", &Crate::Items));
  }
};

TEST(AminoDepth, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  Codec c;
  c.RegisterInterface<Animal>("test/Animal");
  c.RegisterConcrete<Crate>("test/Crate");
  c.Seal();
  const auto prefix = NameToDisfix("test/Crate").prefix;
  // A crate holding a crate holding ... `levels` crates below the top one; 6 to 9 bytes a level.
  auto nested = [&](int levels) {
    // Body lengths from the innermost crate out, then each crate's head from the outermost in.
    std::vector<uint64_t> len{prefix.size()};
    for (int i = 0; i < levels; ++i) {
      Bytes head;
      PutUvarint(head, len.back());
      len.push_back(prefix.size() + 1 + head.size() + len.back());
    }
    Bytes out;
    for (int i = levels; i > 0; --i) {
      Append(out, prefix);
      PutKey(out, 1, Typ3::kByteLength);
      PutUvarint(out, len[static_cast<size_t>(i - 1)]);
    }
    Append(out, prefix);
    return out;
  };
  std::shared_ptr<const Animal> v;
  auto ok = c.UnmarshalBinaryBare(nested(detail::kMaxDepth), v);
  ASSERT_TRUE(ok) << ok.error().Text();
  int levels = 0;
  for (auto p = v; !dynamic_cast<const Crate&>(*p).Items.empty(); ++levels) {
    p = dynamic_cast<const Crate&>(*p).Items[0];
  }
  EXPECT_EQ(levels, detail::kMaxDepth);

  // One level more is refused; so is a depth that would overflow the stack, and a decode after
  // a refusal starts counting from zero again.
  for (int deep : {detail::kMaxDepth + 1, 300000}) {
    auto r = c.UnmarshalBinaryBare(nested(deep), v);
    ASSERT_FALSE(r) << deep;
    EXPECT_EQ(r.error().Text(), "exceeded max depth of 100 nested values");
  }
  EXPECT_TRUE(c.UnmarshalBinaryBare(nested(detail::kMaxDepth), v));
}

TEST(AminoCodec, RegistrationMistakesPanic) {
  Codec c;
  c.RegisterConcrete<Dog>("test/Dog");
  EXPECT_THROW(c.RegisterConcrete<Dog>("test/Dog2"), Panic);
  EXPECT_THROW(c.RegisterConcrete<Tag>("test/Dog"), Panic);
  c.Seal();
  EXPECT_THROW(c.RegisterConcrete<Tag>("test/Tag"), Panic);
}

struct Stamped {
  int64_t Height = 0;
  gotext::Time Time;
  std::vector<gotext::Time> Times;
  static constexpr auto AminoFields() {
    return Fields("test.Stamped", Field(1, "height", &Stamped::Height),
                  Field(2, "time", &Stamped::Time), Field(3, "times", &Stamped::Times));
  }
};

TEST_F(AminoBinary, TimesAsFields) {
  const gotext::Time epoch = gotext::Time::Unix(0, 0);
  const gotext::Time t = gotext::Time::Unix(1600000000, 5, gotext::Zone::CST());
  struct Case {
    const char* name;
    gotext::Time time;
    std::string hex;
  };
  const Case cases[] = {
      {"zero time carries its seconds", gotext::Time(), "120B088092B8C398FEFFFFFF01"},
      {"epoch is an empty record, left out", epoch, ""},
      {"zone does not matter", t, "12080880A0F8FA051005"},
      {"nanoseconds only", gotext::Time::Unix(0, 999999999), "1206" "10FF93EBDC03"},
      {"before 1970", gotext::Time::Unix(-1, 0), "120B08FFFFFFFFFFFFFFFFFF01"},
  };
  for (const auto& c : cases) {
    Stamped s;
    s.Time = c.time;
    auto bz = cdc.MarshalBinaryBare(s);
    ASSERT_TRUE(bz) << c.name;
    EXPECT_EQ(Hex(*bz), c.hex) << c.name;
    Stamped back;
    ASSERT_TRUE(cdc.UnmarshalBinaryBare(*bz, back)) << c.name;
    EXPECT_EQ(back.Time, c.time) << c.name;
    EXPECT_EQ(back.Time.Location(), gotext::Zone::UTC()) << c.name;
  }

  // A list keeps every element, the epoch as an empty entry.
  Stamped s;
  s.Time = epoch;
  s.Times = {epoch, t};
  auto bz = cdc.MarshalBinaryBare(s);
  ASSERT_TRUE(bz);
  EXPECT_EQ(Hex(*bz), "1A00" "1A080880A0F8FA051005");
  Stamped back;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*bz, back));
  EXPECT_EQ(back.Times, s.Times);

  // At top level a time is its bare record.
  EXPECT_EQ(Hex(*cdc.MarshalBinaryBare(t)), "0880A0F8FA051005");
  EXPECT_EQ(Hex(*cdc.MarshalBinaryLengthPrefixed(t)), "080880A0F8FA051005");
  gotext::Time top;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(Unhex("0880A0F8FA051005"), top));
  EXPECT_EQ(top, t);
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(Bytes{}, top));
  EXPECT_EQ(top, epoch);
}

TEST_F(AminoBinary, TimesOutsideTheRangeFail) {
  Stamped s;
  s.Time = gotext::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  auto bz = cdc.MarshalBinaryBare(s);
  ASSERT_FALSE(bz);
  EXPECT_EQ(bz.error().Text(),
            "invalid time: seconds have to be >= -62135596800 and < 253402300800, got: "
            "253402300800");
  EXPECT_THROW(cdc.MustMarshalBinaryBare(s.Time), Panic);
  Stamped back;
  // A time field given as a varint is refused, as is a nanosecond count of 1e9.
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("1001"), back));
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(Unhex("1206108094EBDC03"), back));
}

TEST(AminoWire, TimeRange) {
  Bytes out;
  ASSERT_TRUE(PutTimeBody(out, kMinTimeSeconds, 0));
  EXPECT_EQ(Hex(out), "088092B8C398FEFFFFFF01");
  out.clear();
  ASSERT_TRUE(PutTimeBody(out, 0, 0));
  EXPECT_EQ(Hex(out), "");
  auto e = PutTimeBody(out, kMaxTimeSeconds, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "invalid time: seconds have to be >= -62135596800 and < 253402300800, got: "
            "253402300800");
  // Both ends of the range and both nanosecond bounds, on the encoding side.
  const struct {
    int64_t seconds;
    int32_t nanos;
    const char* error;
  } refused[] = {
      {kMinTimeSeconds - 1, 0,
       "invalid time: seconds have to be >= -62135596800 and < 253402300800, got: "
       "-62135596801"},
      {kMaxTimeSeconds + 1, 0,
       "invalid time: seconds have to be >= -62135596800 and < 253402300800, got: "
       "253402300801"},
      {0, 1000000000,
       "invalid time: nanoseconds have to be >= 0 and <= 999999999, got: 1000000000"},
      {0, -1, "invalid time: nanoseconds have to be >= 0 and <= 999999999, got: -1"},
  };
  for (const auto& c : refused) {
    Bytes sink;
    auto r = PutTimeBody(sink, c.seconds, c.nanos);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(sink.empty()) << "a refused time wrote bytes: " << c.error;
  }
  out.clear();
  ASSERT_TRUE(PutTimeBody(out, kMaxTimeSeconds - 1, 999999999));
  auto last = ReadTimeBody(out);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, kMaxTimeSeconds - 1);
  EXPECT_EQ(last->second, 999999999);

  auto back = ReadTimeBody(Unhex("088092B8C398FEFFFFFF011001"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, kMinTimeSeconds);
  EXPECT_EQ(back->second, 1);
  auto bad = ReadTimeBody(Unhex("108094EBDC03"));  // 1e9 nanoseconds
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid time: nanoseconds have to be >= 0 and <= 999999999, got: 1000000000");
}

}  // namespace
}  // namespace platform::amino
