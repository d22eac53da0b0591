#include "engine/types/block_id.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/types/codec.h"
#include "platform/encoding/hex.h"

namespace engine::types {
namespace {

using libs::bytes::HexBytes;
using platform::Bytes;

std::string Hex(const Bytes& b) { return platform::encoding::HexEncodeUpper(b); }
HexBytes Filled(size_t n, uint8_t v) { return HexBytes(Bytes(n, v)); }

class BlockIDTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCodec(); }
};

TEST_F(BlockIDTest, ValidateHashSizes) {
  EXPECT_TRUE(ValidateHash({}));
  EXPECT_TRUE(ValidateHash(Filled(32, 1)));
  for (size_t n : {1, 20, 31, 33, 64}) {
    auto r = ValidateHash(Filled(n, 1));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Text(), fmt::format("expected size to be 32 bytes, got {} bytes", n));
  }
}

TEST_F(BlockIDTest, PartSetHeaderValidation) {
  EXPECT_TRUE(PartSetHeader{}.IsZero());
  EXPECT_TRUE(PartSetHeader{}.ValidateBasic());
  EXPECT_FALSE((PartSetHeader{1, {}}.IsZero()));
  EXPECT_EQ((PartSetHeader{-1, {}}).ValidateBasic().error().Text(), "negative Total");
  for (size_t n : {31, 33}) {
    auto r = PartSetHeader{1, Filled(n, 2)}.ValidateBasic();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              fmt::format("Wrong Hash: expected size to be 32 bytes, got {} bytes", n));
    EXPECT_EQ(r.error().Message(), "Wrong Hash");
    ASSERT_NE(r.error().Cause(), nullptr);
  }
}

TEST_F(BlockIDTest, BlockIDValidation) {
  BlockID id{{}, {3, Filled(32, 7)}};
  EXPECT_TRUE(id.ValidateBasic());  // an empty hash is allowed
  EXPECT_FALSE(id.IsComplete());
  id.Hash = Filled(31, 1);
  EXPECT_EQ(id.ValidateBasic().error().Text(), "wrong Hash");
  id.Hash = Filled(32, 1);
  EXPECT_TRUE(id.ValidateBasic());
  EXPECT_TRUE(id.IsComplete());
  id.PartsHeader.Total = -2;
  EXPECT_EQ(id.ValidateBasic().error().Text(), "wrong PartsHeader: negative Total");
  id.PartsHeader = {1, Filled(5, 1)};
  EXPECT_EQ(id.ValidateBasic().error().Text(),
            "wrong PartsHeader: Wrong Hash: expected size to be 32 bytes, got 5 bytes");

  EXPECT_TRUE(BlockID{}.IsZero());
  EXPECT_FALSE(BlockID{}.IsComplete());
  EXPECT_FALSE((BlockID{Filled(32, 1), {0, Filled(32, 1)}}.IsComplete()));
  EXPECT_FALSE((BlockID{Filled(32, 1), {}}.IsZero()));
}

TEST_F(BlockIDTest, EqualsComparesEveryField) {
  const BlockID a{Filled(32, 1), {2, Filled(32, 3)}};
  EXPECT_TRUE(a.Equals(a));
  EXPECT_FALSE(a.Equals(BlockID{Filled(32, 9), {2, Filled(32, 3)}}));
  EXPECT_FALSE(a.Equals(BlockID{Filled(32, 1), {5, Filled(32, 3)}}));
  EXPECT_FALSE(a.Equals(BlockID{Filled(32, 1), {2, Filled(32, 4)}}));
}

TEST_F(BlockIDTest, TextForms) {
  EXPECT_EQ(PartSetHeader{}.String(), "0:000000000000");
  EXPECT_EQ((PartSetHeader{4, HexBytes(Bytes{0xAB, 0xCD})}).String(), "4:ABCD00000000");
  const BlockID id{Filled(32, 0xEE), {1, Filled(32, 0x0A)}};
  EXPECT_EQ(id.String(), std::string(64, 'E') + ":1:0A0A0A0A0A0A");
  EXPECT_EQ(BlockID{}.String(), ":0:000000000000");
}

TEST_F(BlockIDTest, BinaryFormAndKey) {
  const BlockID id{Filled(32, 0x11), {2, Filled(32, 0x22)}};
  const Bytes bz = Cdc().MustMarshalBinaryBare(id);
  EXPECT_EQ(Hex(bz), "0A20" + std::string(64, '1') + "1224080212" + "20" + std::string(64, '2'));
  BlockID back;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(bz, back));
  EXPECT_TRUE(back.Equals(id));

  // The key is the raw hash, then the bare part-set header.
  const std::string key = id.Key();
  EXPECT_EQ(key.substr(0, 32), std::string(32, '\x11'));
  EXPECT_EQ(Hex(Bytes(key.begin() + 32, key.end())), "080212" "20" + std::string(64, '2'));
  EXPECT_EQ(BlockID{}.Key(), "");  // the zero id: no hash, empty header encoding
  EXPECT_NE(id.Key(), (BlockID{Filled(32, 0x11), {3, Filled(32, 0x22)}}).Key());
}

// Zero members are left out: the zero id encodes to nothing, an id without parts to its hash
// alone, parts without a hash to their total alone.
TEST_F(BlockIDTest, ZeroMembersAreLeftOut) {
  auto rep = [](std::string_view two, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += two;
    return s;
  };
  struct Case {
    BlockID id;
    std::string hex;
  };
  const Case cases[] = {
      {BlockID{}, ""},
      {BlockID{Filled(32, 0x01), {0, {}}}, "0A20" + rep("01", 32)},
      {BlockID{Filled(32, 0x03), {7, Filled(32, 0xFC)}},
       "0A20" + rep("03", 32) + "1224" "0807" "1220" + rep("FC", 32)},
      {BlockID{{}, {7, {}}}, "12020807"},
  };
  for (const auto& c : cases) {
    const Bytes bz = Cdc().MustMarshalBinaryBare(c.id);
    EXPECT_EQ(Hex(bz), c.hex) << c.id.String();
    BlockID back;
    ASSERT_TRUE(Cdc().UnmarshalBinaryBare(bz, back));
    EXPECT_TRUE(back.Equals(c.id)) << c.id.String();
  }
}

TEST_F(BlockIDTest, JsonForm) {
  EXPECT_EQ(*Cdc().MarshalJSON(BlockID{}), R"({"hash":"","parts":{"total":"0","hash":""}})");
  const BlockID id{HexBytes(Bytes{0xAB}), {2, HexBytes(Bytes{0x0C})}};
  const std::string text = R"({"hash":"AB","parts":{"total":"2","hash":"0C"}})";
  EXPECT_EQ(*Cdc().MarshalJSON(id), text);
  BlockID back;
  ASSERT_TRUE(Cdc().UnmarshalJSON(R"({"hash":"ab","parts":{"total":"2","hash":"0c"}})", back));
  EXPECT_TRUE(back.Equals(id));
  EXPECT_FALSE(Cdc().UnmarshalJSON(R"({"hash":"zz"})", back));
}

TEST_F(BlockIDTest, CdcEncodeEmptyAndZeroValues) {
  EXPECT_TRUE(cdcEncode(std::string()).empty());
  EXPECT_TRUE(cdcEncode(Bytes()).empty());
  EXPECT_TRUE(cdcEncode(HexBytes()).empty());
  EXPECT_TRUE(cdcEncode(std::vector<BlockID>()).empty());
  EXPECT_TRUE(cdcEncode(std::optional<int64_t>()).empty());
  EXPECT_TRUE(cdcEncode(std::shared_ptr<const BlockID>()).empty());
  EXPECT_EQ(Hex(cdcEncode(int64_t{0})), "00");
  EXPECT_EQ(Hex(cdcEncode(int64_t{-1})), "FFFFFFFFFFFFFFFFFF01");
  EXPECT_EQ(Hex(cdcEncode(std::optional<int64_t>(0))), "00");
  EXPECT_TRUE(cdcEncode(BlockID{}).empty());
  const BlockID id{{}, {1, {}}};
  EXPECT_EQ(Hex(cdcEncode(std::make_shared<const BlockID>(id))), "12020801");
  // Texts and byte strings keep their length prefix.
  EXPECT_EQ(Hex(cdcEncode(std::string("ab"))), "026162");
  EXPECT_EQ(Hex(cdcEncode(HexBytes(Bytes{1, 2, 3}))), "03010203");
}

}  // namespace
}  // namespace engine::types
