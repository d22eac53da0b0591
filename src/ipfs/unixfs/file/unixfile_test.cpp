#include "ipfs/unixfs/file/unixfile.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include "ipfs/unixfs/hamt/hamt.h"
#include "ipfs/unixfs/testutil.h"
#include "platform/ipld/raw.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::unixfile {
namespace {

using platform::Bytes;
using platform::ToBytes;
using testutil::MemDag;
namespace fs = platform::unixfs;

std::string ReadFile(files::Node& n) {
  auto& f = dynamic_cast<files::File&>(n);
  return f.ReadAll().value();
}

std::shared_ptr<ipld::ProtoNode> Stored(std::shared_ptr<io::DAGService> ds, Bytes rec) {
  auto n = ipld::ProtoNode::WithData(std::move(rec));
  EXPECT_TRUE(ds->Add(cc::Background(), *n).has_value());
  return n;
}

size_t Threads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(UnixfsFileViews, FilesSymlinksAndOddNodes) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto raw = std::make_shared<ipld::RawNode>(ToBytes("raw bytes"));
  EXPECT_EQ(ReadFile(*NewUnixfsFile(ctx, ds, raw).value()), "raw bytes");
  auto rawType = Stored(ds, fs::WrapData(ToBytes("wrapped")));
  auto f = NewUnixfsFile(ctx, ds, rawType).value();
  EXPECT_EQ(f->Kind(), files::NodeKind::File);
  EXPECT_EQ(f->Size().value(), std::optional<uint64_t>(7));
  EXPECT_EQ(ReadFile(*f), "wrapped");
  auto meta = ipld::ProtoNode::WithData(Bytes{0x08, 0x03});
  ASSERT_TRUE(meta->AddNodeLink("", *rawType).has_value());
  EXPECT_EQ(ReadFile(*NewUnixfsFile(ctx, ds, meta).value()), "wrapped");
  auto link = NewUnixfsFile(ctx, ds, Stored(ds, fs::SymlinkData("a/b").value())).value();
  ASSERT_EQ(link->Kind(), files::NodeKind::Symlink);
  EXPECT_EQ(dynamic_cast<files::Symlink&>(*link).Target(), "a/b");
  EXPECT_EQ(ReadFile(*link), "a/b");

  class Other final : public ipld::Node {
   public:
    platform::cid::Cid Cid() const override {
      return platform::cid::V1Prefix(0x71, 0x12).Sum(ToBytes("x")).value();
    }
    Bytes RawData() const override { return ToBytes("x"); }
    std::vector<ipld::Link> Links() const override { return {}; }
    Result<ipld::ResolvedLink> ResolveLink(const std::vector<std::string>&) const override {
      return platform::Err("no");
    }
    std::vector<std::string> Tree(const std::string&, int) const override { return {}; }
    Result<uint64_t> Size() const override { return 1; }
    Result<ipld::NodeStat> Stat() const override { return ipld::NodeStat{}; }
    std::shared_ptr<ipld::Node> Copy() const override { return std::make_shared<Other>(); }
  };
  EXPECT_EQ(NewUnixfsFile(ctx, ds, std::make_shared<Other>()).error().Text(),
            "unknown node type");
  EXPECT_EQ(NewUnixfsFile(ctx, ds, ipld::ProtoNode::WithData(Bytes{0x08, 0x03})).error().Text(),
            "incorrectly formatted metadata object");
}

TEST(UnixfsFileViews, DirectoriesListLazily) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto dirNode = fs::EmptyDirNode();
  uint64_t fileBytes = 0;
  for (const char* name : {"a", "b", "c"}) {
    auto n = Stored(ds, fs::FilePBData(ToBytes(std::string("content of ") + name), 12));
    fileBytes += 12;
    ASSERT_TRUE(dirNode->AddNodeLink(name, *n).has_value());
  }
  auto view = NewUnixfsFile(ctx, ds, dirNode).value();
  ASSERT_EQ(view->Kind(), files::NodeKind::Directory);
  EXPECT_EQ(view->Size().value(), std::optional<uint64_t>(dirNode->Size().value()));
  EXPECT_NE(*view->Size().value(), fileBytes);
  auto it = dynamic_cast<files::Directory&>(*view).Entries();
  std::vector<std::string> names;
  while (it->Next()) {
    names.push_back(it->Name());
    EXPECT_EQ(ReadFile(*it->GetNode()), "content of " + it->Name());
  }
  EXPECT_FALSE(it->Err().has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  // A sharded directory lists the shard's entries.
  auto shard = hamt::Shard::NewShard(ds, 256).value();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(shard->Set(ctx, "f" + std::to_string(i),
                           *Stored(ds, fs::FilePBData(ToBytes("x"), 1)))
                    .has_value());
  }
  auto sharded = NewUnixfsFile(ctx, ds, shard->Node().value()).value();
  auto sit = dynamic_cast<files::Directory&>(*sharded).Entries();
  int count = 0;
  while (sit->Next()) ++count;
  EXPECT_FALSE(sit->Err().has_value());
  EXPECT_EQ(count, 20);

  // An entry that cannot be fetched ends the iteration with the fetch error.
  auto broken = fs::EmptyDirNode();
  broken->AddRawLink({"gone", 1, ipld::ProtoNode::WithData(ToBytes("nowhere"))->Cid()});
  auto bit = dynamic_cast<files::Directory&>(*NewUnixfsFile(ctx, ds, broken).value()).Entries();
  EXPECT_FALSE(bit->Next());
  EXPECT_TRUE(bit->Err().has_value());
}

TEST(UnixfsFileViews, AbandonedIteratorStopsItsProducer) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto dirNode = fs::EmptyDirNode();
  auto child = Stored(ds, fs::FilePBData(ToBytes("x"), 1));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(dirNode->AddNodeLink("e" + std::to_string(i), *child).has_value());
  auto view = NewUnixfsFile(ctx, ds, dirNode).value();
  // One listing first, so that process-wide threads started on first use (timers, pools, a
  // sanitizer's own) are counted before, not taken for a producer left behind.
  {
    auto warm = dynamic_cast<files::Directory&>(*view).Entries();
    ASSERT_TRUE(warm->Next());
  }
  size_t before = Threads();
  for (int round = 0; round < 20; ++round) {
    auto it = dynamic_cast<files::Directory&>(*view).Entries();
    ASSERT_TRUE(it->Next());  // the producer now waits on a full channel
  }
  // Every producer was stopped and joined with its iterator, under a context that never ends: a
  // producer left behind would add one thread per round. (A few more than before may be the
  // process's shared pools growing on the loaded machine meanwhile.)
  EXPECT_LT(Threads(), before + 10);
  // Cancelling the directory's context ends the iteration with the context's error.
  auto [cctx, cancel] = cc::WithCancel(ctx);
  auto cview = NewUnixfsFile(cctx, ds, dirNode).value();
  auto it = dynamic_cast<files::Directory&>(*cview).Entries();
  cancel();
  while (it->Next()) {
  }
  ASSERT_TRUE(it->Err().has_value());
}

}  // namespace
}  // namespace ipfs::unixfs::unixfile
