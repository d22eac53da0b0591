#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/blockstore/arc.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/caching.h"
#include "platform/blockstore/dagservice.h"
#include "platform/blockstore/gc.h"
#include "platform/blockstore/idstore.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/mount.h"
#include "platform/ipld/protobuf.h"
#include "platform/metrics/registry.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/unixfs/data.h"
#include "platform/testing/page_cache.h"
#include "platform/testing/temp_dir.h"

namespace platform::blockstore {
namespace {

namespace fs = std::filesystem;
namespace mf = platform::multiformats;
using datastore::Key;
using ipld::Block;

// Counts the calls that reach the store below a cache.
class CountingStore final : public Blockstore {
 public:
  explicit CountingStore(std::shared_ptr<Blockstore> bs) : bs_(std::move(bs)) {}
  std::atomic<int> reads{0}, writes{0};
  Result<void> DeleteBlock(const cid::Cid& c) override {
    ++writes;
    return bs_->DeleteBlock(c);
  }
  Result<bool> Has(const cid::Cid& c) override {
    ++reads;
    return bs_->Has(c);
  }
  Result<Block> Get(const cid::Cid& c) override {
    ++reads;
    return bs_->Get(c);
  }
  Result<int64_t> GetSize(const cid::Cid& c) override {
    ++reads;
    return bs_->GetSize(c);
  }
  Result<Block> GetCached(const cid::Cid& c) override {
    ++reads;
    return bs_->GetCached(c);
  }
  Result<uint64_t> GetCachedInto(const cid::Cid& c, datastore::Pieces into) override {
    ++reads;
    return bs_->GetCachedInto(c, into);
  }

  Result<void> Put(const Block& b) override {
    ++writes;
    return bs_->Put(b);
  }
  Result<void> PutMany(const std::vector<Block>& bs) override {
    writes += static_cast<int>(bs.size());
    return bs_->PutMany(bs);
  }
  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override {
    return bs_->AllKeys(fn);
  }
  void HashOnRead(bool e) override { bs_->HashOnRead(e); }

 private:
  std::shared_ptr<Blockstore> bs_;
};

std::shared_ptr<Blockstore> MemStore(std::shared_ptr<datastore::Datastore>* ds = nullptr) {
  auto d = std::make_shared<datastore::MapDatastore>();
  if (ds) *ds = d;
  return NewBlockstore(d);
}

Block RawBlock(std::string_view s) { return ipld::RawNode(ToBytes(s)).AsBlock(); }

TEST(Blockstore, KeysStorageAndErrors) {
  auto dir = ipld::ProtoNode::WithData(unixfs::FolderPBData());
  Block b = dir->AsBlock();
  EXPECT_EQ(CidToDsKey(b.Cid()).String(),
            "/blocks/CIQFTFEEHEDF6KLBT32BFAGLXEZL4UWFNWM4LFTLMXQBCERZ6CMLX3Y");
  EXPECT_EQ(DsKeyToCid(CidToDsKey(b.Cid())).value(), b.Cid());
  EXPECT_FALSE(DsKeyToCid(Key("/blocks/lower")).has_value());

  std::shared_ptr<datastore::Datastore> ds;
  auto bs = MemStore(&ds);
  EXPECT_EQ(bs->Get(b.Cid()).error().Text(), "blockstore: block not found");
  EXPECT_TRUE(bs->GetSize(b.Cid()).error().Is(ErrNotFound()));
  EXPECT_FALSE(bs->Has(b.Cid()).value());
  ASSERT_TRUE(bs->Put(b).has_value());
  EXPECT_EQ(bs->Get(b.Cid()).value().RawData().size(), 4u);
  EXPECT_EQ(bs->GetSize(b.Cid()).value(), 4);
  // The same bytes under the version-1 CID are another key.
  EXPECT_FALSE(bs->Has(b.Cid().ToV1()).value());
  ASSERT_TRUE(bs->PutMany({RawBlock("a"), RawBlock("b"), b}).has_value());
  std::vector<cid::Cid> all;
  ASSERT_TRUE(bs->AllKeys([&](const cid::Cid& c) {
                all.push_back(c);
                return true;
              }).has_value());
  EXPECT_EQ(all.size(), 3u);
  size_t seen = 0;
  ASSERT_TRUE(bs->AllKeys([&](const cid::Cid&) { return ++seen < 2; }).has_value());
  EXPECT_EQ(seen, 2u);

  // Bytes changed under the store's feet are refused when reads are re-hashed.
  ASSERT_TRUE(ds->Put(CidToDsKey(b.Cid()), AsBytes("evil")).has_value());
  EXPECT_TRUE(bs->Get(b.Cid()).has_value());
  bs->HashOnRead(true);
  EXPECT_EQ(bs->Get(b.Cid()).error().Text(), "block in storage has different hash than requested");
  ASSERT_TRUE(bs->DeleteBlock(b.Cid()).has_value());
  ASSERT_TRUE(bs->DeleteBlock(b.Cid()).has_value());
  EXPECT_FALSE(bs->Has(b.Cid()).value());
}

TEST(Blockstore, OverTheMountedFlatFileStore) {
  platform::testing::TempDir tmp;
  const fs::path& root = tmp.path;
  auto flat = datastore::FlatfsDatastore::CreateOrOpen((root / "blocks").string(),
                                                       datastore::ShardFunc{}, true)
                  .value();
  auto ds = std::make_shared<datastore::MountDatastore>(std::vector<datastore::Mount>{
      {Key("/blocks"), flat}, {Key("/"), std::make_shared<datastore::MapDatastore>()}});
  auto bs = NewBlockstore(ds);
  Block b = RawBlock("hello");
  ASSERT_TRUE(bs->Put(b).has_value());
  std::string name = CidToDsKey(b.Cid()).BaseNamespace();
  EXPECT_TRUE(fs::exists(root / "blocks" / name.substr(name.size() - 3, 2) / (name + ".data")));
  EXPECT_EQ(bs->Get(b.Cid()).value().RawData().size(), 5u);
  size_t n = 0;
  ASSERT_TRUE(bs->AllKeys([&](const cid::Cid& c) {
                EXPECT_EQ(c, b.Cid());
                return ++n > 0;
              }).has_value());
  EXPECT_EQ(n, 1u);
}

// Reads from memory pass through the node's stack of blockstores (the GC lock, the
// identity CIDs, the caches, the block store over the mounted flat-file store): a stored block
// comes back from memory, an absent one is not found (and the cache remembers it), an
// identity CID carries its bytes, and a block whose file the page cache no longer holds is
// refused while Get still reads it. A store in memory that cannot tell says so.
TEST(Blockstore, ReadsFromMemoryThroughTheWrappers) {
  platform::testing::TempDir tmp;
  auto flat = datastore::FlatfsDatastore::CreateOrOpen(tmp.File("blocks"),
                                                       datastore::ShardFunc{}, true)
                  .value();
  auto ds = std::make_shared<datastore::MountDatastore>(std::vector<datastore::Mount>{
      {Key("/blocks"), flat}, {Key("/"), std::make_shared<datastore::MapDatastore>()}});
  auto counting = std::make_shared<CountingStore>(NewBlockstore(ds));
  CacheOpts o;
  o.HasBloomFilterSize = 0;
  auto cached = NewCachedBlockstore(counting, o).value();
  auto top = std::make_shared<GCBlockstore>(NewIdStore(cached), std::make_shared<GCLocker>());

  Block stored = RawBlock(std::string(200000, 's'));
  Block absent = RawBlock("absent");
  auto inline_ = cid::V1Prefix(mf::kCodecRaw, mf::kIdentity).Sum(AsBytes("inline")).value();
  ASSERT_TRUE(top->Put(stored).has_value());

  // The kernel may drop the file's pages at any moment (a busy machine's memory is short): a
  // read from memory refused while they should be there is followed by a Get, which brings them
  // back, and tried again.
  auto got = top->GetCached(stored.Cid());
  for (int attempt = 0;
       attempt < 20 && !got.has_value() && got.error().Is(datastore::ErrNotCached()); ++attempt) {
    EXPECT_TRUE(top->Get(stored.Cid()).has_value());
    got = top->GetCached(stored.Cid());
  }
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(std::ranges::equal(got->RawData(), stored.RawData()));
  EXPECT_EQ(ToString(top->GetCached(inline_).value().RawData()), "inline");

  EXPECT_TRUE(top->GetCached(absent.Cid()).error().Is(ErrNotFound()));
  int reads = counting->reads;
  EXPECT_TRUE(top->Get(absent.Cid()).error().Is(ErrNotFound()));
  EXPECT_EQ(counting->reads, reads);  // the absence was remembered

  // A block store over a datastore that cannot tell says so.
  auto mem = MemStore();
  ASSERT_TRUE(mem->Put(stored).has_value());
  EXPECT_TRUE(mem->GetCached(stored.Cid()).error().Is(datastore::ErrNotCached()));

  std::string path = flat->FilePathOf(CidToDsKey(stored.Cid()).BaseNamespace());
  // A busy disk can finish a read-ahead of the file's pages after the drop was seen to hold, and
  // a read of pages back in memory is rightly answered: the file is dropped again, a few times,
  // and one read of it while it is out must be refused.
  std::optional<decltype(top->GetCached(stored.Cid()))> cold;
  for (int attempt = 0; attempt < 5 && (!cold || cold->has_value()); ++attempt) {
    if (!platform::testing::DropFromPageCache(path)) {
      GTEST_SKIP() << "the kernel keeps the file's pages in memory";
    }
    cold.emplace(top->GetCached(stored.Cid()));
  }
  ASSERT_FALSE(cold->has_value());
  EXPECT_TRUE(cold->error().Is(datastore::ErrNotCached())) << cold->error().Text();
  EXPECT_TRUE(std::ranges::equal(top->Get(stored.Cid()).value().RawData(), stored.RawData()));
}

// The read into the caller's memory through the same wrappers: a block lands in the pieces
// only when they add up to its length, identity CIDs give their inline bytes, absences are
// remembered, a store that cannot tell says so, and with HashOnRead a block file whose bytes
// were changed in place is refused before the call succeeds (without it, its bytes are what Get
// gives).
TEST(Blockstore, ReadsIntoTheCallersMemoryThroughTheWrappers) {
  platform::testing::TempDir tmp;
  auto flat = datastore::FlatfsDatastore::CreateOrOpen(tmp.File("blocks"),
                                                       datastore::ShardFunc{}, true)
                  .value();
  auto ds = std::make_shared<datastore::MountDatastore>(std::vector<datastore::Mount>{
      {Key("/blocks"), flat}, {Key("/"), std::make_shared<datastore::MapDatastore>()}});
  auto counting = std::make_shared<CountingStore>(NewBlockstore(ds));
  CacheOpts o;
  o.HasBloomFilterSize = 0;
  auto cached = NewCachedBlockstore(counting, o).value();
  auto top = std::make_shared<GCBlockstore>(NewIdStore(cached), std::make_shared<GCLocker>());

  const std::string bytes(200000, 's');
  Block stored = RawBlock(bytes);
  Block absent = RawBlock("absent");
  auto inline_ = cid::V1Prefix(mf::kCodecRaw, mf::kIdentity).Sum(AsBytes("inline")).value();
  ASSERT_TRUE(top->Put(stored).has_value());

  // Reads `c` into pieces of `sizes` filled with 'x' first: the answer and what they hold.
  auto readInto = [&](Blockstore& bs, const cid::Cid& c, std::vector<size_t> sizes) {
    std::vector<Bytes> bufs;
    for (size_t n : sizes) bufs.emplace_back(n, 'x');
    std::vector<std::span<uint8_t>> pieces(bufs.begin(), bufs.end());
    auto r = bs.GetCachedInto(c, pieces);
    std::string laid;
    for (const Bytes& b : bufs) laid += std::string(b.begin(), b.end());
    return std::pair(r, laid);
  };
  // As above: pages the kernel dropped while they should be there are brought back by a Get.
  auto readIntoWhileCached = [&](const cid::Cid& c, std::vector<size_t> sizes) {
    auto got = readInto(*top, c, sizes);
    for (int attempt = 0; attempt < 20 && !got.first.has_value() &&
                          got.first.error().Is(datastore::ErrNotCached());
         ++attempt) {
      (void)top->Get(c);
      got = readInto(*top, c, sizes);
    }
    return got;
  };

  struct Case {
    const char* name;
    cid::Cid c;
    std::vector<size_t> sizes;
    uint64_t length;
    std::string laid;  // empty: unspecified
  };
  const Case cases[] = {
      {"stored block, framing around", stored.Cid(), {5, 199990, 5}, 200000, bytes},
      {"stored block, a byte short", stored.Cid(), {199999}, 200000, ""},
      {"stored block, a byte over", stored.Cid(), {100000, 100001}, 200000, ""},
      {"identity CID", inline_, {2, 4}, 6, "inline"},
      {"identity CID, a byte over", inline_, {7}, 6, std::string(7, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, laid] = readIntoWhileCached(c.c, c.sizes);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.length);
    if (!c.laid.empty()) {
      EXPECT_EQ(laid, c.laid);
    }
  }

  EXPECT_TRUE(readInto(*top, absent.Cid(), {6}).first.error().Is(ErrNotFound()));
  int reads = counting->reads;
  EXPECT_TRUE(readInto(*top, absent.Cid(), {6}).first.error().Is(ErrNotFound()));
  EXPECT_TRUE(top->Get(absent.Cid()).error().Is(ErrNotFound()));
  EXPECT_EQ(counting->reads, reads);  // the absence was remembered

  auto mem = MemStore();
  ASSERT_TRUE(mem->Put(stored).has_value());
  EXPECT_TRUE(readInto(*mem, stored.Cid(), {200000}).first.error().Is(datastore::ErrNotCached()));

  // The block file's bytes changed in place, its length kept.
  std::string path = flat->FilePathOf(CidToDsKey(stored.Cid()).BaseNamespace());
  const std::string changed = std::string(100000, 's') + "t" + std::string(99999, 's');
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << changed;
  }
  auto [plain, laidPlain] = readIntoWhileCached(stored.Cid(), {200000});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(laidPlain, changed);
  EXPECT_EQ(ToString(top->Get(stored.Cid()).value().RawData()), changed);
  top->HashOnRead(true);
  for (std::vector<size_t> sizes : {std::vector<size_t>{200000}, std::vector<size_t>{3, 199997}}) {
    auto [r, laid] = readInto(*top, stored.Cid(), sizes);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrHashMismatch())) << r.error().Text();
  }
  EXPECT_TRUE(top->Get(stored.Cid()).error().Is(ErrHashMismatch()));
  top->HashOnRead(false);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // A busy disk can finish a read-ahead of the file's pages after the drop was seen to hold, and
  // a read of pages back in memory is rightly answered: the file is dropped again, a few times,
  // and one read of it while it is out must be refused.
  std::optional<decltype(readInto(*top, stored.Cid(), {}).first)> cold;
  for (int attempt = 0; attempt < 5 && (!cold || cold->has_value()); ++attempt) {
    if (!platform::testing::DropFromPageCache(path)) {
      GTEST_SKIP() << "the kernel keeps the file's pages in memory";
    }
    cold.emplace(readInto(*top, stored.Cid(), {200000}).first);
  }
  ASSERT_FALSE(cold->has_value());
  EXPECT_TRUE(cold->error().Is(datastore::ErrNotCached())) << cold->error().Text();
  EXPECT_EQ(ToString(top->Get(stored.Cid()).value().RawData()), bytes);
}

TEST(ArcCache, KeepsFrequentEntriesThroughAScan) {
  Arc<int> arc(4);
  arc.Add("hot1", 1);
  arc.Add("hot2", 2);
  ASSERT_EQ(arc.Get("hot1"), 1);  // second use: frequent
  ASSERT_EQ(arc.Get("hot2"), 2);
  for (int i = 0; i < 20; ++i) arc.Add("scan" + std::to_string(i), i);
  EXPECT_EQ(arc.Get("hot1"), 1);
  EXPECT_EQ(arc.Get("hot2"), 2);
  EXPECT_LE(arc.Len(), 4u);
  EXPECT_FALSE(arc.Get("scan0").has_value());
  arc.Add("hot1", 10);
  EXPECT_EQ(arc.Get("hot1"), 10);
  arc.Remove("hot1");
  EXPECT_FALSE(arc.Get("hot1").has_value());
}

// A key evicted once and asked for again comes back as a frequent entry, which a scan of keys
// seen once does not push out.
TEST(ArcCache, AKeyEvictedAndAddedAgainOutlastsAScan) {
  Arc<int> arc(3);
  arc.Add("a", 1);
  for (int i = 0; i < 3; ++i) arc.Add("s" + std::to_string(i), i);
  ASSERT_FALSE(arc.Get("a").has_value());
  EXPECT_GE(arc.Ghosts(), 1u);
  arc.Add("a", 2);  // a ghost hit
  for (int i = 3; i < 12; ++i) arc.Add("s" + std::to_string(i), i);
  EXPECT_EQ(arc.Get("a"), 2);
  EXPECT_EQ(arc.Len(), 3u);
  EXPECT_LE(arc.Ghosts(), 3u);
  arc.Remove("a");
  EXPECT_FALSE(arc.Get("a").has_value());
  EXPECT_EQ(arc.Len(), 2u);
}

// Filled with CIDs by the ten thousand (a peer asking for blocks this node lacks fills the cache
// with absences), the cache costs about what its entries need: each resident key is kept once
// and a ghost only as its hash: about 210 bytes for an entry and a ghost together. Kept twice,
// and ghosts as whole keys, they cost 480.
TEST(ArcCache, ACacheFullOfCidsCostsAboutItsEntries) {
  constexpr size_t kCap = 32768;
  std::vector<std::string> keys;
  keys.reserve(4 * kCap);
  for (size_t i = 0; i < 4 * kCap; ++i) {
    keys.push_back(Block(ToBytes("absent " + std::to_string(i))).Cid().KeyString());
  }
  ASSERT_EQ(keys.front().size(), 34u);
  const size_t before = mallinfo2().uordblks;
  {
    Arc<int64_t> arc(kCap);
    for (const auto& k : keys) arc.Add(k, -1);
    ASSERT_EQ(arc.Len(), kCap);
    ASSERT_EQ(arc.Ghosts(), kCap);
    const size_t used = mallinfo2().uordblks - before;
    EXPECT_LT(used, kCap * 320) << used / kCap << " bytes per resident entry and its ghost";
  }
}

// A peek answers only for the frequent entry used last, whose Get would change nothing, and
// never changes what the cache keeps: two caches given the same uses, one peeked at throughout,
// answer every Get alike.
TEST(ArcCache, PeekAnswersTheFrontEntryAndChangesNothing) {
  Arc<int> arc(3);
  arc.Add("a", 1);
  EXPECT_FALSE(arc.PeekFront("a"));  // used once: recent, not frequent
  ASSERT_EQ(arc.Get("a"), 1);
  EXPECT_EQ(arc.PeekFront("a"), 1);
  arc.Add("b", 2);
  EXPECT_EQ(arc.PeekFront("a"), 1);  // b is recent only
  ASSERT_EQ(arc.Get("b"), 2);
  EXPECT_FALSE(arc.PeekFront("a"));
  EXPECT_EQ(arc.PeekFront("b"), 2);
  arc.Remove("b");
  EXPECT_FALSE(arc.PeekFront("b"));
  EXPECT_FALSE(arc.PeekFront("nothing"));

  Arc<int> plain(8), peeked(8);
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string k = "k" + std::to_string(rng() % 24);
    const unsigned op = rng() % 10;
    for (int side = 0; side < 2; ++side) {
      Arc<int>& c = side == 0 ? plain : peeked;
      if (side == 1) (void)c.PeekFront(k);
      if (op < 5) (void)c.Add(k, i);
      if (op == 9) c.Remove(k);
    }
    if (op >= 5 && op < 9) {
      ASSERT_EQ(plain.Get(k), peeked.Get(k)) << i;
    }
  }
  EXPECT_EQ(plain.Len(), peeked.Len());
}

TEST(CachedBlockstore, ArcAnswersKnownBlocksAndAbsences) {
  auto counting = std::make_shared<CountingStore>(MemStore());
  CacheOpts o;
  o.HasBloomFilterSize = 0;
  auto cached = NewCachedBlockstore(counting, o).value();
  Block a = RawBlock("a"), b = RawBlock("b");

  EXPECT_FALSE(cached->Has(a.Cid()).value());
  EXPECT_FALSE(cached->Has(a.Cid()).value());
  EXPECT_TRUE(cached->Get(a.Cid()).error().Is(ErrNotFound()));
  EXPECT_EQ(counting->reads, 1);  // the absence was remembered

  ASSERT_TRUE(cached->Put(a).has_value());
  ASSERT_TRUE(cached->Put(a).has_value());  // known present: not written again
  EXPECT_EQ(counting->writes, 1);
  EXPECT_TRUE(cached->Has(a.Cid()).value());
  EXPECT_EQ(cached->GetSize(a.Cid()).value(), 1);
  EXPECT_EQ(counting->reads, 1);
  EXPECT_EQ(cached->Get(a.Cid()).value().RawData().size(), 1u);  // bytes come from the store
  EXPECT_EQ(counting->reads, 2);

  ASSERT_TRUE(cached->DeleteBlock(a.Cid()).has_value());
  EXPECT_FALSE(cached->Has(a.Cid()).value());
  EXPECT_EQ(counting->reads, 2);
  ASSERT_TRUE(cached->PutMany({a, b}).has_value());
  EXPECT_TRUE(cached->Has(b.Cid()).value());
  EXPECT_EQ(counting->reads, 2);
}

// A size known in memory is answered through the node's stack without a look-up below the
// cache: learned by a write, a GetSize or a read, an absence learned by any question, and an
// identity CID's own size, and a delete is known as an absence. What the cache has not seen,
// and any size without an ARC, is "not in memory", and GetSize still answers it.
TEST(CachedBlockstore, KnownSizesAreAnsweredFromMemoryOnly) {
  auto counting = std::make_shared<CountingStore>(MemStore());
  CacheOpts o;
  o.HasBloomFilterSize = 0;
  auto cached = NewCachedBlockstore(counting, o).value();
  auto top = std::make_shared<GCBlockstore>(NewIdStore(cached), std::make_shared<GCLocker>());
  Block written = RawBlock("written"), asked = RawBlock("asked for"), read = RawBlock("read");
  Block absent = RawBlock("absent"), unseen = RawBlock("never seen");
  auto inline_ = cid::V1Prefix(mf::kCodecRaw, mf::kIdentity).Sum(AsBytes("inline")).value();
  ASSERT_TRUE(top->Put(written).has_value());
  // Stored below the cache: the cache learns of these only from the questions asked.
  ASSERT_TRUE(counting->PutMany({asked, read, unseen}).has_value());
  EXPECT_EQ(top->GetSize(asked.Cid()).value(), 9);
  EXPECT_TRUE(top->Get(read.Cid()).has_value());
  EXPECT_FALSE(top->Has(absent.Cid()).value());

  const int reads = counting->reads;
  struct Case {
    const char* what;
    cid::Cid c;
    int64_t size;  // -1: not found; -2: not in memory
  };
  const Case cases[] = {
      {"written", written.Cid(), 7}, {"asked for", asked.Cid(), 9}, {"read", read.Cid(), 4},
      {"absent", absent.Cid(), -1},  {"never seen", unseen.Cid(), -2}, {"identity", inline_, 6},
  };
  for (const Case& c : cases) {
    auto got = top->GetSizeCached(c.c);
    if (c.size >= 0) {
      EXPECT_EQ(got.value_or(-100), c.size) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_TRUE(got.error().Is(c.size == -1 ? ErrNotFound() : datastore::ErrNotCached())) << c.what;
    }
  }
  EXPECT_EQ(counting->reads, reads);
  EXPECT_EQ(top->GetSize(unseen.Cid()).value(), 10);

  ASSERT_TRUE(top->DeleteBlock(written.Cid()).has_value());
  EXPECT_TRUE(top->GetSizeCached(written.Cid()).error().Is(ErrNotFound()));

  // Without an ARC nothing is known, and a bare store knows nothing either.
  o.HasARCCacheSize = 0;
  auto noArc = NewCachedBlockstore(MemStore(), o).value();
  ASSERT_TRUE(noArc->Put(written).has_value());
  EXPECT_TRUE(noArc->GetSizeCached(written.Cid()).error().Is(datastore::ErrNotCached()));
  auto bare = MemStore();
  ASSERT_TRUE(bare->Put(written).has_value());
  EXPECT_TRUE(bare->GetSizeCached(written.Cid()).error().Is(datastore::ErrNotCached()));
}

// Only a store that keeps its blocks in memory says it never blocks, through every wrapper;
// one on disk, or over a datastore that cannot say, does not.
TEST(Blockstore, NeverBlocksOnlyOverMemory) {
  platform::testing::TempDir tmp;
  auto flat = datastore::FlatfsDatastore::CreateOrOpen(tmp.File("blocks"), datastore::ShardFunc{}, true).value();
  auto mounted = std::make_shared<datastore::MountDatastore>(std::vector<datastore::Mount>{
      {Key("/blocks"), std::make_shared<datastore::MapDatastore>()}});
  auto stack = [](std::shared_ptr<Blockstore> bs) -> std::shared_ptr<Blockstore> {
    CacheOpts o;
    o.HasBloomFilterSize = 0;
    return std::make_shared<GCBlockstore>(NewIdStore(NewCachedBlockstore(std::move(bs), o).value()),
                                          std::make_shared<GCLocker>());
  };
  struct Case {
    const char* what;
    std::shared_ptr<Blockstore> bs;
    bool never;
  };
  const Case cases[] = {
      {"memory", MemStore(), true},
      {"memory, wrapped", stack(MemStore()), true},
      {"flat files", NewBlockstore(flat), false},
      {"flat files, wrapped", stack(NewBlockstore(flat)), false},
      {"memory behind a mount", NewBlockstore(mounted), false},
      {"a store of its own", std::make_shared<CountingStore>(MemStore()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bs->NeverBlocks(), c.never) << c.what;
}

TEST(CachedBlockstore, BloomFilterAnswersAbsencesOnceFilled) {
  auto inner = MemStore();
  std::vector<Block> stored;
  for (int i = 0; i < 200; ++i) stored.push_back(RawBlock("block" + std::to_string(i)));
  ASSERT_TRUE(inner->PutMany(stored).has_value());
  auto counting = std::make_shared<CountingStore>(inner);
  CacheOpts o;
  o.HasARCCacheSize = 0;
  o.HasBloomFilterSize = 4096;
  auto cached = NewCachedBlockstore(counting, o).value();
  while (!cached->BloomActive()) std::this_thread::yield();

  int absentLookups = 0;
  for (int i = 0; i < 200; ++i) {
    int before = counting->reads;
    EXPECT_FALSE(cached->Has(RawBlock("absent" + std::to_string(i)).Cid()).value());
    absentLookups += counting->reads - before;
  }
  EXPECT_LT(absentLookups, 20);  // a few false positives at most
  // The filled filter knows absences in memory too, without an ARC.
  int known = 0;
  for (int i = 0; i < 200; ++i) {
    auto size = cached->GetSizeCached(RawBlock("absent" + std::to_string(i)).Cid());
    known += !size && size.error().Is(ErrNotFound());
  }
  EXPECT_GT(known, 180);
  EXPECT_TRUE(cached->GetSizeCached(stored[0].Cid()).error().Is(datastore::ErrNotCached()));
  for (const Block& b : stored) EXPECT_TRUE(cached->Has(b.Cid()).value());
  Block late = RawBlock("late");
  ASSERT_TRUE(cached->Put(late).has_value());
  EXPECT_TRUE(cached->Has(late.Cid()).value());
  cached->Close();
  cached->Close();
}

// The value of an exposed counter, or -1 when the registry has no such line.
double Exposed(metrics::Registry& reg, const std::string& name) {
  std::string text = reg.Expose().value();
  size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(CachedBlockstore, CountsLookupsAndHitsUnderItsScope) {
  metrics::Registry reg;
  auto inner = MemStore();
  Block b = RawBlock("counted");
  ASSERT_TRUE(inner->Put(b).has_value());
  CacheOpts o;
  o.HasBloomFilterSize = 1024;
  auto cached = NewCachedBlockstore(inner, o, &reg).value();
  while (!cached->BloomActive()) std::this_thread::yield();
  EXPECT_TRUE(cached->Has(b.Cid()).value());   // ARC miss, then remembered
  EXPECT_TRUE(cached->Has(b.Cid()).value());   // ARC hit
  EXPECT_EQ(cached->GetSize(b.Cid()).value(), 7);  // ARC hit (size unknown: asks the store)
  EXPECT_EQ(Exposed(reg, "bs_cache_arc_total"), 3);
  EXPECT_EQ(Exposed(reg, "bs_cache_arc_hits_total"), 2);
  EXPECT_EQ(Exposed(reg, "bs_cache_bloom_total"), 3);
  EXPECT_EQ(Exposed(reg, "bs_cache_bloom_hits_total"), 0);
  EXPECT_FALSE(cached->Has(RawBlock("never stored, surely absent").Cid()).value());
  EXPECT_EQ(Exposed(reg, "bs_cache_bloom_total"), 4);
  // A second cache of the same scope adds to the same counters.
  auto second = NewCachedBlockstore(inner, CacheOpts{0, 0, 8}, &reg).value();
  EXPECT_TRUE(second->Has(b.Cid()).value());
  EXPECT_GE(Exposed(reg, "bs_cache_arc_total"), 4);
  cached->Close();
}

TEST(CachedBlockstore, ConcurrentWritersLeaveTheCacheAgreeingWithTheStore) {
  // A small ARC, so entries are evicted and refilled under the writers, and one split into
  // shards, where each key's questions and updates meet in its shard.
  for (int64_t arc : {16, 4096}) {
  SCOPED_TRACE(arc);
  auto inner = MemStore();
  CacheOpts o;
  o.HasARCCacheSize = arc;
  o.HasBloomFilterSize = 1024;
  auto cached = NewCachedBlockstore(inner, o).value();
  std::vector<Block> blocks;
  for (int i = 0; i < 32; ++i) blocks.push_back(RawBlock("c" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int i = 0; i < 2000; ++i) {
        const Block& b = blocks[rng() % blocks.size()];
        switch (rng() % 5) {
          case 0:
            EXPECT_TRUE(cached->Put(b).has_value());
            break;
          case 4:  // with a block twice in one batch now and then
            EXPECT_TRUE(cached->PutMany({b, blocks[rng() % blocks.size()],
                                         blocks[rng() % blocks.size()]})
                            .has_value());
            break;
          case 1:
            EXPECT_TRUE(cached->DeleteBlock(b.Cid()).has_value());
            break;
          case 2:
            EXPECT_TRUE(cached->Has(b.Cid()).has_value());
            break;
          default:
            (void)cached->GetSize(b.Cid());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const Block& b : blocks) {
    EXPECT_EQ(cached->Has(b.Cid()).value(), inner->Has(b.Cid()).value()) << b.Cid().String();
  }
  cached->Close();
  }
}

// The ARC's capacity is shared among its shards: as many blocks as about half of it are all
// answered from memory afterwards, however the keys fall among the shards.
TEST(CachedBlockstore, TheArcKeepsWhatFitsItsSize) {
  for (int64_t arc : {300, 4096, 64 << 10}) {
    SCOPED_TRACE(arc);
    auto counting = std::make_shared<CountingStore>(MemStore());
    auto cached = NewCachedBlockstore(counting, CacheOpts{0, 0, arc}).value();
    std::vector<Block> blocks;
    for (int64_t i = 0; i < arc / 2; ++i) blocks.push_back(RawBlock("kept" + std::to_string(i)));
    ASSERT_TRUE(cached->PutMany(blocks));
    for (const Block& b : blocks) ASSERT_TRUE(cached->Has(b.Cid()).value());
    EXPECT_EQ(counting->reads, 0);
    // And no more than its size: twice as many again, each used twice as the first ones were,
    // push the first ones out.
    std::vector<Block> more;
    for (int64_t i = 0; i < arc * 2; ++i) more.push_back(RawBlock("more" + std::to_string(i)));
    for (const Block& b : more) {
      ASSERT_TRUE(cached->Put(b));
      ASSERT_TRUE(cached->Has(b.Cid()).value());
    }
    const int before = counting->reads;
    for (const Block& b : blocks) ASSERT_TRUE(cached->Has(b.Cid()).value());
    EXPECT_EQ(counting->reads - before, static_cast<int>(blocks.size()));
    cached->Close();
  }
}

TEST(CachedBlockstore, RefusesBadOptions) {
  struct Case {
    CacheOpts o;
    std::string error;
  };
  const Case cases[] = {
      {{-1, 7, 10}, "all options for cache need to be greater than zero"},
      {{10, -1, 10}, "all options for cache need to be greater than zero"},
      {{10, 7, -1}, "all options for cache need to be greater than zero"},
      {{10, 0, 10}, "bloom filter hash count can't be 0 when there is size set"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewCachedBlockstore(MemStore(), c.o).error().Text(), c.error);
  }
  EXPECT_TRUE(NewCachedBlockstore(MemStore(), {0, 0, 0}).has_value());
}

TEST(IdStore, IdentityCidsCarryTheirBlocks) {
  auto counting = std::make_shared<CountingStore>(MemStore());
  auto ids = NewIdStore(counting);
  auto c = cid::V1Prefix(mf::kCodecRaw, mf::kIdentity).Sum(AsBytes("inline")).value();
  EXPECT_TRUE(ids->Has(c).value());
  EXPECT_EQ(ToString(ids->Get(c).value().RawData()), "inline");
  EXPECT_EQ(ids->GetSize(c).value(), 6);
  ASSERT_TRUE(ids->Put(Block::WithCid(ToBytes("inline"), c)).has_value());
  ASSERT_TRUE(ids->DeleteBlock(c).has_value());
  EXPECT_EQ(counting->reads + counting->writes, 0);
  Block other = RawBlock("x");
  ASSERT_TRUE(ids->PutMany({Block::WithCid(ToBytes("inline"), c), other}).has_value());
  EXPECT_EQ(counting->writes, 1);
  EXPECT_TRUE(ids->Has(other.Cid()).value());
}

TEST(GCLocker, CollectionExcludesPinsAndIsSeenWaiting) {
  GCLocker locker;
  auto pin = locker.PinLock();
  auto pin2 = locker.PinLock();  // pin locks share
  std::atomic<bool> collected{false};
  std::thread gc([&] {
    auto l = locker.GCLock();
    collected = true;
  });
  while (!locker.GCRequested()) std::this_thread::yield();
  EXPECT_FALSE(collected);
  pin.Unlock();
  pin2.Unlock();
  gc.join();
  EXPECT_TRUE(collected);
  EXPECT_FALSE(locker.GCRequested());
  auto again = locker.GCLock();  // released: it can be taken again
  again.Unlock();
  auto p = locker.PinLock();
}

TEST(GCLocker, AWaitingCollectionKeepsNewPinLocksOut) {
  // An add holds a pin lock; a collection waits for it; a second add arrives. The second add
  // must wait behind the collection, or a stream of overlapping adds would starve it.
  GCLocker locker;
  auto first = locker.PinLock();
  std::mutex mu;
  std::vector<std::string> order;
  std::thread gc([&] {
    auto l = locker.GCLock();
    std::lock_guard lock(mu);
    order.push_back("gc");
  });
  while (!locker.GCRequested()) std::this_thread::yield();
  std::atomic<bool> secondIn{false};
  std::thread second([&] {
    auto l = locker.PinLock();
    secondIn = true;
    std::lock_guard lock(mu);
    order.push_back("pin");
  });
  // A pin lock that does not wait behind the collection is taken now; give it the chance.
  for (int i = 0; i < 20000 && !secondIn; ++i) std::this_thread::yield();
  EXPECT_FALSE(secondIn);
  first.Unlock();
  gc.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"gc", "pin"}));
}

// A store that stops inside PutMany, after the write and before the call returns, until
// released.
class GatedStore final : public Blockstore {
 public:
  explicit GatedStore(std::shared_ptr<Blockstore> bs) : bs_(std::move(bs)) {}
  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Result<void> PutMany(const std::vector<Block>& bs) override {
    auto r = bs_->PutMany(bs);
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return r;
  }
  Result<void> DeleteBlock(const cid::Cid& c) override { return bs_->DeleteBlock(c); }
  Result<bool> Has(const cid::Cid& c) override { return bs_->Has(c); }
  Result<Block> Get(const cid::Cid& c) override { return bs_->Get(c); }
  Result<int64_t> GetSize(const cid::Cid& c) override { return bs_->GetSize(c); }
  Result<void> Put(const Block& b) override { return bs_->Put(b); }
  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override {
    return bs_->AllKeys(fn);
  }
  void HashOnRead(bool enabled) override { bs_->HashOnRead(enabled); }

 private:
  std::shared_ptr<Blockstore> bs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

TEST(CachedBlockstore, ADeleteDuringAWriteOfManyLeavesTheCacheAgreeingWithTheStore) {
  auto gated = std::make_shared<GatedStore>(MemStore());
  auto cached = NewCachedBlockstore(gated, CacheOpts{0, 0, 64}).value();
  Block b = RawBlock("raced");
  std::thread writer([&] { EXPECT_TRUE(cached->PutMany({b, RawBlock("other")}).has_value()); });
  gated->WaitUntilHeld();  // the blocks are stored; the cache has not been told yet
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    EXPECT_TRUE(cached->DeleteBlock(b.Cid()).has_value());
    deleted = true;
  });
  // A delete that does not wait for the write to finish completes now; give it the chance.
  for (int i = 0; i < 20000 && !deleted; ++i) std::this_thread::yield();
  gated->Release();
  writer.join();
  deleter.join();
  EXPECT_FALSE(gated->Has(b.Cid()).value());
  EXPECT_FALSE(cached->Has(b.Cid()).value());
}

// A store whose writes of chosen blocks stop or fail. A PutMany or Put that carries the held
// block writes everything to the store below and then waits, before returning, until released:
// its blocks are visible below but their write has not returned, as a flat-file batch's are
// between its renames and the sync that makes them durable. One that carries the failing block
// writes the blocks before it and then fails, as a batch cut short by a full disk does.
class ChosenStore final : public Blockstore {
 public:
  explicit ChosenStore(std::shared_ptr<Blockstore> bs) : bs_(std::move(bs)) {}
  std::optional<cid::Cid> held, failing;

  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Result<void> PutMany(const std::vector<Block>& bs) override {
    for (const Block& b : bs) {
      if (failing && b.Cid() == *failing) return Err("disk full");
      if (auto r = bs_->Put(b); !r) return r;
    }
    for (const Block& b : bs) {
      if (held && b.Cid() == *held) Hold();
    }
    return {};
  }
  Result<void> Put(const Block& b) override { return PutMany({b}); }
  Result<void> DeleteBlock(const cid::Cid& c) override { return bs_->DeleteBlock(c); }
  Result<bool> Has(const cid::Cid& c) override { return bs_->Has(c); }
  Result<Block> Get(const cid::Cid& c) override { return bs_->Get(c); }
  Result<int64_t> GetSize(const cid::Cid& c) override { return bs_->GetSize(c); }
  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override {
    return bs_->AllKeys(fn);
  }
  void HashOnRead(bool enabled) override { bs_->HashOnRead(enabled); }

 private:
  void Hold() {
    std::unique_lock lock(mu_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  std::shared_ptr<Blockstore> bs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false, released_ = false;
};

std::vector<Block> NamedBlocks(const std::string& prefix, int n) {
  std::vector<Block> out;
  for (int i = 0; i < n; ++i) out.push_back(RawBlock(prefix + std::to_string(i)));
  return out;
}

// Waits (generously: a loaded machine is slow, not wrong) for `done`.
bool WaitFor(const std::atomic<bool>& done) {
  for (int i = 0; i < 60000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done;
}

// Two batches of 64 blocks each almost surely share a lock stripe of the cache (there are 256),
// as do 64 blocks already stored with the first batch's. A batch held inside its write must
// not hold back the other batch nor reads of those stored blocks; and no Has, Get or GetSize of
// a held block may report it before its batch has returned, though the store below shows it.
TEST(CachedBlockstore, BatchesWriteSideBySideAndNoReadSeesABlockBeforeItsBatchReturns) {
  const CacheOpts options[] = {{0, 0, 1024}, {4096, 7, 1024}, {4096, 7, 0}, {0, 0, 0}};
  for (const CacheOpts& o : options) {
    SCOPED_TRACE(::testing::Message() << "bloom " << o.HasBloomFilterSize << ", arc "
                                    << o.HasARCCacheSize);
    auto inner = MemStore();
    std::vector<Block> old = NamedBlocks("stored before ", 64);
    ASSERT_TRUE(inner->PutMany(old).has_value());
    auto chosen = std::make_shared<ChosenStore>(inner);
    auto cached = NewCachedBlockstore(chosen, o).value();
    while (o.HasBloomFilterSize > 0 && !cached->BloomActive()) std::this_thread::yield();
    std::vector<Block> first = NamedBlocks("held batch ", 64);
    std::vector<Block> second = NamedBlocks("free batch ", 64);
    chosen->held = first[17].Cid();
    // Remembered absences, which the held write must not leave standing either.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(cached->Has(first[i].Cid()).value());

    std::thread held([&] { EXPECT_TRUE(cached->PutMany(first).has_value()); });
    chosen->WaitUntilHeld();
    std::atomic<bool> released{false};
    std::atomic<int> early{0};
    std::vector<std::thread> readers;
    for (int i : {0, 5, 17, 63}) {
      readers.emplace_back([&, i] {
        const cid::Cid c = first[i].Cid();
        auto has = cached->Has(c);
        if (has && *has && !released) ++early;
        auto size = cached->GetSize(c);
        if (size && !released) ++early;
        auto got = cached->Get(c);
        if (got && !released) ++early;
        // "Absent" is a right answer while the write is under way (the remembered absences
        // and the Bloom filter give it at once); "present" is right only once it has returned.
      });
    }
    std::atomic<bool> freeDone{false};
    std::thread free([&] {
      EXPECT_TRUE(cached->PutMany(second).has_value());
      for (const Block& b : second) EXPECT_TRUE(cached->Has(b.Cid()).value());
      for (const Block& b : old) {
        EXPECT_TRUE(std::ranges::equal(cached->Get(b.Cid()).value().RawData(), b.RawData()));
        EXPECT_EQ(cached->GetSize(b.Cid()).value(), static_cast<int64_t>(b.Size()));
      }
      freeDone = true;
    });
    EXPECT_TRUE(WaitFor(freeDone)) << "a batch or a read waited for a batch of other blocks";
    // Give a reader that does not wait for the held batch the chance to answer.
    for (int i = 0; i < 20000 && early == 0; ++i) std::this_thread::yield();
    released = true;
    chosen->Release();
    held.join();
    free.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(early, 0) << "a block was reported before its batch returned";
    for (const Block& b : first) EXPECT_TRUE(cached->Has(b.Cid()).value());
    cached->Close();
  }
}

// A write that fails may have stored some of its blocks or none: the cache must not claim any
// of them, whether it knew them as absent before or not at all.
TEST(CachedBlockstore, AFailedWriteLeavesNoEntryClaimingItsBlocks) {
  for (bool one : {false, true}) {
    SCOPED_TRACE(one ? "Put" : "PutMany");
    auto inner = MemStore();
    auto chosen = std::make_shared<ChosenStore>(inner);
    auto cached = NewCachedBlockstore(chosen, CacheOpts{0, 0, 1024}).value();
    std::vector<Block> blocks = NamedBlocks("failing batch ", one ? 1 : 16);
    chosen->failing = blocks.back().Cid();
    EXPECT_FALSE(cached->Has(blocks.front().Cid()).value());  // remembered absent
    auto r = one ? cached->Put(blocks[0]) : cached->PutMany(blocks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "disk full");
    // What the failed write did store is found in the store, and nothing it did not.
    for (const Block& b : blocks) {
      EXPECT_EQ(cached->Has(b.Cid()).value(), inner->Has(b.Cid()).value());
    }
    EXPECT_TRUE(cached->Get(blocks.back().Cid()).error().Is(ErrNotFound()));
    // The store then works again: the same write succeeds and its blocks are reported.
    chosen->failing.reset();
    ASSERT_TRUE((one ? cached->Put(blocks[0]) : cached->PutMany(blocks)).has_value());
    for (const Block& b : blocks) EXPECT_TRUE(cached->Has(b.Cid()).value());
  }
}

// An exchange that serves blocks from a map and records announcements.
class MapExchange final : public Exchange {
 public:
  std::map<std::string, Block> remote;
  std::vector<cid::Cid> announced;
  Result<Block> GetBlock(const concurrency::Context&, const cid::Cid& c) override {
    auto it = remote.find(c.KeyString());
    if (it == remote.end()) return std::unexpected(ErrNotFound());
    return it->second;
  }
  Result<std::vector<Block>> GetBlocks(const concurrency::Context& ctx,
                                       const std::vector<cid::Cid>& cids) override {
    std::vector<Block> out;
    for (const auto& c : cids) {
      if (auto b = GetBlock(ctx, c)) out.push_back(*b);
    }
    return out;
  }
  Result<void> HasBlock(const Block& b) override {
    announced.push_back(b.Cid());
    return {};
  }
  bool IsOnline() const override { return true; }
  Result<void> Close() override { return {}; }
};

TEST(BlockAndDagService, LocalThenExchangeAndDecoding) {
  auto ex = std::make_shared<MapExchange>();
  auto bserv = std::make_shared<BlockService>(MemStore(), ex);
  DAGService dag(bserv);
  auto ctx = concurrency::Background();

  auto dir = ipld::ProtoNode::WithData(unixfs::FolderPBData());
  ipld::RawNode leaf(ToBytes("leaf"));
  ipld::ProtoNode parent;
  ASSERT_TRUE(parent.AddNodeLink("leaf", leaf).has_value());
  ASSERT_TRUE(dag.AddMany(ctx, {dir, std::make_shared<ipld::RawNode>(leaf)}).has_value());
  ASSERT_TRUE(dag.Add(ctx, parent).has_value());
  ASSERT_TRUE(dag.Add(ctx, parent).has_value());  // already there: not announced twice
  EXPECT_EQ(ex->announced.size(), 3u);

  auto got = dag.Get(ctx, parent.Cid()).value();
  EXPECT_EQ(got->Links()[0].Cid, leaf.Cid());
  EXPECT_EQ(got->RawData(), parent.RawData());
  EXPECT_NE(dynamic_cast<ipld::RawNode*>(dag.Get(ctx, leaf.Cid()).value().get()), nullptr);

  // Missing locally: the exchange serves it.
  ipld::RawNode far(ToBytes("far away"));
  ex->remote.emplace(far.Cid().KeyString(), far.AsBlock());
  EXPECT_EQ(dag.Get(ctx, far.Cid()).value()->Cid(), far.Cid());
  ipld::RawNode nowhere(ToBytes("nowhere"));
  EXPECT_FALSE(dag.Get(ctx, nowhere.Cid()).has_value());

  auto many = dag.GetMany(ctx, {leaf.Cid(), nowhere.Cid(), far.Cid()});
  ASSERT_EQ(many.size(), 3u);
  EXPECT_TRUE(many[0].has_value());
  EXPECT_TRUE(many[1].error().Is(ipld::ErrNotFound()));
  EXPECT_TRUE(many[2].has_value());

  auto [cctx, cancel] = concurrency::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(dag.Get(cctx, leaf.Cid()).error().Is(concurrency::Canceled()));

  ASSERT_TRUE(dag.RemoveMany(ctx, {leaf.Cid(), dir->Cid()}).has_value());
  // Offline: a missing block is the data layer's not-found error.
  DAGService offline(std::make_shared<BlockService>(MemStore(), nullptr));
  EXPECT_EQ(offline.Get(ctx, leaf.Cid()).error().Text(), "merkledag: not found");
  // A block that does not decode gives the decoder's error.
  auto bad = std::make_shared<BlockService>(MemStore(), nullptr);
  auto badCid = cid::V0Prefix().Sum(AsBytes("\x0a\x05")).value();
  ASSERT_TRUE(bad->AddBlock(Block::WithCid(ToBytes("\x0a\x05"), badCid)).has_value());
  EXPECT_EQ(DAGService(bad).Get(ctx, badCid).error().Text(), "unmarshal failed. unexpected EOF");
}

}  // namespace
}  // namespace platform::blockstore
