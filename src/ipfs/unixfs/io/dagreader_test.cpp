#include "ipfs/unixfs/io/dagreader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "ipfs/unixfs/hamt/hamt.h"
#include "ipfs/unixfs/importer/layout.h"
#include "ipfs/unixfs/testutil.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/mount.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"
#include "platform/testing/temp_dir.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::io {
namespace {

using platform::ToBytes;
using platform::ToString;
using testutil::MemDag;
using testutil::Split;
namespace fs = platform::unixfs;
namespace helpers = importer::helpers;

std::shared_ptr<ipld::Node> Import(std::shared_ptr<DAGService> ds, std::vector<Bytes> chunks,
                                   bool trickle = false, int maxlinks = 174) {
  helpers::DagBuilderParams p;
  p.Dagserv = ds;
  p.Maxlinks = maxlinks;
  auto db = helpers::DagBuilderHelper::New(p, Split(std::move(chunks))).value();
  return (trickle ? importer::trickle::Layout(*db) : importer::balanced::Layout(*db)).value();
}

// Collects what a reader writes to it.
struct StringSink final : Writer {
  std::string got;
  Result<void> Write(ByteView b) override {
    got += platform::AsStringView(b);
    return {};
  }
};

std::string ReadN(DagReader& r, size_t n, std::optional<Error>* err = nullptr) {
  Bytes buf(n);
  auto res = r.Read(buf);
  if (err) *err = res.err;
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n));
}

std::string ReadAll(DagReader& r) {
  std::string out;
  for (;;) {
    std::optional<Error> err;
    out += ReadN(r, 7, &err);
    if (err) {
      EXPECT_TRUE(err->Is(ErrEOF())) << err->Text();
      return out;
    }
  }
}

TEST(UnixfsDagReader, ReadsInPiecesAndToTheEnd) {
  auto ds = MemDag();
  auto root = Import(ds, {ToBytes("abcd"), ToBytes("efgh"), ToBytes("ij")});
  auto r = NewDagReader(cc::Background(), root, ds).value();
  EXPECT_EQ(r->Size(), 10u);
  std::optional<Error> err;
  for (const char* want : {"abc", "def", "ghi"}) {
    EXPECT_EQ(ReadN(*r, 3, &err), want);
    EXPECT_FALSE(err.has_value());
  }
  EXPECT_EQ(ReadN(*r, 3, &err), "j");
  EXPECT_TRUE(err && err->Is(ErrEOF()));
  EXPECT_EQ(ReadN(*r, 3, &err), "");
  EXPECT_TRUE(err && err->Is(ErrEOF()));

  auto whole = NewDagReader(cc::Background(), root, ds).value();
  EXPECT_EQ(ReadN(*whole, 10, &err), "abcdefghij");
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(ReadN(*whole, 10, &err), "");
  EXPECT_TRUE(err && err->Is(ErrEOF()));
}

TEST(UnixfsDagReader, Seeks) {
  auto ds = MemDag();
  auto root = Import(ds, {ToBytes("abcd"), ToBytes("efgh"), ToBytes("ij")});
  auto r = NewDagReader(cc::Background(), root, ds).value();
  std::optional<Error> err;
  EXPECT_EQ(r->Seek(5, 0).pos, 5);
  EXPECT_EQ(ReadN(*r, 10, &err), "fghij");
  EXPECT_TRUE(err && err->Is(ErrEOF()));
  // Errors keep or report the position as documented.
  EXPECT_EQ(r->Seek(2, 0).pos, 2);
  auto bad = r->Seek(-1, 0);
  EXPECT_EQ(bad.err->Text(), "invalid offset");
  EXPECT_EQ(bad.pos, 2);
  EXPECT_EQ(r->Seek(0, 3).err->Text(), "invalid whence");
  EXPECT_EQ(r->Seek(-2, 2).pos, 8);
  EXPECT_EQ(ReadN(*r, 5), "ij");
  EXPECT_EQ(r->Seek(0, 1).pos, 10);
  EXPECT_EQ(r->Seek(-6, 1).pos, 4);
  EXPECT_EQ(ReadN(*r, 3), "efg");
  EXPECT_EQ(r->Seek(0, 0).pos, 0);
  EXPECT_EQ(ReadN(*r, 2), "ab");
  // Past the end: allowed, and the next read is the end of the stream.
  EXPECT_EQ(r->Seek(100, 0).pos, 100);
  EXPECT_EQ(ReadN(*r, 4, &err), "");
  EXPECT_TRUE(err && err->Is(ErrEOF()));
  // Seeking inside a deeper tree descends by block sizes.
  std::string text;
  std::vector<Bytes> chunks;
  for (int i = 0; i < 40; ++i) {
    std::string c = "<" + std::to_string(i) + ">";
    text += c;
    chunks.push_back(ToBytes(c));
  }
  for (bool trickle : {false, true}) {
    auto deep = Import(ds, chunks, trickle, 3);
    auto dr = NewDagReader(cc::Background(), deep, ds).value();
    EXPECT_EQ(ReadAll(*dr), text);
    for (size_t at : {size_t{0}, size_t{1}, size_t{17}, size_t{60}, text.size() - 1}) {
      ASSERT_EQ(dr->Seek(static_cast<int64_t>(at), 0).pos, static_cast<int64_t>(at));
      EXPECT_EQ(ReadAll(*dr), text.substr(at)) << at << " trickle " << trickle;
    }
  }
}

TEST(UnixfsDagReader, OpeningKinds) {
  auto ds = MemDag();
  auto raw = std::make_shared<ipld::RawNode>(ToBytes("hello"));
  auto rr = NewDagReader(cc::Background(), raw, ds).value();
  EXPECT_EQ(rr->Size(), 5u);
  EXPECT_EQ(ReadAll(*rr), "hello");
  struct Case {
    Bytes data;
    std::string err;
  };
  const Case cases[] = {
      {fs::FolderPBData(), "this dag node is a directory"},
      {fs::HAMTShardData({}, 256, 34).value(), "this dag node is a directory"},
      {fs::SymlinkData("a").value(), "cannot currently read symlinks"},
      {Bytes{0x08, 0x03}, "incorrectly formatted metadata object"},
      {Bytes{0x08, 0x09}, "unrecognized node type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewDagReader(cc::Background(), ipld::ProtoNode::WithData(c.data), ds).error().Text(),
              c.err);
  }
  // A Metadata node reads as its first child.
  auto file = Import(ds, {ToBytes("inside")});
  auto meta = ipld::ProtoNode::WithData(Bytes{0x08, 0x03});
  ASSERT_TRUE(meta->AddNodeLink("", *file).has_value());
  EXPECT_EQ(ReadAll(*NewDagReader(cc::Background(), meta, ds).value()), "inside");
  ASSERT_TRUE(ds->Add(cc::Background(), *raw).has_value());
  auto metaRaw = ipld::ProtoNode::WithData(Bytes{0x08, 0x03});
  ASSERT_TRUE(metaRaw->AddNodeLink("", *raw).has_value());
  EXPECT_EQ(NewDagReader(cc::Background(), metaRaw, ds).error().Text(),
            "expected protobuf dag node");
  // A missing child fails the read with the fetch error, after the bytes already copied.
  auto partial = ipld::ProtoNode::WithData(fs::FilePBData(std::nullopt, 0));
  auto leaf = ipld::ProtoNode::WithData(fs::FilePBData(ToBytes("xy"), 2));
  ASSERT_TRUE(ds->Add(cc::Background(), *leaf).has_value());
  ASSERT_TRUE(partial->AddNodeLink("", *leaf).has_value());
  partial->AddRawLink({"", 10, ipld::ProtoNode::WithData(ToBytes("gone"))->Cid()});
  auto pr = NewDagReader(cc::Background(), partial, ds).value();
  Bytes buf(10);
  auto res = pr->Read(buf);
  EXPECT_EQ(res.n, 2u);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_FALSE(res.err->Is(ErrEOF()));
}

TEST(UnixfsDagReader, InnerDataIgnoredAndSeekNeedsBlockSizes) {
  auto ds = MemDag();
  auto l1 = ipld::ProtoNode::WithData(fs::WrapData(ToBytes("hello")));
  auto l2 = ipld::ProtoNode::WithData(fs::WrapData(ToBytes("world")));
  for (auto& l : {l1, l2}) ASSERT_TRUE(ds->Add(cc::Background(), *l).has_value());
  // An inner node with its own Data beside two links, and only one block size.
  fs::FSNode rec = fs::FSNode::New(fs::TFile);
  rec.SetData(ToBytes("IGNORED"));
  rec.AddBlockSize(5);
  auto root = ipld::ProtoNode::WithData(rec.GetBytes().value());
  ASSERT_TRUE(root->AddNodeLink("", *l1).has_value());
  ASSERT_TRUE(root->AddNodeLink("", *l2).has_value());
  auto r = NewDagReader(cc::Background(), root, ds).value();
  EXPECT_EQ(ReadAll(*r), "helloworld");
  EXPECT_EQ(r->Seek(3, 0).err->Text(), "file does not support seeking");
  EXPECT_EQ(r->Seek(0, 0).pos, 0);
  EXPECT_EQ(ReadAll(*r), "helloworld");
}

TEST(UnixfsDagReader, WriteToAndClose) {
  auto ds = MemDag();
  auto root = Import(ds, {ToBytes("abcd"), ToBytes("efgh"), ToBytes("ij")});
  struct Sink final : Writer {
    std::string got;
    size_t failAfter = SIZE_MAX;
    Result<void> Write(ByteView b) override {
      if (got.size() + b.size() > failAfter) return platform::Err("disk full");
      got += platform::AsStringView(b);
      return {};
    }
  };
  auto r = NewDagReader(cc::Background(), root, ds).value();
  EXPECT_EQ(ReadN(*r, 2), "ab");
  Sink s;
  auto [n, err] = r->WriteTo(s);
  EXPECT_EQ(n, 8);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(s.got, "cdefghij");
  Sink failing;
  failing.failAfter = 5;
  auto r2 = NewDagReader(cc::Background(), root, ds).value();
  auto [n2, err2] = r2->WriteTo(failing);
  EXPECT_EQ(n2, 4);
  EXPECT_EQ(err2->Text(), "disk full");
  // After Close, fetches end with the context's error.
  auto r3 = NewDagReader(cc::Background(), root, ds).value();
  ASSERT_TRUE(r3->Close().has_value());
  std::optional<Error> e3;
  ReadN(*r3, 4, &e3);
  EXPECT_TRUE(e3 && e3->Is(cc::Canceled())) << (e3 ? e3->Text() : "none");
}

// Files read back from blocks on disk, where each leaf's bytes are a slice of the buffer its
// block file was read into: reads in small pieces (a leaf spread over many calls), one read of
// everything, a seek into a leaf and WriteTo all give the file's bytes.
TEST(UnixfsDagReader, ReadsFilesStoredInAFlatFileStore) {
  struct Case {
    std::string name;
    bool rawLeaves;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {"dag-pb leaves", false, {1000, 4096, 1, 70000, 333}},
      {"raw leaves", true, {1000, 4096, 1, 70000, 333}},
      {"one leaf", false, {5000}},
      {"one raw leaf", true, {5000}},
      {"empty leaves among full", false, {0, 10, 0, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    std::vector<Bytes> chunks;
    std::string want;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      Bytes b(c.chunks[i]);
      for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 31 + j * 7);
      want += ToString(b);
      chunks.push_back(std::move(b));
    }
    std::shared_ptr<ipld::Node> root;
    {
      auto flat = platform::datastore::FlatfsDatastore::CreateOrOpen(
          dir.File("blocks"), platform::datastore::ShardFunc{}, false);
      ASSERT_TRUE(flat.has_value()) << flat.error().Text();
      // Mounted under "/blocks" as in a repository, so the store sees one-element keys.
      auto mount = std::make_shared<platform::datastore::MountDatastore>(
          std::vector<platform::datastore::Mount>{{platform::datastore::Key("/blocks"), *flat}});
      auto ds = std::make_shared<DAGService>(std::make_shared<platform::blockstore::BlockService>(
          platform::blockstore::NewBlockstore(mount), nullptr));
      helpers::DagBuilderParams p;
      p.Dagserv = ds;
      p.Maxlinks = 3;  // inner nodes on two levels
      p.RawLeaves = c.rawLeaves;
      auto db = helpers::DagBuilderHelper::New(p, Split(chunks)).value();
      auto made = importer::balanced::Layout(*db).value();
      // The root as the store gives it back, not the node the import built.
      root = ds->Get(cc::Background(), made->Cid()).value();

      auto pieces = NewDagReader(cc::Background(), root, ds).value();
      EXPECT_EQ(pieces->Size(), want.size());
      EXPECT_EQ(ReadAll(*pieces), want);

      auto whole = NewDagReader(cc::Background(), root, ds).value();
      Bytes buf(want.size() + 10);
      auto res = whole->Read(buf);
      EXPECT_EQ(res.n, want.size());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n)), want);

      // Seek into the middle, read a little, then write the rest out.
      auto seeker = NewDagReader(cc::Background(), root, ds).value();
      size_t mid = want.size() / 2;
      ASSERT_FALSE(seeker->Seek(static_cast<int64_t>(mid), 0).err.has_value());
      std::string got = ReadN(*seeker, 3);
      StringSink sink;
      auto [n, err] = seeker->WriteTo(sink);
      EXPECT_FALSE(err.has_value());
      EXPECT_EQ(got + sink.got, want.substr(mid));

    }
  }
}

// How the store under a reader answers the questions read-ahead asks.
enum class Mode {
  kPlain,   // cannot tell what is in memory, as if every block were on disk: read-ahead runs
  kWarm,    // the flat-file store as it is (the test's block files are in the page cache)
  kPartly,  // as kWarm, but the blocks in `onDisk` are said to be on the disk only
};
const Mode kModes[] = {Mode::kPlain, Mode::kWarm, Mode::kPartly};
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kPlain:
      return "store that cannot tell";
    case Mode::kWarm:
      return "blocks in memory";
    case Mode::kPartly:
      return "a few blocks on disk";
  }
  return "";
}

// A blockstore over another that counts the reads asked of it, those under way and those on a
// thread other than `caller`'s.
class CountingStore final : public platform::blockstore::Blockstore {
 public:
  CountingStore(std::shared_ptr<platform::blockstore::Blockstore> bs, Mode mode)
      : bs_(std::move(bs)), mode_(mode) {}
  std::atomic<int> gets{0};      // blocks read (by Get, or from memory with the block)
  std::atomic<int> intos{0};     // blocks laid straight into the caller's memory
  std::atomic<int> calls{0};     // every question that reaches the store below
  std::atomic<int> inFlight{0};
  std::atomic<int> elsewhere{0};  // reads on a thread other than `caller`
  std::atomic<std::thread::id> caller{};
  std::vector<platform::cid::Cid> onDisk;  // set before the reads

  Result<ipld::Block> Get(const platform::cid::Cid& c) override {
    Enter();
    auto r = bs_->Get(c);
    gets.fetch_add(1);
    inFlight.fetch_sub(1);
    return r;
  }
  Result<ipld::Block> GetCached(const platform::cid::Cid& c) override {
    if (mode_ == Mode::kPlain) return Blockstore::GetCached(c);
    Enter();
    const bool refuse =
        mode_ == Mode::kPartly && std::find(onDisk.begin(), onDisk.end(), c) != onDisk.end();
    auto r = refuse ? Result<ipld::Block>(std::unexpected(platform::datastore::ErrNotCached()))
                    : bs_->GetCached(c);
    if (r) gets.fetch_add(1);
    inFlight.fetch_sub(1);
    return r;
  }
  Result<uint64_t> GetCachedInto(const platform::cid::Cid& c,
                                 platform::datastore::Pieces into) override {
    if (mode_ == Mode::kPlain) return Blockstore::GetCachedInto(c, into);
    Enter();
    const bool refuse =
        mode_ == Mode::kPartly && std::find(onDisk.begin(), onDisk.end(), c) != onDisk.end();
    auto r = refuse ? Result<uint64_t>(std::unexpected(platform::datastore::ErrNotCached()))
                    : bs_->GetCachedInto(c, into);
    size_t total = 0;
    for (auto p : into) total += p.size();
    if (r && *r == total) {
      gets.fetch_add(1);
      intos.fetch_add(1);
    }
    inFlight.fetch_sub(1);
    return r;
  }
  Result<void> DeleteBlock(const platform::cid::Cid& c) override { return bs_->DeleteBlock(c); }
  Result<bool> Has(const platform::cid::Cid& c) override { return bs_->Has(c); }
  Result<int64_t> GetSize(const platform::cid::Cid& c) override { return bs_->GetSize(c); }
  Result<void> Put(const ipld::Block& b) override { return bs_->Put(b); }
  Result<void> PutMany(const std::vector<ipld::Block>& bs) override { return bs_->PutMany(bs); }
  Result<void> AllKeys(const std::function<bool(const platform::cid::Cid&)>& fn) override {
    return bs_->AllKeys(fn);
  }
  void HashOnRead(bool enabled) override { bs_->HashOnRead(enabled); }

 private:
  void Enter() {
    inFlight.fetch_add(1);
    calls.fetch_add(1);
    if (std::this_thread::get_id() != caller.load()) elsewhere.fetch_add(1);
  }

  std::shared_ptr<platform::blockstore::Blockstore> bs_;
  const Mode mode_;
};

// A file of `leaves` leaves of `leafSize` bytes in a flat-file store in `dir`, read through a
// counting store: 200 leaves make a root over two inner nodes (174 links each at most).
struct StoredFile {
  StoredFile(const std::string& dir, size_t count, size_t leafSize, bool rawLeaves = false,
             Mode mode = Mode::kPlain) {
    auto flat = platform::datastore::FlatfsDatastore::CreateOrOpen(
                    dir, platform::datastore::ShardFunc{}, false)
                    .value();
    auto mount = std::make_shared<platform::datastore::MountDatastore>(
        std::vector<platform::datastore::Mount>{{platform::datastore::Key("/blocks"), flat}});
    store = std::make_shared<CountingStore>(platform::blockstore::NewBlockstore(mount), mode);
    ds = std::make_shared<DAGService>(
        std::make_shared<platform::blockstore::BlockService>(store, nullptr));
    std::vector<Bytes> chunks;
    for (size_t i = 0; i < count; ++i) {
      Bytes b(leafSize);
      for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 13 + j * 5 + 1);
      want += ToString(b);
      chunks.push_back(std::move(b));
    }
    helpers::DagBuilderParams p;
    p.Dagserv = ds;
    p.RawLeaves = rawLeaves;
    auto db = helpers::DagBuilderHelper::New(p, Split(std::move(chunks))).value();
    root = importer::balanced::Layout(*db).value();
    for (const auto& l : root->Links()) {
      auto inner = ds->Get(cc::Background(), l.Cid).value();
      inners.push_back(l.Cid);
      for (const auto& leaf : inner->Links()) leaves.push_back(leaf.Cid);
    }
    if (leaves.size() > 24) store->onDisk.assign(leaves.begin() + 20, leaves.begin() + 25);
    Reset();
  }
  // Counts from zero, with the calling thread as the reader's.
  void Reset() {
    store->gets = 0;
    store->intos = 0;
    store->calls = 0;
    store->elsewhere = 0;
    store->caller = std::this_thread::get_id();
  }
  std::shared_ptr<CountingStore> store;
  std::shared_ptr<DAGService> ds;
  std::shared_ptr<ipld::Node> root;
  std::vector<platform::cid::Cid> inners, leaves;  // in file order
  std::string want;
};

// Returns once every job posted to the blocking pool before the call has ended: one job per
// pool thread that waits until all of them run, so each thread has finished what it took before.
void DrainBlockingPool() {
  auto& pool = cc::ExecutorPool::Blocking();
  auto all = std::make_shared<std::latch>(static_cast<ptrdiff_t>(pool.Threads()) + 1);
  for (size_t i = 0; i < pool.Threads(); ++i) {
    cc::PostBlocking([all] { all->arrive_and_wait(); }, pool);
  }
  all->arrive_and_wait();
}

// The leaves ahead are read on the pool once the store has had to wait for the disk (or cannot
// tell), but every block is still read once, the bytes are the file's, and nothing asks the
// store after Close (or after the reader is gone): Close cancels what has not begun and waits
// for what has. Blocks in memory are read on the caller's thread only, and after a few blocks on
// disk the reader goes back to that once the blocks read ahead turn out to be in memory.
TEST(UnixfsDagReader, ReadsAheadOnceAndNothingAfterClose) {
  platform::testing::TempDir dir;
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    StoredFile f(dir.File(std::to_string(static_cast<int>(mode))), 200, 1000, false, mode);
    ASSERT_EQ(f.inners.size(), 2u);
    const int blocks = static_cast<int>(f.inners.size() + f.leaves.size());
    {
      auto r = NewDagReader(cc::Background(), f.root, f.ds).value();
      EXPECT_EQ(ReadAll(*r), f.want);
      DrainBlockingPool();
      EXPECT_EQ(f.store->gets.load(), blocks);
      if (mode == Mode::kWarm) { EXPECT_EQ(f.store->elsewhere.load(), 0); }
      if (mode == Mode::kPartly) {
        // Read-ahead starts at the first block on disk and ends once the blocks read ahead
        // turn out to be in memory: at most a window past the blocks that decide it (each
        // read ahead asks the store twice at most), far from the file's 202 blocks.
        EXPECT_LE(f.store->elsewhere.load(), 2 * (5 + 16 + 16));
      }
    }
    enum class End { kClose, kDestroy, kSeekThenClose };
    for (End end : {End::kClose, End::kDestroy, End::kSeekThenClose}) {
      SCOPED_TRACE(static_cast<int>(end));
      f.Reset();
      auto r = NewDagReader(cc::Background(), f.root, f.ds).value();
      EXPECT_EQ(ReadN(*r, 1500), f.want.substr(0, 1500));
      if (end == End::kSeekThenClose) {
        ASSERT_EQ(r->Seek(150500, 0).pos, 150500);
        EXPECT_EQ(ReadN(*r, 1000), f.want.substr(150500, 1000));
      }
      if (end == End::kDestroy) {
        r.reset();
      } else {
        ASSERT_TRUE(r->Close().has_value());
      }
      EXPECT_EQ(f.store->inFlight.load(), 0);
      int atClose = f.store->calls.load();
      // The window is bounded: far fewer blocks than the file's were asked for.
      EXPECT_LT(atClose, 60);
      DrainBlockingPool();
      EXPECT_EQ(f.store->calls.load(), atClose);
      if (r) {
        // What is left of the leaf in hand, then the context's error, with no read of the store.
        std::optional<Error> err;
        std::string rest;
        while (!err) rest += ReadN(*r, 10, &err);
        EXPECT_LT(rest.size(), 1000u);
        EXPECT_TRUE(err->Is(cc::Canceled())) << err->Text();
        EXPECT_EQ(f.store->calls.load(), atClose);
      }
    }
  }
}

// Seeks back and forth, each followed by reads across leaf and inner-node boundaries, give the
// file's bytes at each place: blocks read ahead for the old position are not served at the new.
TEST(UnixfsDagReader, SeeksWhileReadingAhead) {
  platform::testing::TempDir dir;
  for (Mode mode : kModes) for (bool raw : {false, true}) {
    SCOPED_TRACE(ModeName(mode));
    SCOPED_TRACE(raw ? "raw leaves" : "dag-pb leaves");
    StoredFile f(dir.File(std::string(raw ? "raw" : "pb") + std::to_string(static_cast<int>(mode))),
                 200, 1000, raw, mode);
    auto r = NewDagReader(cc::Background(), f.root, f.ds).value();
    const int64_t size = static_cast<int64_t>(f.want.size());
    struct Step {
      int64_t offset;
      int whence;
      int64_t pos;
      size_t n;
    };
    const Step steps[] = {
        {0, 1, 0, 2500},          {173500, 0, 173500, 3000}, {-100000, 1, 76500, 10},
        {-50, 2, size - 50, 500}, {0, 0, 0, 200000},         {1000, 0, 1000, 1},
        {173999, 0, 173999, 2},   {size, 0, size, 10},       {5, 0, 5, 199995},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.pos);
      auto sr = r->Seek(s.offset, s.whence);
      ASSERT_FALSE(sr.err.has_value()) << sr.err->Text();
      ASSERT_EQ(sr.pos, s.pos);
      std::string want = f.want.substr(static_cast<size_t>(s.pos), s.n);
      EXPECT_EQ(ReadN(*r, s.n), want);
    }
    ASSERT_TRUE(r->Close().has_value());
    EXPECT_EQ(f.store->inFlight.load(), 0);
    int atClose = f.store->calls.load();
    DrainBlockingPool();
    EXPECT_EQ(f.store->calls.load(), atClose);
  }
}

// A block missing from the store, one whose bytes do not decode or are not the file's, in the
// middle of the file: the reader hands out every byte before it and then the error a fetch of
// that block (or the reading of its bytes) gives, whether the caller reads in small pieces, in
// one read (where leaves in memory are laid straight into the caller's buffer) or through
// WriteTo.
TEST(UnixfsDagReader, MissingOrBadBlockFailsWhereItLies) {
  struct Case {
    std::string name;
    bool raw;
    bool inner;   // the second inner node rather than a leaf
    bool garble;  // bytes that do not decode rather than no block
    // The next leaf's bytes under the leaf's CID (a block of the same shape and size), read
    // with HashOnRead: refused by its hash.
    bool swap = false;
    // The leaf's own block with its record's type turned to Directory (same size and framing
    // but for that byte): refused by its decoding.
    bool retype = false;
  };
  const Case cases[] = {
      {"missing leaf", false, false, false},
      {"missing raw leaf", true, false, false},
      {"leaf that does not decode", false, false, true},
      {"missing inner node", false, true, false},
      {"inner node that does not decode", true, true, true},
      {"leaf with the next leaf's bytes", false, false, false, true},
      {"raw leaf with the next leaf's bytes", true, false, false, true},
      {"leaf whose record says directory", false, false, false, false, true},
  };
  for (Mode mode : kModes) for (const Case& c : cases) {
    SCOPED_TRACE(ModeName(mode));
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    StoredFile f(dir.File("blocks"), 200, 1000, c.raw, mode);
    // Leaf 100 lies under the first inner node; the second begins at leaf 174.
    const size_t at = c.inner ? 174 : 100;
    const platform::cid::Cid bad = c.inner ? f.inners[1] : f.leaves[at];
    const ipld::Block nextBlock = f.store->Get(f.leaves[at + 1]).value();
    const Bytes next(nextBlock.RawData().begin(), nextBlock.RawData().end());
    Bytes own;
    if (c.retype) {
      auto b = f.store->Get(bad).value();
      own.assign(b.RawData().begin(), b.RawData().end());
      size_t i = 1;  // past the node's Data tag and its length
      while (own[i] & 0x80) ++i;
      ASSERT_EQ(own[i + 1], 0x08);
      own[i + 2] = static_cast<uint8_t>(fs::TDirectory);
    }
    ASSERT_TRUE(f.store->DeleteBlock(bad).has_value());
    if (c.retype) { ASSERT_TRUE(f.store->Put(ipld::Block::WithCid(own, bad)).has_value()); }
    if (c.garble) {
      ASSERT_TRUE(f.store->Put(ipld::Block::WithCid(ToBytes("\xff\xff not a node"), bad)).has_value());
    }
    if (c.swap) {
      ASSERT_TRUE(f.store->Put(ipld::Block::WithCid(next, bad)).has_value());
      f.store->HashOnRead(true);
    }
    // The error of fetching the block, or (a block that decodes) of reading its bytes.
    auto direct = f.ds->Get(cc::Background(), bad);
    std::string wantErr;
    if (c.retype) {
      ASSERT_TRUE(direct.has_value()) << direct.error().Text();
      auto data = fs::ReadUnixFSNodeDataShared(**direct);
      ASSERT_FALSE(data.has_value());
      wantErr = data.error().Text();
    } else {
      ASSERT_FALSE(direct.has_value());
      wantErr = direct.error().Text();
    }
    const std::string before = f.want.substr(0, at * 1000);

    auto pieces = NewDagReader(cc::Background(), f.root, f.ds).value();
    std::string got;
    std::optional<Error> err;
    while (!err) got += ReadN(*pieces, 700, &err);
    EXPECT_EQ(got, before);
    EXPECT_EQ(err->Text(), wantErr);

    auto whole = NewDagReader(cc::Background(), f.root, f.ds).value();
    got = ReadN(*whole, f.want.size(), &err);
    EXPECT_EQ(got, before);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), wantErr);

    StringSink sink;
    auto writer = NewDagReader(cc::Background(), f.root, f.ds).value();
    auto [n, werr] = writer->WriteTo(sink);
    EXPECT_EQ(n, static_cast<int64_t>(before.size()));
    EXPECT_EQ(sink.got, before);
    ASSERT_TRUE(werr.has_value());
    EXPECT_EQ(werr->Text(), wantErr);
  }
}

// Leaves whose blocks are in memory are read straight into the caller's buffer whenever all of
// a leaf's bytes fit in what is left of it; a leaf that does not fit (or a block on disk) is read
// the usual way and handed out over the calls that follow. Whatever the buffer, the bytes are
// the file's and each block is read once.
TEST(UnixfsDagReader, LeavesInMemoryLandInTheCallersBuffer) {
  struct Case {
    std::string name;
    bool raw;
    Mode mode;
    size_t buf;     // bytes asked per read
    int intos;      // leaves laid straight into the buffer, of 200
  };
  const Case cases[] = {
      {"one read of the whole file", false, Mode::kWarm, 200000 + 7, 200},
      {"one read of the whole file, raw leaves", true, Mode::kWarm, 200000 + 7, 200},
      {"a leaf per read", false, Mode::kWarm, 1000, 200},
      {"two and a half leaves per read", false, Mode::kWarm, 2500, 160},
      {"less than a leaf per read", true, Mode::kWarm, 999, 0},
      {"a store that cannot tell", false, Mode::kPlain, 200000, 0},
  };
  platform::testing::TempDir dir;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredFile f(dir.File(std::to_string(i++)), 200, 1000, c.raw, c.mode);
    auto r = NewDagReader(cc::Background(), f.root, f.ds).value();
    std::string got;
    std::optional<Error> err;
    while (!err) got += ReadN(*r, c.buf, &err);
    EXPECT_TRUE(err->Is(ErrEOF())) << err->Text();
    EXPECT_EQ(got, f.want);
    DrainBlockingPool();
    EXPECT_EQ(f.store->intos.load(), c.intos);
    EXPECT_EQ(f.store->gets.load(), 202);
    if (c.mode == Mode::kWarm) { EXPECT_EQ(f.store->elsewhere.load(), 0); }
  }
}

// Readers of one file on several threads at once (each its own reader, some seeking) each get
// the file's bytes, and closing them while others read leaves the others whole.
TEST(UnixfsDagReader, ConcurrentReadersOfOneFile) {
  platform::testing::TempDir dir;
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    StoredFile f(dir.File(std::to_string(static_cast<int>(mode))), 200, 1000, false, mode);
    std::vector<std::string> got(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        auto r = NewDagReader(cc::Background(), f.root, f.ds).value();
        if (t % 3 == 2) {
          // Half way first, then from the start: the two halves in file order.
          const int64_t half = static_cast<int64_t>(f.want.size() / 2);
          r->Seek(half, 0);
          std::string tail = ReadAll(*r);
          r->Seek(0, 0);
          got[t] = ReadN(*r, static_cast<size_t>(half)) + tail;
        } else if (t % 3 == 1) {
          // Stopped early: the others go on.
          got[t] = ReadN(*r, 12345);
          r->Close();
          got[t] += f.want.substr(12345);
        } else {
          got[t] = ReadAll(*r);
        }
      });
    }
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], f.want) << t;
  }
}

TEST(UnixfsDagReader, ResolveOnceThroughPlainAndShardedDirectories) {
  auto ctx = cc::Background();
  auto ds = MemDag();
  auto a = ipld::ProtoNode::WithData(fs::FilePBData(ToBytes("A"), 1));
  auto s = hamt::Shard::NewShard(ds, 256).value();
  ASSERT_TRUE(s->Set(ctx, "a", *a).has_value());
  auto shardRoot = s->Node().value();
  auto got = ResolveUnixfsOnce(ctx, ds, shardRoot, {"a", "b"}).value();
  EXPECT_EQ(got.link.Cid, a->Cid());
  EXPECT_EQ(got.rest, (std::vector<std::string>{"b"}));
  EXPECT_EQ(ResolveUnixfsOnce(ctx, ds, shardRoot, {"zz"}).error().Text(), "file does not exist");
  auto dir = fs::EmptyDirNode();
  ASSERT_TRUE(dir->AddNodeLink("a", *a).has_value());
  auto plain = ResolveUnixfsOnce(ctx, ds, dir, {"a"}).value();
  EXPECT_EQ(plain.link.Cid, a->Cid());
  EXPECT_TRUE(plain.rest.empty());
  EXPECT_FALSE(ResolveUnixfsOnce(ctx, ds, dir, {"missing"}).has_value());
}

// An exchange in front of another node's store: GetBlock fetches one block (a round trip) and
// Want fetches blocks without waiting for them, both storing what they fetch locally. It counts
// both, and how many blocks wanted ahead were not read yet when more were asked for.
class RemoteExchange final : public platform::blockstore::Exchange {
 public:
  RemoteExchange(std::shared_ptr<platform::blockstore::Blockstore> remote,
                 std::shared_ptr<platform::blockstore::Blockstore> local)
      : remote_(std::move(remote)), local_(std::move(local)) {}
  Result<ipld::Block> GetBlock(const cc::Context&, const platform::cid::Cid& c) override {
    fetched.push_back(c);
    return Copy(c);
  }
  Result<std::vector<ipld::Block>> GetBlocks(const cc::Context&, const std::vector<platform::cid::Cid>& cs) override {
    std::vector<ipld::Block> out;
    for (const auto& c : cs) {
      fetched.push_back(c);
      if (auto b = Copy(c)) out.push_back(*b);
    }
    return out;
  }
  Result<void> HasBlock(const ipld::Block&) override { return {}; }
  bool IsOnline() const override { return true; }
  Result<void> Close() override { return {}; }
  void Want(const std::vector<platform::cid::Cid>& cs) override {
    largestWant = std::max(largestWant, cs.size());
    for (const auto& c : cs) {
      wanted.push_back(c);
      wantedAt.push_back(progress ? *progress : 0);
      (void)Copy(c);
    }
  }

  std::vector<platform::cid::Cid> fetched, wanted;
  size_t largestWant = 0;
  // The reader's progress (bytes read) as the test counts it, and its value at each want.
  const uint64_t* progress = nullptr;
  std::vector<uint64_t> wantedAt;

 private:
  Result<ipld::Block> Copy(const platform::cid::Cid& c) {
    auto b = remote_->Get(c);
    if (b) (void)local_->Put(*b);
    return b;
  }
  std::shared_ptr<platform::blockstore::Blockstore> remote_, local_;
};

// A file whose blocks are on another node: once a block had to be fetched, the blocks of the
// links ahead are wanted before the walk reaches them, each once, so the walk itself fetches
// only the first block and none after (its next blocks have arrived), and the bytes are the
// file's. The wants ahead stop at 32 blocks or 8 MiB (by link sizes) past the walk.
TEST(UnixfsDagReader, BlocksFromTheNetworkAreWantedAheadOfTheWalkOnce) {
  struct Case {
    size_t leaves, leafSize, maxAhead;
  };
  for (const Case& tc : {Case{400, 1000, 32}, Case{20, 1 << 20, 8}}) {
    SCOPED_TRACE(tc.leafSize);
    auto remote = MemDag();
    std::vector<Bytes> chunks;
    std::string want;
    for (size_t i = 0; i < tc.leaves; ++i) {
      Bytes b(tc.leafSize);
      for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 7 + j * 3 + i / 256);
      want += ToString(b);
      chunks.push_back(std::move(b));
    }
    auto root = Import(remote, std::move(chunks));
    auto local = platform::blockstore::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>());
    auto ex = std::make_shared<RemoteExchange>(
        std::shared_ptr<platform::blockstore::Blockstore>(remote, &remote->Blocks().Store()), local);
    auto ds = std::make_shared<DAGService>(std::make_shared<platform::blockstore::BlockService>(local, ex));
    auto r = NewDagReader(cc::Background(), root, ds).value();
    EXPECT_EQ(ReadAll(*r), want);
    // The walk fetched the first leaf's inner node itself; everything after was wanted ahead.
    EXPECT_EQ(ex->fetched.size(), 1u);
    std::set<std::string> seen;
    for (const auto& c : ex->wanted) EXPECT_TRUE(seen.insert(c.String()).second) << "wanted twice: " << c.String();
    std::set<std::string> blocks;  // below the root
    for (const auto& l : root->Links()) {
      blocks.insert(l.Cid.String());
      for (const auto& leaf : remote->Get(cc::Background(), l.Cid).value()->Links()) blocks.insert(leaf.Cid.String());
    }
    EXPECT_EQ(ex->wanted.size() + ex->fetched.size(), blocks.size());
    EXPECT_LE(ex->largestWant, tc.maxAhead);
    EXPECT_GT(ex->largestWant, tc.maxAhead / 2);
  }
}

// Leaves of 64 KiB under inner nodes of 174 leaves (11 MiB each, more than the look-ahead's
// 32 blocks and 8 MiB): the leaves of the next inner node are wanted while the walk is still well inside the
// one before, as they are within one inner node. Before, the next inner node was asked for
// only once the walk had read the last leaf before it, and its leaves only once the walk had
// entered it: a round trip and a whole window's transfer of standstill at every inner node.
TEST(UnixfsDagReader, WantsAheadRunOnIntoTheNextInnerNode) {
  constexpr size_t kLeaves = 400, kLeafSize = 64 << 10;
  auto remote = MemDag();
  std::vector<Bytes> chunks;
  std::string want;
  for (size_t i = 0; i < kLeaves; ++i) {
    Bytes b(kLeafSize);
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 5 + j * 11 + j / 4096);
    want += ToString(b);
    chunks.push_back(std::move(b));
  }
  auto root = Import(remote, std::move(chunks));
  ASSERT_GE(root->Links().size(), 2u);
  auto local = platform::blockstore::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>());
  auto ex = std::make_shared<RemoteExchange>(
      std::shared_ptr<platform::blockstore::Blockstore>(remote, &remote->Blocks().Store()), local);
  uint64_t read = 0;
  ex->progress = &read;
  auto ds = std::make_shared<DAGService>(std::make_shared<platform::blockstore::BlockService>(local, ex));
  auto r = NewDagReader(cc::Background(), root, ds).value();
  std::string got;
  std::vector<uint8_t> buf(kLeafSize);
  for (;;) {
    auto [n, err] = r->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), n);
    read += n;
    if (err) break;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // Where each inner node's first leaf was wanted, against where that inner node's bytes begin.
  uint64_t begins = 0;
  for (size_t k = 0; k < root->Links().size(); ++k) {
    SCOPED_TRACE(k);
    auto inner = remote->Get(cc::Background(), root->Links()[k].Cid).value();
    const platform::cid::Cid first = inner->Links().front().Cid;
    auto at = std::find(ex->wanted.begin(), ex->wanted.end(), first);
    ASSERT_NE(at, ex->wanted.end());
    const uint64_t wantedAt = ex->wantedAt[static_cast<size_t>(at - ex->wanted.begin())];
    if (k > 0) {
      // Half a look-ahead (32 blocks here) or more before the walk got there.
      EXPECT_LE(wantedAt + 16 * kLeafSize, begins) << "wanted at " << wantedAt << ", begins at " << begins;
    }
    begins += inner->Links().size() * kLeafSize;
  }
}

// The next inner node is asked for as soon as the walk is inside the one before, not once the
// look-ahead's window reaches it: asked for last, behind the window's leaves, a holder sends it
// when the walk has all but read them, and the leaves below it could be asked for only then,
// with nothing else on the way. Leaves of 64 KiB under inner nodes of 174 (11 MiB each, more
// than the window's 8 MiB); the last inner node, smaller than the window, is asked for by the
// window as before. Each block is still wanted once and the bytes are the file's.
TEST(UnixfsDagReader, NextInnerNodeIsWantedAsTheWalkEntersTheOneBefore) {
  constexpr size_t kLeaves = 400, kLeafSize = 64 << 10;
  auto remote = MemDag();
  std::vector<Bytes> chunks;
  std::string want;
  for (size_t i = 0; i < kLeaves; ++i) {
    Bytes b(kLeafSize);
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 3 + j * 7 + j / 8192);
    want += ToString(b);
    chunks.push_back(std::move(b));
  }
  auto root = Import(remote, std::move(chunks));
  ASSERT_GE(root->Links().size(), 3u);
  auto local = platform::blockstore::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>());
  auto ex = std::make_shared<RemoteExchange>(
      std::shared_ptr<platform::blockstore::Blockstore>(remote, &remote->Blocks().Store()), local);
  uint64_t read = 0;
  ex->progress = &read;
  auto ds = std::make_shared<DAGService>(std::make_shared<platform::blockstore::BlockService>(local, ex));
  auto r = NewDagReader(cc::Background(), root, ds).value();
  std::string got;
  std::vector<uint8_t> buf(kLeafSize);
  for (;;) {
    auto [n, err] = r->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), n);
    read += n;
    if (err) break;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  std::set<std::string> seen;
  for (const auto& c : ex->wanted) EXPECT_TRUE(seen.insert(c.String()).second) << "wanted twice: " << c.String();
  uint64_t begins = 0, before = 0;
  for (size_t k = 0; k < root->Links().size(); ++k) {
    SCOPED_TRACE(k);
    const ipld::Link link = root->Links()[k];
    auto inner = remote->Get(cc::Background(), link.Cid).value();
    if (k > 0) {
      auto at = std::find(ex->wanted.begin(), ex->wanted.end(), link.Cid);
      ASSERT_NE(at, ex->wanted.end());
      const uint64_t wantedAt = ex->wantedAt[static_cast<size_t>(at - ex->wanted.begin())];
      if (link.Size > (8u << 20)) {
        // By the time the walk had read the first leaf of the inner node before it.
        EXPECT_LE(wantedAt, before + kLeafSize) << "wanted at " << wantedAt << ", the one before begins at " << before;
      } else {
        EXPECT_LT(wantedAt, begins);
      }
    }
    before = begins;
    begins += inner->Links().size() * kLeafSize;
  }
}

// More stored blocks than the look-ahead remembers having looked at (1,024): dag-pb leaves
// are remembered one each, so the memory fills while the look-ahead is walking the links of a
// stored inner node, out of that same memory. The walk must go on over links that stay alive
// (under the address sanitizer a freed list is caught at once), and the file still comes out
// whole with each block wanted once.
TEST(UnixfsDagReader, WantsAheadOverMoreStoredBlocksThanTheLookAheadRemembers) {
  constexpr size_t kLeaves = 1500, kLeafSize = 4 << 10;
  auto remote = MemDag();
  std::vector<Bytes> chunks;
  std::string want;
  for (size_t i = 0; i < kLeaves; ++i) {
    Bytes b(kLeafSize);
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 7 + j * 13 + j / 512);
    want += ToString(b);
    chunks.push_back(std::move(b));
  }
  auto root = Import(remote, std::move(chunks));
  ASSERT_GE(root->Links().size(), 8u);
  ASSERT_EQ(root->Links().front().Cid.Codec(), platform::multiformats::kCodecDagProtobuf);
  auto local = platform::blockstore::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>());
  auto ex = std::make_shared<RemoteExchange>(
      std::shared_ptr<platform::blockstore::Blockstore>(remote, &remote->Blocks().Store()), local);
  auto ds = std::make_shared<DAGService>(std::make_shared<platform::blockstore::BlockService>(local, ex));
  auto r = NewDagReader(cc::Background(), root, ds).value();
  std::string got;
  std::vector<uint8_t> buf(kLeafSize / 2);
  for (;;) {
    auto [n, err] = r->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), n);
    if (err) break;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  std::set<std::string> seen;
  for (const auto& c : ex->wanted) EXPECT_TRUE(seen.insert(c.String()).second) << "wanted twice: " << c.String();
  // Every leaf came by a want ahead or by the walk's own fetch.
  for (const auto& l : root->Links()) {
    for (const auto& leaf : remote->Get(cc::Background(), l.Cid).value()->Links()) {
      const bool came = seen.contains(leaf.Cid.String()) ||
                        std::find(ex->fetched.begin(), ex->fetched.end(), leaf.Cid) != ex->fetched.end();
      EXPECT_TRUE(came) << leaf.Cid.String();
    }
  }
}

}  // namespace
}  // namespace ipfs::unixfs::io
