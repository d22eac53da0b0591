#include "ipfs/unixfs/io/directory.h"

#include <gtest/gtest.h>

#include <map>

#include "ipfs/unixfs/testutil.h"
#include "platform/encoding/hex.h"
#include "platform/ipld/raw.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::io {
namespace {

using platform::ToBytes;
using platform::encoding::HexEncode;
using testutil::MemDag;
namespace fs = platform::unixfs;

std::shared_ptr<ipld::Node> FileNode(std::shared_ptr<DAGService> ds, const std::string& text) {
  auto n = ipld::ProtoNode::WithData(fs::FilePBData(ToBytes(text), text.size()));
  EXPECT_TRUE(ds->Add(cc::Background(), *n).has_value());
  return n;
}

std::map<std::string, platform::cid::Cid> Listed(Directory& d) {
  std::map<std::string, platform::cid::Cid> out;
  EXPECT_TRUE(d.ForEachLink(cc::Background(), [&](const ipld::Link& l) {
                 out[l.Name] = l.Cid;
                 return Result<void>{};
               }).has_value());
  return out;
}

std::map<std::string, platform::cid::Cid> Streamed(Directory& d) {
  std::map<std::string, platform::cid::Cid> out;
  auto s = d.EnumLinksAsync(cc::Background());
  for (;;) {
    auto r = s->Results().Recv();
    if (!r.ok) break;
    EXPECT_FALSE(r.value.Err.has_value());
    out[r.value.Link.Name] = r.value.Link.Cid;
  }
  return out;
}

TEST(UnixfsDirectory, OpensOnlyDirectories) {
  auto ds = MemDag();
  EXPECT_EQ(NewDirectoryFromNode(ds, std::make_shared<ipld::RawNode>(ToBytes("x"))).error().Text(),
            "merkledag node was not a directory or shard");
  for (Bytes rec : {fs::FilePBData(std::nullopt, 0), fs::SymlinkData("a").value()}) {
    EXPECT_EQ(NewDirectoryFromNode(ds, ipld::ProtoNode::WithData(rec)).error().Text(),
              "merkledag node was not a directory or shard");
  }
  EXPECT_FALSE(NewDirectoryFromNode(ds, ipld::ProtoNode::WithData(Bytes{0x18, 0x00})).has_value());
  EXPECT_NE(dynamic_cast<BasicDirectory*>(NewDirectoryFromNode(ds, fs::EmptyDirNode())->get()),
            nullptr);
  auto shard = ipld::ProtoNode::WithData(fs::HAMTShardData({}, 256, 34).value());
  EXPECT_NE(dynamic_cast<HAMTDirectory*>(NewDirectoryFromNode(ds, shard)->get()), nullptr);
}

TEST(UnixfsDirectory, BasicEditsLeaveTheSourceNode) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto src = fs::EmptyDirNode();
  auto srcCid = src->Cid();
  auto dir = NewDirectoryFromNode(ds, src).value();
  auto a1 = FileNode(ds, "one");
  auto a2 = FileNode(ds, "two");
  ASSERT_TRUE(dir->AddChild(ctx, "a", a1).has_value());
  ASSERT_TRUE(dir->AddChild(ctx, "b", a1).has_value());
  ASSERT_TRUE(dir->AddChild(ctx, "a", a2).has_value());  // replaces
  auto links = dir->Links(ctx).value();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(Listed(*dir), (std::map<std::string, platform::cid::Cid>{{"a", a2->Cid()},
                                                                      {"b", a1->Cid()}}));
  EXPECT_EQ(Streamed(*dir), Listed(*dir));
  EXPECT_EQ(dir->Find(ctx, "a").value()->Cid(), a2->Cid());
  for (const char* absent : {"c", ""}) {
    EXPECT_EQ(dir->Find(ctx, absent).error().Text(), "file does not exist");
    EXPECT_EQ(dir->RemoveChild(ctx, absent).error().Text(), "file does not exist");
  }
  ASSERT_TRUE(dir->RemoveChild(ctx, "b").has_value());
  EXPECT_EQ(dir->Links(ctx).value().size(), 1u);
  EXPECT_EQ(src->Cid(), srcCid);
  EXPECT_TRUE(src->Links().empty());
  // The CID settings of the node go with it.
  ASSERT_TRUE(dir->SetCidBuilder(platform::cid::V1Prefix(0x70, 0x12)).has_value());
  EXPECT_EQ(dir->GetNode().value()->Cid().Version(), 1u);
  ASSERT_TRUE(dir->SetCidBuilder(std::nullopt).has_value());
  EXPECT_EQ(dir->GetNode().value()->Cid().Version(), 0u);
}

TEST(UnixfsDirectory, SwitchToShardingKeepsEntries) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto empty = std::make_unique<BasicDirectory>(fs::EmptyDirNode(), ds);
  auto emptySharded = empty->SwitchToSharding(ctx).value();
  auto node = std::dynamic_pointer_cast<ipld::ProtoNode>(emptySharded->GetNode().value());
  EXPECT_EQ(HexEncode(node->Data()), "08052822308002");
  EXPECT_TRUE(node->Links().empty());

  auto dir = std::make_unique<BasicDirectory>(fs::EmptyDirNode(), ds);
  std::map<std::string, platform::cid::Cid> want;
  for (int i = 0; i < 300; ++i) {
    std::string name = "entry" + std::to_string(i);
    auto f = FileNode(ds, name);
    ASSERT_TRUE(dir->AddChild(ctx, name, f).has_value());
    want[name] = f->Cid();
  }
  auto sharded = dir->SwitchToSharding(ctx).value();
  EXPECT_EQ(Listed(*sharded), want);
  auto root = sharded->GetNode().value();
  // Reopened from storage: a sharded directory that finds, lists and edits.
  auto reopened = NewDirectoryFromNode(ds, root).value();
  EXPECT_EQ(reopened->Find(ctx, "entry42").value()->Cid(), want["entry42"]);
  EXPECT_EQ(Streamed(*reopened), want);
  auto links = reopened->Links(ctx).value();
  EXPECT_EQ(links.size(), want.size());
  EXPECT_EQ(reopened->RemoveChild(ctx, "absent").error().Text(), "file does not exist");
  EXPECT_EQ(reopened->Find(ctx, "absent").error().Text(), "file does not exist");
  ASSERT_TRUE(reopened->RemoveChild(ctx, "entry1").has_value());
  want.erase("entry1");
  EXPECT_EQ(Listed(*reopened), want);
  // The plain directory is still whole.
  EXPECT_EQ(dir->Links(ctx).value().size(), 300u);

  // A child that cannot be fetched fails the switch and leaves the plain directory usable.
  auto broken = std::make_unique<BasicDirectory>(fs::EmptyDirNode(), ds);
  auto lost = ipld::ProtoNode::WithData(ToBytes("never stored"));
  ASSERT_TRUE(broken->AddChild(ctx, "lost", lost).has_value());
  EXPECT_FALSE(broken->SwitchToSharding(ctx).has_value());
  ASSERT_TRUE(broken->AddChild(ctx, "more", FileNode(ds, "x")).has_value());
  EXPECT_EQ(broken->Links(ctx).value().size(), 2u);
}

}  // namespace
}  // namespace ipfs::unixfs::io
