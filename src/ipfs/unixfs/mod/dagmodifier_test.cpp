#include "ipfs/unixfs/mod/dagmodifier.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ipfs/unixfs/importer/layout.h"
#include "ipfs/unixfs/testutil.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/ipld/raw.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::mod {
namespace {

using platform::ToBytes;
using testutil::MemDag;
namespace fs = platform::unixfs;
namespace helpers = importer::helpers;
namespace ds_ns = platform::datastore;

SplitterGen Sizes(int64_t n = 4) {
  return [n](std::shared_ptr<platform::chunker::Reader> r) {
    return platform::chunker::NewSizeSplitter(std::move(r), n);
  };
}

std::shared_ptr<ipld::Node> Import(std::shared_ptr<DAGService> ds, const std::string& text,
                                   size_t chunk = 4, bool raw = false) {
  std::vector<Bytes> chunks;
  for (size_t i = 0; i < text.size(); i += chunk) chunks.push_back(ToBytes(text.substr(i, chunk)));
  helpers::DagBuilderParams p;
  p.Dagserv = ds;
  p.RawLeaves = raw;
  if (raw) p.CidBuilder = platform::cid::V1Prefix(0x70, 0x12);
  auto db = helpers::DagBuilderHelper::New(p, testutil::Split(std::move(chunks))).value();
  return importer::trickle::Layout(*db).value();
}

std::string Content(std::shared_ptr<DAGService> ds, const std::shared_ptr<ipld::Node>& n) {
  auto r = io::NewDagReader(cc::Background(), n, ds).value();
  std::string out;
  for (;;) {
    Bytes buf(64);
    auto res = r->Read(buf);
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n));
    if (res.err) return out;
  }
}

std::unique_ptr<DagModifier> Open(std::shared_ptr<DAGService> ds, std::shared_ptr<ipld::Node> n) {
  return DagModifier::NewDagModifier(cc::Background(), n, ds, Sizes()).value();
}

std::string Z(size_t n) { return std::string(n, '\0'); }

TEST(UnixfsDagModifier, OverwriteAndGrow) {
  auto ds = MemDag();
  auto file = Import(ds, "0123456789");
  auto dm = Open(ds, file);
  ASSERT_FALSE(dm->WriteAt(ToBytes("abc"), 0).err);
  auto node = dm->GetNode().value();
  EXPECT_EQ(Content(ds, node), "abc3456789");
  EXPECT_EQ(dm->Size().value(), 10u);
  // The rewritten leaf keeps its record type (trickle leaves are Raw records).
  auto leaf = ds->Get(cc::Background(), node->Links()[0].Cid).value();
  EXPECT_EQ(fs::ExtractFSNode(*leaf).value().Type(), fs::TRaw);
  // The first file is unchanged in the store.
  EXPECT_EQ(Content(ds, file), "0123456789");

  auto dm2 = Open(ds, file);
  ASSERT_FALSE(dm2->WriteAt(ToBytes("hello"), 20).err);
  auto grown = dm2->GetNode().value();
  EXPECT_EQ(Content(ds, grown), "0123456789" + Z(10) + "hello");
  EXPECT_EQ(dm2->Size().value(), 25u);
}

TEST(UnixfsDagModifier, WritesAtTheStartOfPendingBytes) {
  auto ds = MemDag();
  auto empty = Import(ds, "");
  auto dm = Open(ds, empty);
  ASSERT_FALSE(dm->WriteAt(ToBytes("hello"), 0).err);
  ASSERT_FALSE(dm->WriteAt(ToBytes("X"), 0).err);
  EXPECT_EQ(Content(ds, dm->GetNode().value()), "Xello");
  auto dm2 = Open(ds, empty);
  ASSERT_FALSE(dm2->WriteAt(ToBytes("hello"), 0).err);
  ASSERT_FALSE(dm2->WriteAt(ToBytes("HELLO!"), 0).err);
  EXPECT_EQ(dm2->Seek(0, 1).value(), 6);
  EXPECT_EQ(Content(ds, dm2->GetNode().value()), "HELLO!");
}

TEST(UnixfsDagModifier, ReadThenWriteAndBufferLimit) {
  auto ds = MemDag();
  auto dm = Open(ds, Import(ds, "0123456789"));
  EXPECT_EQ(dm->Seek(0, 0).value(), 0);
  Bytes buf(5);
  EXPECT_EQ(dm->Read(buf).n, 5u);
  EXPECT_EQ(platform::ToString(buf), "01234");
  ASSERT_FALSE(dm->Write(ToBytes("#")).err);
  EXPECT_EQ(Content(ds, dm->GetNode().value()), "01234#6789");
  Bytes rest(10);
  auto r = dm->Read(rest);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(r.n)), "6789");

  auto big = DagModifier::NewDagModifier(cc::Background(), Import(ds, ""), ds, Sizes(262144))
                 .value();
  ASSERT_FALSE(big->Write(Bytes(writebufferSize, 'b')).err);
  EXPECT_TRUE(big->HasChanges());
  ASSERT_FALSE(big->Write(ToBytes("c")).err);
  EXPECT_FALSE(big->HasChanges());
  EXPECT_EQ(big->Size().value(), writebufferSize + 1);
}

TEST(UnixfsDagModifier, SeekAndTruncate) {
  auto ds = MemDag();
  auto dm = Open(ds, Import(ds, "0123456789"));
  EXPECT_EQ(dm->Seek(-3, 2).value(), 7);
  EXPECT_EQ(dm->Size().value(), 10u);
  EXPECT_EQ(dm->Seek(5, 2).value(), 15);
  EXPECT_EQ(dm->Size().value(), 15u);
  EXPECT_EQ(Content(ds, dm->GetNode().value()), "0123456789" + Z(5));
  EXPECT_EQ(dm->Seek(0, 7).error().Text(), "unrecognized whence");

  auto base = Import(ds, "abcdefgh");  // two leaves of 4
  auto blocksizes = [&](const std::shared_ptr<ipld::Node>& n) {
    return fs::ExtractFSNode(*n).value().BlockSizes();
  };
  auto t4 = Open(ds, base);
  ASSERT_TRUE(t4->Truncate(4).has_value());
  auto n4 = t4->GetNode().value();
  EXPECT_EQ(n4->Links().size(), 2u);
  EXPECT_EQ(blocksizes(n4), (std::vector<uint64_t>{4, 0}));
  EXPECT_EQ(Content(ds, n4), "abcd");
  auto t6 = Open(ds, base);
  ASSERT_TRUE(t6->Truncate(6).has_value());
  auto n6 = t6->GetNode().value();
  EXPECT_EQ(blocksizes(n6), (std::vector<uint64_t>{4, 2}));
  auto second = fs::ExtractFSNode(*ds->Get(cc::Background(), n6->Links()[1].Cid).value()).value();
  EXPECT_EQ(second.Type(), fs::TRaw);
  EXPECT_EQ(second.FileSize(), 2u);
  EXPECT_EQ(Content(ds, n6), "abcdef");
  auto t12 = Open(ds, base);
  ASSERT_TRUE(t12->Truncate(12).has_value());
  auto n12 = t12->GetNode().value();
  EXPECT_EQ(n12->Links().size(), 3u);
  EXPECT_EQ(Content(ds, n12), "abcdefgh" + Z(4));
  // A reader opened before a truncation does not give the old bytes afterwards.
  auto tr = Open(ds, base);
  Bytes two(2);
  tr->Read(two);
  ASSERT_TRUE(tr->Truncate(3).has_value());
  Bytes more(8);
  auto got = tr->Read(more);
  EXPECT_EQ(std::string(more.begin(), more.begin() + static_cast<ptrdiff_t>(got.n)), "c");
}

TEST(UnixfsDagModifier, LeafKindsAndRawRoots) {
  auto ds = MemDag();
  // Version 1 roots append raw leaves, version 0 roots dag-pb leaves of type Raw.
  auto v1 = Open(ds, Import(ds, "abcd", 4, true));
  EXPECT_TRUE(v1->RawLeaves);
  ASSERT_FALSE(v1->WriteAt(ToBytes("efgh"), 4).err);
  auto n1 = v1->GetNode().value();
  EXPECT_EQ(n1->Cid().Version(), 1u);
  EXPECT_EQ(ds->Get(cc::Background(), n1->Links().back().Cid).value()->Cid().Codec(), 0x55u);
  auto v0 = Open(ds, Import(ds, "abcd"));
  EXPECT_FALSE(v0->RawLeaves);
  ASSERT_FALSE(v0->WriteAt(ToBytes("efgh"), 4).err);
  auto last = ds->Get(cc::Background(), v0->GetNode().value()->Links().back().Cid).value();
  EXPECT_EQ(fs::ExtractFSNode(*last).value().Type(), fs::TRaw);

  // A file that is one raw block can be overwritten in place and can grow.
  auto raw = std::make_shared<ipld::RawNode>(ToBytes("rawdata"));
  ASSERT_TRUE(ds->Add(cc::Background(), *raw).has_value());
  auto rm = Open(ds, raw);
  ASSERT_FALSE(rm->WriteAt(ToBytes("R"), 0).err);
  auto over = rm->GetNode().value();
  EXPECT_EQ(over->RawData(), ToBytes("Rawdata"));
  ASSERT_FALSE(rm->WriteAt(ToBytes("+more"), 7).err);
  auto grownRaw = rm->GetNode().value();
  EXPECT_EQ(Content(ds, grownRaw), "Rawdata+more");
  EXPECT_EQ(ds->Get(cc::Background(), grownRaw->Links()[0].Cid).value()->Cid(), over->Cid());
  auto rs = Open(ds, raw);
  EXPECT_EQ(rs->Seek(3, 2).value(), 10);
  EXPECT_EQ(Content(ds, rs->GetNode().value()), "rawdata" + Z(3));
  auto rt = Open(ds, raw);
  ASSERT_TRUE(rt->Truncate(3).has_value());
  EXPECT_EQ(rt->GetNode().value()->RawData(), ToBytes("raw"));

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
  EXPECT_EQ(DagModifier::NewDagModifier(cc::Background(), std::make_shared<Other>(), ds, Sizes())
                .error()
                .Text(),
            "dagmodifier only supports unixfs nodes (proto or raw)");
}

// A datastore whose writes can be made to fail.
class FlakyStore final : public ds_ns::Datastore {
 public:
  std::atomic<bool> failPuts{false};
  Result<Bytes> Get(const ds_ns::Key& k) override { return inner_.Get(k); }
  Result<bool> Has(const ds_ns::Key& k) override { return inner_.Has(k); }
  Result<int64_t> GetSize(const ds_ns::Key& k) override { return inner_.GetSize(k); }
  Result<std::unique_ptr<ds_ns::Results>> Query(const ds_ns::Query& q) override {
    return inner_.Query(q);
  }
  Result<void> Put(const ds_ns::Key& k, ByteView v) override {
    if (failPuts) return platform::Err("disk full");
    return inner_.Put(k, v);
  }
  Result<void> Delete(const ds_ns::Key& k) override { return inner_.Delete(k); }
  Result<void> Sync(const ds_ns::Key&) override { return {}; }
  Result<void> Close() override { return {}; }

 private:
  ds_ns::MapDatastore inner_;
};

TEST(UnixfsDagModifier, FailedSyncKeepsEverythingForARetry) {
  auto store = std::make_shared<FlakyStore>();
  auto ds = std::make_shared<DAGService>(std::make_shared<platform::blockstore::BlockService>(
      platform::blockstore::NewBlockstore(store), nullptr));
  auto file = Import(ds, "0123456789");
  auto dm = Open(ds, file);
  // Bytes over the end of the file and past it: the overwrite part and the append part.
  ASSERT_FALSE(dm->WriteAt(ToBytes("ABCDEFGH"), 6).err);
  store->failPuts = true;
  EXPECT_EQ(dm->Sync().error().Text(), "disk full");
  EXPECT_TRUE(dm->HasChanges());
  EXPECT_EQ(dm->Size().value(), 14u);
  store->failPuts = false;
  ASSERT_TRUE(dm->Sync().has_value());
  EXPECT_EQ(Content(ds, dm->GetNode().value()), "012345ABCDEFGH");
}

}  // namespace
}  // namespace ipfs::unixfs::mod
