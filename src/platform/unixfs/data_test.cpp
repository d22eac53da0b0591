#include "platform/unixfs/data.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace platform::unixfs {
namespace {

using encoding::HexDecode;
using encoding::HexEncode;

TEST(UnixfsData, ReferenceEncodingsRoundTrip) {
  auto rec = [](DataType t) {
    Data d;
    d.Type = t;
    return d;
  };
  struct Case {
    std::string name;
    Data d;
    std::string hex;
  };
  std::vector<Case> cases;
  cases.push_back({"folder", rec(DataType::Directory), "0801"});
  {
    Data d = rec(DataType::File);
    d.Filesize = 0;
    cases.push_back({"empty file", d, "08021800"});
    d.DataField = ToBytes("abc");
    d.Filesize = 3;
    cases.push_back({"file abc", d, "0802120361626318" "03"});
  }
  {
    Data d = rec(DataType::File);
    d.Filesize = 524288;
    d.Blocksizes = {262144, 262144};
    cases.push_back({"two children", d, "0802188080202080801020808010"});
  }
  {
    Data d = rec(DataType::HAMTShard);
    d.DataField = Bytes{0x01};
    d.HashType = 34;
    d.Fanout = 256;
    cases.push_back({"shard", d, "0805120101282230" "8002"});
  }
  {
    Data d = rec(DataType::Raw);
    d.DataField = Bytes{};
    d.Filesize = 0;
    cases.push_back({"held empty data", d, "080012001800"});
  }
  {
    Data d = rec(DataType::Symlink);
    d.DataField = ToBytes("a");
    d.XXX_unrecognized = {0x38, 0x07};  // field 7 kept after field 6
    cases.push_back({"unknown field", d, "08041201613807"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(c.d.Marshal().value()), c.hex);
    EXPECT_EQ(Data::Unmarshal(HexDecode(c.hex).value()).value(), c.d);
  }
  EXPECT_EQ(HexEncode(FolderPBData()), "0801");
  // Packed block sizes are read too.
  auto packed = Data::Unmarshal(HexDecode("080222038008" "01").value()).value();
  EXPECT_EQ(packed.Blocksizes, (std::vector<uint64_t>{1024, 1}));
}

TEST(UnixfsData, RefusesRecordsWithoutTypeOrMalformed) {
  EXPECT_EQ(Data{}.Marshal().error().Text(), "proto: required field \"Type\" not set");
  EXPECT_EQ(Data::Unmarshal(HexDecode("1800").value()).error().Text(),
            "proto: required field \"Type\" not set");
  for (std::string_view hex : {"08", "0802120561", "0a00", "0802" "2205ff"}) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(Data::Unmarshal(HexDecode(hex).value()).has_value());
  }
}

TEST(UnixfsData, TypeNamesAndJSON) {
  EXPECT_EQ(DataTypeName(DataType::HAMTShard), "HAMTShard");
  EXPECT_EQ(DataTypeName(static_cast<DataType>(9)), "9");
  EXPECT_EQ(DataTypeToJSON(DataType::File), "2");
  EXPECT_EQ(DataTypeFromJSON("\"Symlink\"").value(), DataType::Symlink);
  EXPECT_EQ(DataTypeFromJSON("1").value(), DataType::Directory);
  EXPECT_EQ(DataTypeFromJSON("\"Folder\"").error().Text(),
            "invalid value for enum type Data_DataType: \"Folder\"");
  EXPECT_FALSE(DataTypeFromJSON("1x").has_value());
  EXPECT_FALSE(DataTypeFromJSON("").has_value());
}

}  // namespace
}  // namespace platform::unixfs
