#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipfs/config/config.h"
#include "ipfs/core/corerepo/corerepo.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multihash.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::core::corerepo {
namespace {

namespace crypto = p2p::core::crypto;
namespace cc = platform::concurrency;
namespace ipld = platform::ipld;
using namespace std::chrono_literals;

config::Config Cfg() {
  auto kp = crypto::GenerateKeyPairWithReader(1, 0, [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 3);
    return platform::Result<void>{};
  });
  std::ostringstream out;
  return config::InitWithKey(out, kp.value().first).value();
}

std::shared_ptr<ipld::RawNode> Raw(const std::string& s) { return std::make_shared<ipld::RawNode>(platform::ToBytes(s)); }

// An offline node over a real repository (flat-file blocks, LevelDB datastore) in a temporary
// folder.
struct RepoNode {
  platform::testing::TempDir dir{"corerepo"};
  std::string root = dir.path.string() + "/repo";
  std::shared_ptr<Node> n;
  Context ctx = cc::Background();

  RepoNode() {
    repo::fsrepo::EnsureDiskStoresForTest();
    EXPECT_TRUE(repo::fsrepo::Init(root, Cfg()));
    auto r = repo::fsrepo::Open(root);
    EXPECT_TRUE(r) << r.error().Text();
    auto built = node::NewNode(ctx, node::BuildCfg{.Repo = *r});
    EXPECT_TRUE(built) << built.error().Text();
    n = *built;
  }
  ~RepoNode() { (void)n->Close(); }

  void Put(const ipld::Node& node) { ASSERT_TRUE(n->DAG->Add(ctx, node)); }
  bool Has(const ipld::Node& node) { return n->Blockstore->Has(node.Cid()).value(); }
  std::set<std::string> Collect(Result<void>* outcome = nullptr) {
    std::set<std::string> removed;
    auto r = CollectResult(ctx, GarbageCollectAsync(*n, ctx),
                           [&](const gc::Cid& c) { removed.insert(c.String()); });
    if (outcome) *outcome = r;
    else EXPECT_TRUE(r) << r.error().Text();
    return removed;
  }
};

TEST(GarbageCollector, KeepsPinnedAndFilesRootAndRemovesTheRest) {
  RepoNode t;
  auto leaf = Raw("pinned leaf");
  auto parent = ipld::ProtoNode::WithData(platform::ToBytes("parent"));
  ASSERT_TRUE(parent->AddNodeLink("leaf", *leaf));
  auto directChild = Raw("below a direct pin");
  auto direct = ipld::ProtoNode::WithData(platform::ToBytes("direct"));
  ASSERT_TRUE(direct->AddNodeLink("c", *directChild));
  auto loose1 = Raw("loose one");
  auto loose2 = Raw("loose two");
  for (const ipld::Node* x : std::initializer_list<const ipld::Node*>{leaf.get(), parent.get(), directChild.get(),
                                                                      direct.get(), loose1.get(), loose2.get()}) {
    t.Put(*x);
  }
  ASSERT_TRUE(t.n->Pinning->Pin(t.ctx, *parent, true));
  ASSERT_TRUE(t.n->Pinning->Pin(t.ctx, *direct, false));
  ASSERT_TRUE(t.n->Pinning->Flush(t.ctx));

  auto removed = t.Collect();
  EXPECT_EQ(removed, (std::set<std::string>{directChild->Cid().String(), loose1->Cid().String(), loose2->Cid().String()}));
  for (const ipld::Node* kept : std::initializer_list<const ipld::Node*>{leaf.get(), parent.get(), direct.get()}) {
    EXPECT_TRUE(t.Has(*kept)) << kept->Cid().String();
  }
  EXPECT_TRUE(t.n->Blockstore->Has(t.n->FilesRoot->Cid()).value());
  // A second run finds nothing more to remove.
  EXPECT_TRUE(t.Collect().empty());
}

TEST(GarbageCollector, AMissingBlockBelowAPinAbortsBeforeDeletingAnything) {
  RepoNode t;
  auto leaf = Raw("will go missing");
  auto parent = ipld::ProtoNode::WithData(platform::ToBytes("parent"));
  ASSERT_TRUE(parent->AddNodeLink("leaf", *leaf));
  auto sub = ipld::ProtoNode::WithData(platform::ToBytes("sub"));
  ASSERT_TRUE(parent->AddNodeLink("sub", *sub));
  auto loose = Raw("loose");
  t.Put(*leaf);
  t.Put(*sub);
  t.Put(*parent);
  t.Put(*loose);
  ASSERT_TRUE(t.n->Pinning->Pin(t.ctx, *parent, true));
  ASSERT_TRUE(t.n->Pinning->Flush(t.ctx));
  // A raw block needs no fetch for links; the missing node must be one that has links to read.
  ASSERT_TRUE(t.n->Blockstore->DeleteBlock(sub->Cid()));

  std::vector<gc::GCResult> items;
  auto ch = GarbageCollectAsync(*t.n, t.ctx);
  for (;;) {
    auto [r, ok] = ch.Recv();
    if (!ok) break;
    items.push_back(r);
  }
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0].Error);
  EXPECT_EQ(items[0].Kind, gc::FailureKind::CannotFetchLinks);
  EXPECT_EQ(items[0].Key, sub->Cid());
  EXPECT_EQ(items[0].Error->Text().rfind("could not retrieve links for " + sub->Cid().String() + ": ", 0), 0u);
  EXPECT_EQ(items[1].Error->Text(), gc::ErrCannotFetchAllLinks().Text());
  EXPECT_TRUE(t.Has(*loose));
  EXPECT_TRUE(t.Has(*leaf));

  // The same through CollectResult: both failures, joined.
  Result<void> outcome;
  t.Collect(&outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Text(),
            items[0].Error->Text() + "; " + gc::ErrCannotFetchAllLinks().Text());
}

TEST(GarbageCollector, APinWithAnInsecureHashAbortsWithTheVerboseHint) {
  RepoNode t;
  auto loose = Raw("kept because the mark failed");
  t.Put(*loose);
  // An MD5 identifier, as very old nodes made them.
  auto md5 = platform::cid::Cid::NewV1(0x55, platform::multiformats::EncodeMultihash(platform::Bytes(16, 0xab), 0xd5)).value();
  t.n->Pinning->PinWithMode(md5, pinner::Mode::Recursive);
  Result<void> outcome;
  auto removed = t.Collect(&outcome);
  EXPECT_TRUE(removed.empty());
  ASSERT_FALSE(outcome);
  std::string text = outcome.error().Text();
  EXPECT_EQ(text.rfind("\"potentially insecure hash functions not allowed", 0), 0u) << text;
  EXPECT_NE(text.find("\"\nPlease run 'ipfs pin verify' to list insecure hashes. If you want to read them, please "
                      "downgrade your zuln to 0.4.13\n; garbage collection aborted: could not retrieve some links"),
            std::string::npos)
      << text;
  EXPECT_TRUE(t.Has(*loose));
}

TEST(GarbageCollector, WaitsForAWriteHoldingThePinLockAndKeepsWhatItPinned) {
  RepoNode t;
  auto written = Raw("written during the collection request");
  auto loose = Raw("loose");
  t.Put(*loose);

  std::atomic<bool> locked{false}, gcDone{false}, sawRequest{false};
  std::thread writer([&] {
    auto lock = t.n->GCLocker->PinLock();
    locked = true;
    ASSERT_TRUE(t.n->DAG->Add(t.ctx, *written));
    // A long write checks for a waiting collection at a convenient point; it finishes its
    // pin before letting go.
    for (int i = 0; i < 2000 && !t.n->GCLocker->GCRequested(); ++i) std::this_thread::sleep_for(5ms);
    sawRequest = t.n->GCLocker->GCRequested();
    EXPECT_FALSE(gcDone.load());
    ASSERT_TRUE(t.n->Pinning->Pin(t.ctx, *written, false));
    ASSERT_TRUE(t.n->Pinning->Flush(t.ctx));
  });
  while (!locked) std::this_thread::sleep_for(1ms);
  auto removed = t.Collect();
  gcDone = true;
  writer.join();
  EXPECT_TRUE(sawRequest.load());
  EXPECT_TRUE(t.Has(*written));
  EXPECT_EQ(removed.count(loose->Cid().String()), 1u);
  EXPECT_EQ(removed.count(written->Cid().String()), 0u);
  // The lock was released: a pin lock can be had again.
  auto again = t.n->GCLocker->PinLock();
}

TEST(GarbageCollector, CancellingTheContextReleasesTheLockAndClosesTheStream) {
  RepoNode t;
  for (int i = 0; i < 300; ++i) t.Put(*Raw("block " + std::to_string(i)));
  auto [ctx, cancel] = cc::WithCancel(t.ctx);
  auto ch = GarbageCollectAsync(*t.n, ctx);
  auto first = ch.Recv();
  EXPECT_TRUE(first.ok);
  cancel();
  for (int i = 0; i < 1000; ++i) {
    auto [r, ok] = ch.Recv();
    if (!ok) break;
  }
  auto lock = t.n->GCLocker->PinLock();  // would wait for ever if the run kept the GC lock
  SUCCEED();
}

TEST(RepoStatistics, SizeTexts) {
  struct Case {
    std::string in;
    uint64_t want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"1G", 1'000'000'000, ""},
      {"1GiB", 1'073'741'824, ""},
      {"10GB", 10'000'000'000, ""},
      {"1.5k", 1'500, ""},
      {"1,5 kb", 15'000, ""},
      {"42", 42, ""},
      {"7 b", 7, ""},
      {"2 TiB", 2'199'023'255'552, ""},
      {"1EiB", 1'152'921'504'606'846'976, ""},
      {"10 xb", 0, "unhandled size name: xb"},
      {"20EB", 0, "too large: 20EB"},
      {"GB", 0, "strconv.ParseFloat"},
  };
  for (const auto& c : cases) {
    auto r = ParseBytes(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text().substr(0, c.err.size()), c.err) << c.in << ": " << r.error().Text();
    }
  }
}

TEST(RepoStatistics, WatermarkArithmeticIsExact) {
  RepoNode t;
  struct Case {
    std::string max;
    int64_t watermark;
    uint64_t wantMax;
    uint64_t wantGC;
    bool fails;
  };
  std::vector<Case> cases = {
      {"1G", 90, 1'000'000'000, 900'000'000, false},
      // 18 EB × 90 does not fit in 64 bits; the share of it does and is exact.
      {"18EB", 90, 18'000'000'000'000'000'000u, 16'200'000'000'000'000'000u, false},
      {"18EB", 200, 0, 0, true},
      {"1G", -5, 0, 0, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageMax", c.max));
    ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageGCWatermark", c.watermark));
    auto g = NewGC(*t.n);
    if (c.fails) {
      EXPECT_FALSE(g) << c.max << " " << c.watermark;
      continue;
    }
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->StorageMax, c.wantMax);
    EXPECT_EQ(g->StorageGC, c.wantGC) << c.max;
  }
  // Empty settings get their defaults written.
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageMax", ""));
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageGCWatermark", 0));
  auto g = NewGC(*t.n);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->StorageMax, 10'000'000'000u);
  EXPECT_EQ(g->StorageGC, 9'000'000'000u);
  EXPECT_EQ((*t.n->Repo->Config())->Datastore.StorageMax, "10GB");
  EXPECT_EQ((*t.n->Repo->Config())->Datastore.StorageGCWatermark, 90);
}

TEST(RepoStatistics, WatermarkCheckCollectsOnlyAboveTheShare) {
  RepoNode t;
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageMax", "1G"));
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageGCWatermark", 90));
  auto loose = Raw("collected once above the watermark");
  t.Put(*loose);
  auto g = NewGC(*t.n).value();
  uint64_t usage = t.n->Repo->GetStorageUsage().value();
  ASSERT_LT(usage, 900'000'000u);
  ASSERT_TRUE(maybeGC(g, t.ctx, 900'000'000 - usage));
  EXPECT_TRUE(t.Has(*loose));
  ASSERT_TRUE(maybeGC(g, t.ctx, 900'000'001 - usage));
  EXPECT_FALSE(t.Has(*loose));
  // A zero period returns at once.
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.GCPeriod", "0s"));
  EXPECT_TRUE(PeriodicGC(t.ctx, *t.n));
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.GCPeriod", "soon"));
  EXPECT_FALSE(PeriodicGC(t.ctx, *t.n));
}

TEST(RepoStatistics, RepoStatReportsSizesCountsAndVersion) {
  RepoNode t;
  platform::testing::ScopedEnv env("IPFS_PATH", t.root.c_str());
  auto st = RepoStat(t.ctx, *t.n).value();
  uint64_t base = st.NumObjects;  // the empty files root and what the node keeps itself
  t.Put(*Raw("one"));
  t.Put(*Raw("two"));
  st = RepoStat(t.ctx, *t.n).value();
  EXPECT_EQ(st.NumObjects, base + 2);
  EXPECT_EQ(st.Version, "fs-repo@7");
  EXPECT_EQ(st.RepoPath, t.root);
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageMax", "1G"));
  st = RepoStat(t.ctx, *t.n).value();
  EXPECT_EQ(st.StorageMax, 1'000'000'000u);
  EXPECT_EQ(st.MarshalJSON(), "{\"RepoSize\":" + std::to_string(st.RepoSize) +
                                  ",\"StorageMax\":1000000000,\"NumObjects\":" + std::to_string(st.NumObjects) +
                                  ",\"RepoPath\":\"" + t.root + "\",\"Version\":\"fs-repo@7\"}");
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageMax", ""));
  EXPECT_EQ(RepoSize(t.ctx, *t.n).value().StorageMax, 18446744073709551615u);
  ASSERT_TRUE(t.n->Repo->SetConfigKey("Datastore.StorageMax", "lots"));
  EXPECT_FALSE(RepoSize(t.ctx, *t.n));
}

TEST(RepoStatistics, CollectResultJoinsFailuresAndCountsTheContextsEnd) {
  auto ch = Chan<gc::GCResult>::Make(4);
  gc::GCResult a, b, removed;
  a.Error = platform::Error("first");
  b.Error = platform::Error("second");
  removed.KeyRemoved = Raw("x")->Cid();
  ch.Send(a);
  ch.Send(removed);
  ch.Send(b);
  ch.Close();
  int calls = 0;
  auto r = CollectResult(cc::Background(), ch, [&](const gc::Cid&) { ++calls; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "first; second");
  EXPECT_EQ(calls, 1);

  auto open = Chan<gc::GCResult>::Make(1);
  gc::GCResult c;
  c.Error = platform::Error("only");
  open.Send(c);
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 50ms);
  auto ended = CollectResult(ctx, open);
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "only; context deadline exceeded");
}

}  // namespace
}  // namespace ipfs::core::corerepo
