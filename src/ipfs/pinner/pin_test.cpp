#include "ipfs/pinner/pin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ipfs/unixfs/importer/layout.h"
#include "ipfs/unixfs/testutil.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/datastore/leveldb.h"
#include "platform/testing/expect_panic.h"
#include "platform/testing/temp_dir.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::pinner {
namespace {

using ipfs::unixfs::testutil::MemDag;
using platform::ToBytes;
namespace helpers = ipfs::unixfs::importer::helpers;
namespace ds_ns = platform::datastore;

std::shared_ptr<ipld::ProtoNode> Leaf(const std::string& text) {
  return ipld::ProtoNode::WithData(platform::unixfs::FilePBData(ToBytes(text), text.size()));
}

// A parent node linking to `children`, stored with them.
std::shared_ptr<ipld::ProtoNode> Tree(DAGService& ds,
                                      const std::vector<std::shared_ptr<ipld::ProtoNode>>& children,
                                      const std::string& tag) {
  auto p = ipld::ProtoNode::WithData(ToBytes(tag));
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_TRUE(ds.Add(cc::Background(), *children[i]).has_value());
    EXPECT_TRUE(p->AddNodeLink("c" + std::to_string(i), *children[i]).has_value());
  }
  EXPECT_TRUE(ds.Add(cc::Background(), *p).has_value());
  return p;
}

std::vector<cid::Cid> Sorted(std::vector<cid::Cid> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Pinner, ModesAndTexts) {
  for (int m = 0; m <= 5; ++m) {
    auto [name, ok] = ModeToString(static_cast<Mode>(m));
    ASSERT_TRUE(ok);
    EXPECT_EQ(StringToMode(name), (std::pair{static_cast<Mode>(m), true}));
  }
  EXPECT_EQ(ModeToString(static_cast<Mode>(9)), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(StringToMode("all"), (std::pair{Mode::Any, true}));
  EXPECT_FALSE(StringToMode("Recursive").second);
  auto k = Leaf("k")->Cid();
  EXPECT_EQ((Pinned{k, Mode::Direct, {}}).String(), "pinned: direct");
  EXPECT_EQ((Pinned{k, Mode::NotPinned, {}}).String(), "not pinned");
  EXPECT_EQ((Pinned{k, Mode::Indirect, k}).String(), "pinned via " + k.String());
  EXPECT_FALSE((Pinned{k, Mode::NotPinned, {}}).IsPinned());
}

TEST(Pinner, PinUnpinAndQueries) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto p = NewPinner(std::make_shared<ds_ns::MapDatastore>(), ds, MemDag());
  auto inner = Leaf("inner");
  auto sub = Tree(*ds, {inner}, "sub");
  auto root = Tree(*ds, {sub, Leaf("other")}, "root");
  auto alone = Leaf("alone");

  ASSERT_TRUE(p->Pin(ctx, *root, true).has_value());
  EXPECT_EQ(p->Pin(ctx, *root, false).error().Text(),
            root->Cid().String() + " already pinned recursively");
  ASSERT_TRUE(p->Pin(ctx, *alone, false).has_value());
  ASSERT_TRUE(p->Pin(ctx, *sub, false).has_value());
  EXPECT_EQ(p->IsPinned(ctx, root->Cid()).value(), (std::pair<std::string, bool>{"recursive", true}));
  EXPECT_EQ(p->IsPinned(ctx, alone->Cid()).value(), (std::pair<std::string, bool>{"direct", true}));
  EXPECT_EQ(p->IsPinned(ctx, inner->Cid()).value(),
            (std::pair<std::string, bool>{root->Cid().String(), true}));
  EXPECT_EQ(p->IsPinnedWithType(ctx, inner->Cid(), Mode::Direct).value().second, false);
  EXPECT_EQ(p->IsPinnedWithType(ctx, inner->Cid(), Mode::Indirect).value().second, true);
  EXPECT_EQ(p->IsPinnedWithType(ctx, alone->Cid(), Mode::Indirect).value().second, false);
  EXPECT_EQ(p->IsPinnedWithType(ctx, alone->Cid(), Mode::NotPinned).error().Text(),
            "invalid Pin Mode '4', must be one of {1, 2, 0, 3, 5}");

  // A recursive pin of a direct one moves it; a root inside another stays "recursive".
  ASSERT_TRUE(p->Pin(ctx, *sub, true).has_value());
  EXPECT_EQ(p->DirectKeys(ctx), (std::vector<cid::Cid>{alone->Cid()}));
  EXPECT_EQ(Sorted(p->RecursiveKeys(ctx)), Sorted({root->Cid(), sub->Cid()}));
  EXPECT_EQ(p->IsPinned(ctx, sub->Cid()).value().first, "recursive");

  // Answers in groups: direct answers in input order, indirect ones, then the unpinned.
  auto nowhere = Leaf("nowhere")->Cid();
  auto answers = p->CheckIfPinned(ctx, {nowhere, inner->Cid(), alone->Cid(), root->Cid()}).value();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], (Pinned{alone->Cid(), Mode::Direct, {}}));
  EXPECT_EQ(answers[1], (Pinned{root->Cid(), Mode::Recursive, {}}));
  EXPECT_EQ(answers[2].Key, inner->Cid());
  EXPECT_EQ(answers[2].Mode, Mode::Indirect);
  EXPECT_EQ(answers[3], (Pinned{nowhere, Mode::NotPinned, {}}));

  EXPECT_EQ(p->Unpin(ctx, root->Cid(), false).error().Text(),
            root->Cid().String() + " is pinned recursively");
  EXPECT_EQ(p->Unpin(ctx, inner->Cid(), true).error().Text(), "not pinned or pinned indirectly");
  EXPECT_TRUE(p->Unpin(ctx, alone->Cid(), true).has_value());
  EXPECT_TRUE(p->Unpin(ctx, root->Cid(), true).has_value());
  EXPECT_EQ(p->Unpin(ctx, alone->Cid(), false).error().Text(), "not pinned or pinned indirectly");

  p->PinWithMode(alone->Cid(), Mode::Direct);
  p->PinWithMode(alone->Cid(), Mode::Indirect);  // changes nothing
  EXPECT_EQ(p->DirectKeys(ctx), (std::vector<cid::Cid>{alone->Cid()}));
  p->RemovePinWithMode(alone->Cid(), Mode::Direct);
  EXPECT_TRUE(p->DirectKeys(ctx).empty());
  EXPECT_PANIC(p->RemovePinWithMode(alone->Cid(), Mode::Any), "unrecognized pin type");
}

TEST(Pinner, RecursivePinFetchesTheWholeDagAndCountsIt) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto p = NewPinner(std::make_shared<ds_ns::MapDatastore>(), ds, MemDag());
  helpers::DagBuilderParams params;
  params.Dagserv = ds;
  params.Maxlinks = 3;
  auto db = helpers::DagBuilderHelper::New(params, ipfs::unixfs::testutil::Split(
                                                       ipfs::unixfs::testutil::Chunks(10)))
                .value();
  auto file = ipfs::unixfs::importer::balanced::Layout(*db).value();
  auto tracker = std::make_shared<ProgressTracker>();
  auto pctx = cc::WithValue(ctx, kProgressKey, tracker);
  ASSERT_TRUE(p->Pin(pctx, *file, true).has_value());
  // 10 leaves, 4 nodes above them at depth 1, 2 at depth 2, and the root.
  EXPECT_EQ(tracker->Value(), 17);

  // A DAG with a block that is nowhere to be had cannot be pinned, and nothing changes.
  auto broken = ipld::ProtoNode::WithData(ToBytes("broken"));
  broken->AddRawLink({"gone", 5, Leaf("never stored")->Cid()});
  EXPECT_FALSE(p->Pin(ctx, *broken, true).has_value());
  EXPECT_EQ(p->RecursiveKeys(ctx), (std::vector<cid::Cid>{file->Cid()}));
}

TEST(Pinner, UpdateMovesARecursivePin) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto p = NewPinner(std::make_shared<ds_ns::MapDatastore>(), ds, MemDag());
  auto shared = Leaf("shared");
  auto v1 = Tree(*ds, {shared, Leaf("old")}, "v");
  auto v2 = Tree(*ds, {shared, Leaf("new")}, "v");
  auto stray = Leaf("stray")->Cid();
  EXPECT_TRUE(p->Update(ctx, stray, stray, true).has_value());
  EXPECT_EQ(p->Update(ctx, v1->Cid(), v2->Cid(), true).error().Text(),
            "'from' cid was not recursively pinned already");
  ASSERT_TRUE(p->Pin(ctx, *v1, true).has_value());
  ASSERT_TRUE(p->Update(ctx, v1->Cid(), v2->Cid(), false).has_value());
  EXPECT_EQ(Sorted(p->RecursiveKeys(ctx)), Sorted({v1->Cid(), v2->Cid()}));
  ASSERT_TRUE(p->Unpin(ctx, v2->Cid(), true).has_value());
  ASSERT_TRUE(p->Update(ctx, v1->Cid(), v2->Cid(), true).has_value());
  EXPECT_EQ(p->RecursiveKeys(ctx), (std::vector<cid::Cid>{v2->Cid()}));
  // A target that cannot be read fails with the CID named, and the pins stay.
  auto missing = Leaf("missing root")->Cid();
  EXPECT_EQ(p->Update(ctx, v2->Cid(), missing, true).error().Text(),
            "get " + missing.String() + ": merkledag: not found");
  EXPECT_EQ(p->RecursiveKeys(ctx), (std::vector<cid::Cid>{v2->Cid()}));
}

struct Repo {
  std::shared_ptr<ds_ns::LevelDatastore> ds;
  std::shared_ptr<DAGService> dag;
};

Repo OpenRepo(const std::string& path) {
  auto ds = ds_ns::LevelDatastore::Open(path, ds_ns::Compression::kDefault).value();
  auto dag = std::make_shared<DAGService>(std::make_shared<platform::blockstore::BlockService>(
      platform::blockstore::NewBlockstore(ds), nullptr));
  return {ds, dag};
}

std::vector<cid::Cid> MakeCids(size_t n, const std::string& tag) {
  std::vector<cid::Cid> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(cid::V0Prefix().Sum(ToBytes(tag + std::to_string(i))).value());
  }
  return out;
}

TEST(Pinner, FlushAndLoadThroughLevelDB) {
  auto ctx = cc::Background();
  platform::testing::TempDir dir;
  std::string path = (std::filesystem::path(dir.path) / "datastore").string();
  {
    auto repo = OpenRepo(path);
    EXPECT_EQ(LoadPinner(repo.ds, repo.dag, repo.dag).error().Text(),
              "cannot load pin state: datastore: key not found");
    // An empty pinner still writes a root with both links.
    auto p = NewPinner(repo.ds, repo.dag, repo.dag);
    ASSERT_TRUE(p->Flush(ctx).has_value());
    auto rootCid = cid::Cast(repo.ds->Get(pinDatastoreKey()).value()).value();
    auto root = std::dynamic_pointer_cast<ipld::ProtoNode>(repo.dag->Get(ctx, rootCid).value());
    ASSERT_EQ(root->Links().size(), 2u);
    EXPECT_EQ(root->Links()[0].Name, "direct");
    EXPECT_EQ(root->Links()[1].Name, "recursive");
    EXPECT_TRUE(root->Data().empty());
    EXPECT_EQ(Sorted(p->InternalPins(ctx)),
              Sorted({rootCid, root->Links()[0].Cid, emptyKey()}));  // both sets are equal
    ASSERT_TRUE(repo.ds->Close().has_value());
  }
  for (auto [nRec, nDir] : {std::pair<size_t, size_t>{8191, 3}, std::pair<size_t, size_t>{8192, 8193}}) {
    SCOPED_TRACE(nRec);
    std::vector<cid::Cid> rec = MakeCids(nRec, "r" + std::to_string(nRec));
    std::vector<cid::Cid> direct = MakeCids(nDir, "d" + std::to_string(nRec));
    std::vector<cid::Cid> internal;
    {
      auto repo = OpenRepo(path);
      auto p = NewPinner(repo.ds, repo.dag, repo.dag);
      for (const auto& c : rec) p->PinWithMode(c, Mode::Recursive);
      for (const auto& c : direct) p->PinWithMode(c, Mode::Direct);
      ASSERT_TRUE(p->Flush(ctx).has_value());
      internal = Sorted(p->InternalPins(ctx));
      ASSERT_TRUE(repo.ds->Close().has_value());
    }
    // The same folder opened again, as a restarted node opens it.
    auto repo = OpenRepo(path);
    auto loaded = LoadPinner(repo.ds, repo.dag, repo.dag).value();
    EXPECT_EQ(Sorted(loaded->RecursiveKeys(ctx)), Sorted(rec));
    EXPECT_EQ(Sorted(loaded->DirectKeys(ctx)), Sorted(direct));
    EXPECT_EQ(Sorted(loaded->InternalPins(ctx)), internal);
    EXPECT_EQ(loaded->IsPinned(ctx, rec.back()).value().first, "recursive");
    ASSERT_TRUE(repo.ds->Close().has_value());
  }
}

TEST(Pinner, LoadFailsClearlyOnBrokenState) {
  auto ctx = cc::Background();
  auto store = std::make_shared<ds_ns::MapDatastore>();
  auto dag = MemDag();
  auto missing = Leaf("not there")->Cid();
  ASSERT_TRUE(store->Put(pinDatastoreKey(), missing.ToBytes()).has_value());
  EXPECT_EQ(LoadPinner(store, dag, dag).error().Text(),
            "cannot find pinning root object: merkledag: not found");
  ASSERT_TRUE(store->Put(pinDatastoreKey(), ToBytes("garbage")).has_value());
  EXPECT_FALSE(LoadPinner(store, dag, dag).has_value());
  // A root without the "recursive" link.
  auto root = std::make_shared<ipld::ProtoNode>();
  ASSERT_TRUE(dag->Add(ctx, *root).has_value());
  ASSERT_TRUE(store->Put(pinDatastoreKey(), root->Cid().ToBytes()).has_value());
  EXPECT_EQ(LoadPinner(store, dag, dag).error().Text(),
            "cannot load recursive pins: no link by that name");
  // A set node with a bad header.
  auto bad = ipld::ProtoNode::WithData(ToBytes("\x05\x08\x02"));
  ASSERT_TRUE(dag->Add(ctx, *bad).has_value());
  auto root2 = std::make_shared<ipld::ProtoNode>();
  ASSERT_TRUE(root2->AddNodeLink("recursive", *bad).has_value());
  ASSERT_TRUE(dag->Add(ctx, *root2).has_value());
  ASSERT_TRUE(store->Put(pinDatastoreKey(), root2->Cid().ToBytes()).has_value());
  EXPECT_EQ(LoadPinner(store, dag, dag).error().Text(),
            "cannot load recursive pins: impossibly large Set header length");
}

}  // namespace
}  // namespace ipfs::pinner
