#include "ipfs/unixfs/importer/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipfs/unixfs/testutil.h"
#include "platform/encoding/hex.h"

namespace ipfs::unixfs::importer {
namespace {

using helpers::DagBuilderHelper;
using helpers::DagBuilderParams;
using platform::Bytes;
using platform::ToBytes;
using platform::encoding::HexEncode;
using testutil::Chunks;
using testutil::MemDag;
using testutil::Split;
namespace ipld = platform::ipld;
namespace cc = platform::concurrency;

std::unique_ptr<DagBuilderHelper> Builder(std::shared_ptr<helpers::DAGService> ds,
                                          std::vector<Bytes> chunks, int maxlinks = 174,
                                          bool raw = false) {
  DagBuilderParams p;
  p.Dagserv = std::move(ds);
  p.Maxlinks = maxlinks;
  p.RawLeaves = raw;
  return DagBuilderHelper::New(p, Split(std::move(chunks))).value();
}

std::shared_ptr<ipld::ProtoNode> Proto(const std::shared_ptr<ipld::Node>& n) {
  auto p = std::dynamic_pointer_cast<ipld::ProtoNode>(n);
  EXPECT_NE(p, nullptr);
  return p;
}

std::shared_ptr<ipld::ProtoNode> Child(helpers::DAGService& ds, const ipld::ProtoNode& n,
                                       size_t i) {
  return Proto(ds.Get(cc::Background(), n.Links().at(i).Cid).value());
}

// The tree shape as text: a node with links is "(" children ")", a leaf is "L".
std::string Shape(helpers::DAGService& ds, const std::shared_ptr<ipld::Node>& n) {
  auto links = n->Links();
  if (links.empty()) return "L";
  std::string out = "(";
  for (const auto& l : links) out += Shape(ds, ds.Get(cc::Background(), l.Cid).value());
  return out + ")";
}

TEST(UnixfsImporter, PublicCidOfHelloWorld) {
  // "hello world\n" added with the defaults: 256 KiB fixed chunks, balanced, CIDv0.
  auto ds = MemDag();
  auto spl = platform::chunker::NewSizeSplitter(
      std::make_shared<platform::chunker::BytesReader>(ToBytes("hello world\n")), 262144);
  auto root = BuildDagFromReader(ds, std::move(spl)).value();
  EXPECT_EQ(root->Cid().String(), "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o");
  EXPECT_TRUE(ds->Get(cc::Background(), root->Cid()).has_value());
}

TEST(UnixfsImporter, SmallInputsByteForByte) {
  auto ds = MemDag();
  // One chunk: balanced root is the File leaf itself; trickle puts it under a root.
  auto b = balanced::Layout(*Builder(ds, {ToBytes("abc")})).value();
  EXPECT_TRUE(b->Links().empty());
  EXPECT_EQ(HexEncode(Proto(b)->Data()), "080212036162631803");
  auto t = Proto(trickle::Layout(*Builder(ds, {ToBytes("abc")})).value());
  EXPECT_EQ(HexEncode(t->Data()), "080218032003");
  ASSERT_EQ(t->Links().size(), 1u);
  EXPECT_EQ(HexEncode(Child(*ds, *t, 0)->Data()), "080012036162631803");
  // No chunk at all.
  EXPECT_EQ(HexEncode(Proto(balanced::Layout(*Builder(ds, {})).value())->Data()), "08021800");
  auto rawEmpty = balanced::Layout(*Builder(ds, {}, 174, true)).value();
  EXPECT_EQ(rawEmpty->Cid().Version(), 1u);
  EXPECT_EQ(rawEmpty->Cid().Codec(), 0x55u);
  EXPECT_TRUE(rawEmpty->RawData().empty());
  auto trickleEmpty = Proto(trickle::Layout(*Builder(ds, {}, 174, true)).value());
  EXPECT_EQ(HexEncode(trickleEmpty->Data()), "08021800");
  EXPECT_TRUE(trickleEmpty->Links().empty());
}

TEST(UnixfsImporter, InnerNodeRecordsAndLeafLimit) {
  auto ds = MemDag();
  auto db = Builder(ds, {});
  auto node = db->NewFSNodeOverDag(platform::unixfs::TFile);
  for (uint64_t s : {262144u, 262144u, 1000u}) {
    auto leaf = db->NewLeafNode(Bytes(s, 'x'), platform::unixfs::TRaw).value();
    ASSERT_TRUE(node.AddChild(leaf, s, *db).has_value());
  }
  EXPECT_EQ(HexEncode(node.Commit().value()->Data()), "080218e8872020808010208080102" "0e807");
  EXPECT_TRUE(db->NewLeafNode(Bytes(1048576, 'x'), platform::unixfs::TFile).has_value());
  EXPECT_EQ(db->NewLeafNode(Bytes(1048577, 'x'), platform::unixfs::TFile).error().Text(),
            "object size limit exceeded");
  // No chunk: Done at once and Next gives nothing without error.
  auto empty = Builder(ds, {});
  EXPECT_TRUE(empty->Done());
  EXPECT_FALSE(empty->Next().value().has_value());
}

TEST(UnixfsImporter, BalancedShapes) {
  auto ds = MemDag();
  EXPECT_EQ(Shape(*ds, balanced::Layout(*Builder(ds, Chunks(5), 2)).value()),
            "(((LL)(LL))((L)))");
  auto full = balanced::Layout(*Builder(ds, Chunks(174))).value();
  EXPECT_EQ(full->Links().size(), 174u);
  auto over = Proto(balanced::Layout(*Builder(ds, Chunks(175))).value());
  ASSERT_EQ(over->Links().size(), 2u);
  EXPECT_EQ(Child(*ds, *over, 0)->Links().size(), 174u);
  EXPECT_EQ(Child(*ds, *over, 1)->Links().size(), 1u);
  // Leaves are File records, inner nodes carry the sizes below them.
  auto leaf = Child(*ds, *Child(*ds, *over, 1), 0);
  EXPECT_EQ(platform::unixfs::FSNodeFromBytes(leaf->Data()).value().Type(),
            platform::unixfs::TFile);
  auto rootRec = platform::unixfs::FSNodeFromBytes(over->Data()).value();
  EXPECT_EQ(rootRec.FileSize(), 175u * 4);
  EXPECT_EQ(rootRec.BlockSizes(), (std::vector<uint64_t>{174u * 4, 4}));
}

TEST(UnixfsImporter, TrickleShapes) {
  auto ds = MemDag();
  EXPECT_EQ(Shape(*ds, trickle::Layout(*Builder(ds, Chunks(12), 2)).value()),
            "(LL(LL)(LL)(LL)(LL)(LL))");
  auto t175 = trickle::Layout(*Builder(ds, Chunks(175))).value();
  EXPECT_EQ(t175->Links().size(), 175u);
  EXPECT_EQ(Shape(*ds, ds->Get(cc::Background(), t175->Links()[174].Cid).value()), "(L)");
  EXPECT_EQ(trickle::trickleDepthInfo(3, 174), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(trickle::trickleDepthInfo(174, 174), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(trickle::trickleDepthInfo(183, 174), (std::pair<int, int>{3, 1}));
}

TEST(UnixfsImporter, TrickleAppend) {
  auto ds = MemDag();
  auto all = Chunks(12);
  auto part = [&](size_t from, size_t to) {
    return std::vector<Bytes>(all.begin() + static_cast<ptrdiff_t>(from),
                              all.begin() + static_cast<ptrdiff_t>(to));
  };
  // A root of exactly two leaves grows its next subtree one level deeper than a fresh layout.
  auto two = trickle::Layout(*Builder(ds, part(0, 2), 2)).value();
  auto grown = trickle::Append(cc::Background(), two, *Builder(ds, part(2, 8), 2)).value();
  EXPECT_EQ(Shape(*ds, grown), "(LL(LL(LL)(LL)))");
  EXPECT_EQ(Shape(*ds, trickle::Layout(*Builder(ds, part(0, 8), 2)).value()),
            "(LL(LL)(LL)(LL))");
  // From a root whose last subtree is partial, Append gives the DAG of importing the whole.
  auto three = trickle::Layout(*Builder(ds, part(0, 3), 2)).value();
  auto seven = trickle::Append(cc::Background(), three, *Builder(ds, part(3, 7), 2)).value();
  auto whole = trickle::Layout(*Builder(ds, part(0, 7), 2)).value();
  EXPECT_EQ(seven->Cid(), whole->Cid());
  // With room left in the root's leaf row, one more chunk is one more leaf.
  auto one = trickle::Layout(*Builder(ds, part(0, 1))).value();
  auto plus = trickle::Append(cc::Background(), one, *Builder(ds, part(1, 2))).value();
  EXPECT_EQ(Shape(*ds, plus), "(LL)");
  EXPECT_EQ(plus->Cid(), trickle::Layout(*Builder(ds, part(0, 2))).value()->Cid());
  // A raw base is refused before any chunk is read.
  auto raw = std::make_shared<ipld::RawNode>(ToBytes("x"));
  EXPECT_EQ(trickle::Append(cc::Background(), raw, *Builder(ds, part(0, 1))).error().Text(),
            "expected protobuf dag node");
  // A stored node that declares more block sizes than it has links is refused, not walked:
  // 175 sizes and no link once made the append fetch a link that is not there.
  auto liar = platform::unixfs::FSNode::New(platform::unixfs::TFile);
  for (int i = 0; i < 175; ++i) liar.AddBlockSize(1);
  auto liarNode = std::make_shared<ipld::ProtoNode>();
  liarNode->SetData(liar.GetBytes().value());
  EXPECT_EQ(trickle::Append(cc::Background(), liarNode, *Builder(ds, part(0, 1))).error().Text(),
            "unixfs node has 175 block sizes but 0 links");
}

class PathReader final : public platform::chunker::Reader, public helpers::FileSource {
 public:
  PathReader(std::string path, std::string data) : path_(std::move(path)), in_(ToBytes(data)) {}
  platform::Result<size_t> Read(std::span<uint8_t> buf) override { return in_.Read(buf); }
  std::optional<std::string> AbsPath() const override { return path_; }
  std::optional<struct stat> Stat() const override { return (struct stat){}; }

 private:
  std::string path_;
  platform::chunker::BytesReader in_;
};

TEST(UnixfsImporter, NoCopyLeavesReferenceTheFile) {
  auto ds = MemDag();
  DagBuilderParams p;
  p.Dagserv = ds;
  p.NoCopy = true;
  auto plain = platform::chunker::NewSizeSplitter(
      std::make_shared<platform::chunker::BytesReader>(ToBytes("abc")), 256);
  EXPECT_EQ(DagBuilderHelper::New(p, std::move(plain)).error().Text(),
            "missing file path or URL, can't create filestore reference");

  p.RawLeaves = true;
  auto db = DagBuilderHelper::New(
                p, platform::chunker::NewSizeSplitter(
                       std::make_shared<PathReader>("/data/f", std::string(600, 'z')), 256))
                .value();
  std::vector<uint64_t> offsets;
  while (!db->Done()) {
    auto leaf = db->NewLeafDataNode(platform::unixfs::TRaw).value();
    auto fsn = std::dynamic_pointer_cast<helpers::FilestoreNode>(leaf.first);
    ASSERT_NE(fsn, nullptr);
    EXPECT_EQ(fsn->Pos().FullPath, "/data/f");
    offsets.push_back(fsn->Pos().Offset);
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 256, 512}));

  p.RawLeaves = false;
  auto pb = DagBuilderHelper::New(
                p, platform::chunker::NewSizeSplitter(
                       std::make_shared<PathReader>("/data/f", std::string(300, 'z')), 256))
                .value();
  auto leaf = pb->NewLeafDataNode(platform::unixfs::TRaw).value();
  EXPECT_NE(std::dynamic_pointer_cast<ipld::ProtoNode>(leaf.first), nullptr);
}

// Leaves are built ahead of the layout on other threads; the DAG must still be the one a build
// leaf after leaf gives: every leaf in chunk order, of the record type the layout asked for.
TEST(UnixfsImporter, LeavesBuiltAheadComeInChunkOrderAndOfTheAskedType) {
  std::vector<Bytes> chunks;
  for (int i = 0; i < 400; ++i) chunks.push_back(Bytes(100 + static_cast<size_t>(i % 7) * 13, static_cast<uint8_t>(i)));
  auto leavesOf = [](helpers::DAGService& ds, const std::shared_ptr<ipld::Node>& root) {
    std::vector<platform::cid::Cid> out;
    std::function<void(const std::shared_ptr<ipld::Node>&)> walk = [&](const auto& n) {
      if (n->Links().empty()) {
        out.push_back(n->Cid());
        return;
      }
      for (const auto& l : n->Links()) walk(ds.Get(cc::Background(), l.Cid).value());
    };
    walk(root);
    return out;
  };
  for (bool raw : {false, true}) {
    for (bool trickleLayout : {false, true}) {
      SCOPED_TRACE(std::string(raw ? "raw" : "dag-pb") + (trickleLayout ? " trickle" : " balanced"));
      auto ds = MemDag();
      auto db = Builder(ds, chunks, 8, raw);
      auto root = (trickleLayout ? trickle::Layout(*db) : balanced::Layout(*db)).value();
      auto ref = Builder(MemDag(), {}, 8, raw);
      const auto type = trickleLayout ? platform::unixfs::TRaw : platform::unixfs::TFile;
      std::vector<platform::cid::Cid> want;
      for (const Bytes& c : chunks) want.push_back(ref->NewLeafNode(c, type).value()->Cid());
      EXPECT_EQ(leavesOf(*ds, root), want);
    }
  }
  // A builder asked for another record type than the leaves ahead were built as gives that type.
  auto db = Builder(MemDag(), chunks);
  auto ref = Builder(MemDag(), {});
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto type = (i / 50) % 2 == 0 ? platform::unixfs::TRaw : platform::unixfs::TFile;
    auto [leaf, len] = db->NewLeafDataNode(type).value();
    ASSERT_EQ(len, chunks[i].size()) << i;
    ASSERT_EQ(leaf->Cid(), ref->NewLeafNode(chunks[i], type).value()->Cid()) << i;
  }
  EXPECT_TRUE(db->Done());
}

TEST(UnixfsImporter, SplitterErrorStopsTheLayout) {
  class Failing final : public platform::chunker::Splitter {
   public:
    platform::Result<std::optional<Bytes>> NextBytes() override {
      if (n_++ < good_) return std::optional<Bytes>(Bytes(4, static_cast<uint8_t>(n_)));
      return platform::Err("disk gone");
    }
    platform::chunker::Reader& GetReader() override { return r_; }
    explicit Failing(int good) : good_(good) {}

   private:
    int n_ = 0;
    int good_;
    platform::chunker::BytesReader r_{Bytes{}};
  };
  auto ds = MemDag();
  DagBuilderParams p;
  p.Dagserv = ds;
  auto db = DagBuilderHelper::New(p, std::make_unique<Failing>(2)).value();
  EXPECT_EQ(balanced::Layout(*db).error().Text(), "disk gone");
  auto db2 = DagBuilderHelper::New(p, std::make_unique<Failing>(2)).value();
  EXPECT_EQ(trickle::Layout(*db2).error().Text(), "disk gone");
  // Past the leaves built ahead, the chunks read before the failure still come first.
  auto db3 = DagBuilderHelper::New(p, std::make_unique<Failing>(60)).value();
  for (int i = 0; i < 60; ++i) {
    ASSERT_FALSE(db3->Done()) << i;
    auto leaf = db3->NewLeafDataNode(platform::unixfs::TRaw);
    ASSERT_TRUE(leaf.has_value()) << i;
    EXPECT_EQ(leaf->second, 4u);
  }
  EXPECT_FALSE(db3->Done());
  EXPECT_EQ(db3->NewLeafDataNode(platform::unixfs::TRaw).error().Text(), "disk gone");
  EXPECT_EQ(db3->NewLeafDataNode(platform::unixfs::TRaw).error().Text(), "disk gone");
}

}  // namespace
}  // namespace ipfs::unixfs::importer
