#include "platform/unixfs/fsnode.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"
#include "platform/ipld/raw.h"

namespace platform::unixfs {
namespace {

using encoding::HexDecode;
using encoding::HexEncode;

TEST(UnixfsFSNode, BuildersGiveTheReferenceBytes) {
  EXPECT_EQ(HexEncode(FolderPBData()), "0801");
  EXPECT_EQ(HexEncode(FilePBData(std::nullopt, 0)), "08021800");
  EXPECT_EQ(HexEncode(FilePBData(ToBytes("abc"), 3)), "080212036162631803");
  EXPECT_EQ(HexEncode(WrapData(AsBytes("abc"))), "080012036162631803");
  EXPECT_EQ(HexEncode(SymlinkData("a").value()), "08041201" "61");
  EXPECT_EQ(HexEncode(SymlinkData("").value()), "08041200");
  EXPECT_EQ(HexEncode(HAMTShardData(Bytes{0x01}, 256, 34).value()), "08051201012822308002");
  EXPECT_EQ(HexEncode(HAMTShardData({}, 256, 34).value()), "08052822308002");
  FSNode raw = FSNode::New(TRaw);
  raw.SetData({});
  EXPECT_EQ(HexEncode(raw.GetBytes().value()), "080012001800");
  FSNode file = FSNode::New(TFile);
  file.AddBlockSize(262144);
  file.AddBlockSize(262144);
  EXPECT_EQ(HexEncode(file.GetBytes().value()), "0802188080202080801020808010");
  // The empty directory every node knows by its CID.
  EXPECT_EQ(EmptyDirNode()->Cid().String(), "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn");
}

TEST(UnixfsFSNode, SizesAndEdits) {
  struct Case {
    const char* hex;
    std::optional<uint64_t> size;
    std::string err;
  };
  const Case cases[] = {
      {"0800", 0, ""},                      // Type Raw with no data
      {"08001203616263", 3, ""},            // Raw: length of Data
      {"0802", 0, ""},                      // File without filesize
      {"08021807", 7, ""},                  // File: filesize
      {"0804120161", 1, ""},                // Symlink
      {"0801", std::nullopt, "can't get data size of directory"},
      {"0805", std::nullopt, "can't get data size of directory"},
      {"0803", std::nullopt, "unrecognized node data type"},
      {"0809", std::nullopt, "unrecognized node data type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto fs = FSNodeFromBytes(HexDecode(c.hex).value()).value();
    auto s = size(fs.Record());
    if (c.size) {
      EXPECT_EQ(s.value(), *c.size);
      EXPECT_EQ(fs.FileSize(), *c.size);
    } else {
      EXPECT_EQ(s.error().Text(), c.err);
      EXPECT_EQ(fs.FileSize(), 0u);
    }
  }
  FSNode n = FSNode::New(TFile);
  n.SetData(Bytes(10, 'x'));
  for (uint64_t s : {5, 6, 7}) n.AddBlockSize(s);
  EXPECT_EQ(n.FileSize(), 28u);
  n.RemoveBlockSize(1);
  EXPECT_EQ(n.BlockSizes(), (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(n.FileSize(), 22u);
  n.RemoveAllBlockSizes();
  EXPECT_EQ(n.FileSize(), 10u);
  EXPECT_EQ(HexEncode(n.GetBytes().value()), "0802120a78787878787878787878180a");
  n.UpdateFilesize(-3);
  EXPECT_EQ(n.FileSize(), 7u);
  // A field the record does not know survives an edit, after field 6.
  auto kept = FSNodeFromBytes(HexDecode("08021801" "3007" "3809").value()).value();
  kept.SetData(ToBytes("ab"));
  EXPECT_EQ(HexEncode(kept.GetBytes().value()), "08021202616218033007" "3809");
  EXPECT_TRUE(FSNode::New(THAMTShard).IsDir());
  EXPECT_FALSE(FSNode::New(TSymlink).IsDir());
}

TEST(UnixfsFSNode, ReadNodeData) {
  ipld::RawNode raw(ToBytes("hello"));
  auto file = ipld::ProtoNode::WithData(FilePBData(ToBytes("abc"), 3));
  struct Case {
    std::string name;
    std::shared_ptr<ipld::Node> node;
    std::string want;  // the bytes, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"raw node", std::make_shared<ipld::RawNode>(raw), "hello", true},
      {"file", file, "abc", true},
      {"file without data", ipld::ProtoNode::WithData(FilePBData(std::nullopt, 0)), "", true},
      {"raw record", ipld::ProtoNode::WithData(WrapData(ToBytes("xyz"))), "xyz", true},
      // The last Data field of a record is the one that counts.
      {"data twice", ipld::ProtoNode::WithData(HexDecode("080212016112026263").value()), "bc",
       true},
      {"directory", EmptyDirNode(), "found Directory node in unexpected place", false},
      {"symlink", ipld::ProtoNode::WithData(SymlinkData("/a").value()),
       "found Symlink node in unexpected place", false},
      {"unknown type", ipld::ProtoNode::WithData(HexDecode("0809").value()),
       "found 9 node in unexpected place", false},
      {"no type", ipld::ProtoNode::WithData(HexDecode("1800").value()),
       "incorrectly formatted protobuf: proto: required field \"Type\" not set", false},
      {"cut data", ipld::ProtoNode::WithData(HexDecode("08021205ab").value()),
       "incorrectly formatted protobuf: unexpected EOF", false},
      {"wrong wire type", ipld::ProtoNode::WithData(HexDecode("080215").value()),
       "incorrectly formatted protobuf: proto: wrong wireType = 5 for field Data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = ReadUnixFSNodeData(*c.node);
    auto shared = ReadUnixFSNodeDataShared(*c.node);
    ASSERT_EQ(copied.has_value(), c.ok);
    ASSERT_EQ(shared.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(copied.error().Text(), c.want);
      EXPECT_EQ(shared.error().Text(), c.want);
      continue;
    }
    EXPECT_EQ(ToString(*copied), c.want);
    EXPECT_EQ(ToString(*shared), c.want);
  }
  // The shared form points into the node's own bytes rather than copying them.
  ByteView field = file->Data();
  ByteView got = ReadUnixFSNodeDataShared(*file).value().View();
  EXPECT_TRUE(got.data() >= field.data() && got.data() + got.size() <= field.data() + field.size());
  EXPECT_EQ(ReadUnixFSNodeDataShared(raw).value().data(), raw.Data().data());
  EXPECT_EQ(ExtractFSNode(raw).error().Text(), "expected a ProtoNode as internal node");
  EXPECT_EQ(ExtractFSNode(*file).value().Type(), TFile);
}

}  // namespace
}  // namespace platform::unixfs
