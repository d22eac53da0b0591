#include "ipfs/core/coreapi/coreapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "ipfs/core/coreapi/adder.h"
#include "ipfs/core/coreapi/dagparsers.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/ipld/cbor.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/testing/temp_dir.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::coreapi {
namespace {

namespace crypto = p2p::core::crypto;
namespace mf = platform::multiformats;
using httpapi::AddEvent;
using httpapi::AddSettings;
using httpapi::FileType;
using platform::testing::TempDir;

std::shared_ptr<files::Node> FileOf(std::string data) {
  return files::ReaderFile::FromString(std::move(data));
}

std::shared_ptr<files::Node> DirOf(std::vector<files::DirEntry> entries) {
  return std::make_shared<files::SliceDirectory>(std::move(entries));
}

std::string ReadAll(files::Node& n) {
  auto& f = dynamic_cast<files::File&>(n);
  std::string out;
  char buf[4096];
  while (true) {
    auto r = f.Read(buf, sizeof buf);
    EXPECT_TRUE(r.has_value());
    if (!r || *r == 0) return out;
    out.append(buf, *r);
  }
}

// An offline node over a repository on disk: blocks in the flat-file store, the rest in LevelDB.
class CoreApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo::fsrepo::EnsureDiskStoresForTest();
    const std::string root = dir.path.string() + "/repo";
    auto kp = crypto::GenerateKeyPair(static_cast<int>(crypto::KeyType_Ed25519), 0).value();
    std::ostringstream out;
    auto conf = config::InitWithKey(out, kp.first).value();
    ASSERT_TRUE(repo::fsrepo::Init(root, conf).has_value());
    auto r = repo::fsrepo::Open(root);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    node::BuildCfg cfg;
    cfg.Repo = *r;
    auto n = node::NewNode(cc::Background(), std::move(cfg));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    nd = *n;
    api = CoreAPI::NewCoreAPI(nd).value();
  }
  void TearDown() override {
    api.reset();
    if (nd) { ASSERT_TRUE(nd->Close().has_value()); }
  }

  // Adds and returns the root CID.
  Cid Add(std::shared_ptr<files::Node> n, AddSettings s = {}) {
    auto r = api->Unixfs().Add(ctx, std::move(n), std::move(s));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->cid : Cid();
  }
  // Adds with an events queue and returns the events.
  std::vector<AddEvent> AddEvents(std::shared_ptr<files::Node> n, AddSettings s = {}) {
    s.Events = cc::Chan<AddEvent>::Make(1024);
    auto r = api->Unixfs().Add(ctx, std::move(n), s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    s.Events.Close();
    std::vector<AddEvent> evs;
    while (true) {
      auto e = s.Events.Recv();
      if (!e.ok) break;
      evs.push_back(std::move(e.value));
    }
    return evs;
  }
  bool Has(const Cid& c) { return nd->Blockstore->Has(c).value(); }
  Cid PutObject(const std::string& json) {
    platform::http::StringBodyReader r(json);
    return api->Object().Put(ctx, r).value().cid;
  }

  TempDir dir;
  std::shared_ptr<node::IpfsNode> nd;
  std::shared_ptr<CoreAPI> api;
  Context ctx = cc::Background();
};

// ---- add ----

TEST_F(CoreApiTest, AddOfOneFileGivesItsKnownCidAndReadsBack) {
  auto evs = AddEvents(FileOf("hello world\n"));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Name, "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o");
  ASSERT_TRUE(evs[0].Path.has_value());
  EXPECT_EQ(evs[0].Path->text, "/ipfs/QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o");
  EXPECT_EQ(evs[0].Size, "20");
  const Cid c = evs[0].Path->cid;
  EXPECT_TRUE(Has(c));

  auto f = api->Unixfs().Get(ctx, Path{"/ipfs/" + c.String()});
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(ReadAll(**f), "hello world\n");
  EXPECT_TRUE(nd->Pinning->RecursiveKeys(ctx).empty());  // no pin unless asked
}

TEST_F(CoreApiTest, OnlyHashStoresNothingAndPinsNothing) {
  const std::string data(700000, 'q');  // several chunks
  AddSettings s;
  s.OnlyHash = true;
  s.Pin = true;
  const Cid hashed = Add(FileOf(data), s);
  EXPECT_FALSE(Has(hashed));
  EXPECT_TRUE(nd->Pinning->RecursiveKeys(ctx).empty());
  // The same content stored gives the same CID.
  EXPECT_EQ(Add(FileOf(data)), hashed);
  EXPECT_TRUE(Has(hashed));
  // Directories of an only-hash add stay out of the store too.
  auto tree = DirOf({{"x", FileOf("x-only-hash")}});
  const Cid dirCid = Add(tree, s);
  EXPECT_FALSE(Has(dirCid));
}

TEST_F(CoreApiTest, DirectoryEventsComeChildrenFirstAndSilentKeepsDirectories) {
  auto tree = [] {
    return DirOf({{"a.txt", FileOf("a")},
                  {"link", std::make_shared<files::Symlink>("a.txt")},
                  {"sub", DirOf({{"b.txt", FileOf("b")}, {"empty", DirOf({})}})}});
  };
  auto evs = AddEvents(tree());
  std::vector<std::string> names;
  for (const auto& e : evs) names.push_back(e.Name);
  // Files in walk order, then directories children first, the added directory last.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "link", "sub/b.txt", "sub/empty", "sub", ""}));
  for (const auto& e : evs) {
    ASSERT_TRUE(e.Path.has_value());
    EXPECT_EQ(e.Bytes, 0);
    EXPECT_FALSE(e.Size.empty());
  }

  AddSettings silent;
  silent.Silent = true;
  auto quiet = AddEvents(tree(), silent);
  std::vector<std::string> qnames;
  for (const auto& e : quiet) qnames.push_back(e.Name);
  EXPECT_EQ(qnames, (std::vector<std::string>{"sub/empty", "sub", ""}));
  EXPECT_EQ(quiet.back().Path->cid, evs.back().Path->cid);

  // An empty directory: one event with the empty name, and its CID is the result.
  auto empty = AddEvents(DirOf({}));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].Name, "");
  EXPECT_EQ(empty[0].Path->text, "/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn");
}

TEST_F(CoreApiTest, AddSettingsAreCompletedOrRefused) {
  // Another hash without a version: version 1 with raw leaves.
  AddSettings sha512;
  sha512.MhType = mf::kSha2_512;
  const Cid c = Add(FileOf("raw leaf"), sha512);
  EXPECT_EQ(c.Version(), 1u);
  EXPECT_EQ(c.Codec(), mf::kCodecRaw);
  AddSettings v1;
  v1.CidVersion = 1;
  EXPECT_EQ(Add(FileOf("v1 file"), v1).Codec(), mf::kCodecRaw);

  struct Case {
    std::function<void(AddSettings&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](AddSettings& s) { s.MhType = mf::kSha2_512, s.CidVersion = 0; },
       "CIDv0 only supports sha2-256"},
      {[](AddSettings& s) { s.MhType = mf::kSha2_512, s.CidVersion = 7; },
       "unknown CID version: 7"},
      {[](AddSettings& s) { s.CidVersion = 2; }, "unknown CID version: 2"},
      {[](AddSettings& s) { s.NoCopy = true, s.RawLeavesSet = true; },
       "nocopy option requires '--raw-leaves' to be enabled as well"},
      {[](AddSettings& s) { s.layout = static_cast<httpapi::Layout>(5); }, "unknown layout: 5"},
      {[](AddSettings& s) { s.Chunker = "size-0"; }, "chunker size must be greater than 0"},
      {[](AddSettings& s) { s.Chunker = "size-1048577"; },
       "chunker parameters may not exceed the maximum chunk size of 1048576"},
      {[](AddSettings& s) { s.Chunker = "wavelet"; }, "unrecognized chunker option: wavelet"},
  };
  for (const auto& k : cases) {
    AddSettings s;
    k.set(s);
    auto r = api->Unixfs().Add(ctx, FileOf("x"), s);
    ASSERT_FALSE(r.has_value()) << k.want;
    EXPECT_EQ(r.error().Text(), k.want);
  }
  AddSettings nocopy;
  nocopy.NoCopy = true;
  auto r = api->Unixfs().Add(ctx, FileOf("x"), nocopy);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with(
      "either the filestore or the urlstore must be enabled to use nocopy, see: "));
}

TEST_F(CoreApiTest, ProgressEventsEveryQuarterMebibyteAndAtTheEnd) {
  AddSettings s;
  s.Progress = true;
  const size_t size = 600 * 1024;
  auto evs = AddEvents(FileOf(std::string(size, 'p')), s);
  std::vector<int64_t> bytes;
  for (const auto& e : evs) {
    if (!e.Path) {
      EXPECT_EQ(e.Name, "");
      bytes.push_back(e.Bytes);
    }
  }
  ASSERT_GE(bytes.size(), 3u);
  for (size_t i = 1; i + 1 < bytes.size(); ++i) {
    EXPECT_GE(bytes[i] - bytes[i - 1], kProgressReaderIncrement);
  }
  EXPECT_EQ(bytes.back(), static_cast<int64_t>(size));
  // Progress without a queue reports nothing and still adds.
  AddSettings noQueue;
  noQueue.Progress = true;
  EXPECT_TRUE(Has(Add(FileOf(std::string(size, 'p')), noQueue)));
}

// A store that fails its writes after a number of blocks, as a full disk does.
class FillingStore final : public bs::Blockstore {
 public:
  FillingStore(std::shared_ptr<bs::Blockstore> b, int room) : b_(std::move(b)), room_(room) {}
  Result<void> DeleteBlock(const Cid& c) override { return b_->DeleteBlock(c); }
  Result<bool> Has(const Cid& c) override { return b_->Has(c); }
  Result<ipld::Block> Get(const Cid& c) override { return b_->Get(c); }
  Result<int64_t> GetSize(const Cid& c) override { return b_->GetSize(c); }
  Result<void> Put(const ipld::Block& b) override {
    if (room_-- <= 0) return platform::Err("no space left on device");
    return b_->Put(b);
  }
  Result<void> PutMany(const std::vector<ipld::Block>& bl) override {
    for (const auto& b : bl) {
      if (auto r = Put(b); !r) return r;
    }
    return {};
  }
  Result<void> AllKeys(const std::function<bool(const Cid&)>& fn) override {
    return b_->AllKeys(fn);
  }
  void HashOnRead(bool) override {}

 private:
  std::shared_ptr<bs::Blockstore> b_;
  std::atomic<int> room_;
};

TEST_F(CoreApiTest, AStoreFailureEndsTheAddWithItsError) {
  auto full = std::make_shared<CoreAPI>(*api);
  full->baseBlocks = std::make_shared<FillingStore>(nd->BaseBlocks, 40);
  AddSettings s;
  s.Pin = true;
  std::string data;
  for (int i = 0; i < 100; ++i) data += std::string(262144, static_cast<char>('A' + i % 50)) + std::to_string(i);
  auto r = full->Unixfs().Add(ctx, FileOf(data), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no space left on device");
  EXPECT_TRUE(nd->Pinning->RecursiveKeys(ctx).empty());
  // The node stays usable.
  EXPECT_TRUE(Has(Add(FileOf("after the failure"))));
}

// A directory whose iterator stops at one entry until a collection is waiting, as a long add
// meets a collection started meanwhile; it may then fail, as a broken upload does.
class GatedDir final : public files::Directory {
 public:
  GatedDir(std::vector<files::DirEntry> e, size_t gate, std::function<void()> atGate, bool fail,
           std::function<void()> atFail = {})
      : entries_(std::move(e)), gate_(gate), atGate_(std::move(atGate)), fail_(fail),
        atFail_(std::move(atFail)) {}
  std::unique_ptr<files::DirIterator> Entries() override {
    return std::make_unique<It>(*this);
  }

 private:
  struct It final : files::DirIterator {
    explicit It(GatedDir& d) : d(d) {}
    bool Next() override {
      ++i;
      if (i == d.gate_) d.atGate_();
      if (d.fail_ && i == d.gate_ + 1) {
        if (d.atFail_) d.atFail_();
        err = platform::Error("connection reset while reading the upload");
        return false;
      }
      return i < d.entries_.size();
    }
    const std::string& Name() const override { return d.entries_[i].name; }
    std::shared_ptr<files::Node> GetNode() const override { return d.entries_[i].node; }
    std::optional<platform::Error> Err() const override { return err; }
    GatedDir& d;
    size_t i = static_cast<size_t>(-1);
    std::optional<platform::Error> err;
  };
  std::vector<files::DirEntry> entries_;
  size_t gate_;
  std::function<void()> atGate_;
  bool fail_;
  std::function<void()> atFail_;
};

class GcRace {
 public:
  explicit GcRace(node::IpfsNode& n) : n_(n) {}
  ~GcRace() {
    if (gc_.joinable()) gc_.join();
  }
  // Starts a collection that waits for the pin lock, and returns once it waits.
  void Start() {
    gc_ = std::thread([this] {
      auto lock = n_.GCLocker->GCLock();
      pinnedDuringGc = n_.Pinning->RecursiveKeys(cc::Background());
      ran = true;
    });
    for (int i = 0; i < 20000 && !n_.GCLocker->GCRequested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Join() { gc_.join(); }

  std::atomic<bool> ran{false};
  std::vector<Cid> pinnedDuringGc;

 private:
  node::IpfsNode& n_;
  std::thread gc_;
};

std::vector<files::DirEntry> ManyFiles(int n) {
  std::vector<files::DirEntry> e;
  for (int i = 0; i < n; ++i) {
    e.push_back({"f" + std::to_string(i), FileOf("content of file " + std::to_string(i))});
  }
  return e;
}

TEST_F(CoreApiTest, PinnedAddStepsAsideForAWaitingCollection) {
  GcRace race(*nd);
  auto tree = std::make_shared<GatedDir>(ManyFiles(6), 3, [&] { race.Start(); }, false);
  AddSettings s;
  s.Pin = true;
  const Cid root = Add(tree, s);
  race.Join();
  ASSERT_TRUE(race.ran);
  // The collection ran in the middle of the add, with the partial tree pinned.
  ASSERT_EQ(race.pinnedDuringGc.size(), 1u);
  EXPECT_NE(race.pinnedDuringGc[0], root);
  // Only the final root stays pinned by the add.
  EXPECT_EQ(nd->Pinning->RecursiveKeys(ctx), std::vector<Cid>{root});
}

TEST_F(CoreApiTest, AddFailingAfterACollectionPauseLeavesNoPin) {
  GcRace race(*nd);
  auto tree = std::make_shared<GatedDir>(ManyFiles(6), 3, [&] { race.Start(); }, true);
  AddSettings s;
  s.Pin = true;
  auto r = api->Unixfs().Add(ctx, tree, s);
  race.Join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "connection reset while reading the upload");
  ASSERT_EQ(race.pinnedDuringGc.size(), 1u);  // the pause happened
  EXPECT_TRUE(nd->Pinning->RecursiveKeys(ctx).empty());
  // The unpin reached the repository too: a pinner loaded afresh sees no pin.
  auto reloaded = pinner::LoadPinner(nd->Repo->Datastore(), nd->DAG, nd->DAG);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_TRUE((*reloaded)->RecursiveKeys(ctx).empty());
}

// The in-memory tree is flushed and emptied every few nodes (here every 2 instead of 262144):
// the tree, the events and the pin come out as from an add that never flushed.
TEST_F(CoreApiTest, FlushingTheTreeOnTheWayGivesTheSameAdd) {
  auto tree = [] {
    return DirOf({{"a", DirOf({{"x", FileOf("x")}, {"y", FileOf("y")}, {"b", DirOf({{"z", FileOf("z")}})}})},
                  {"c", FileOf("c")},
                  {"d", DirOf({})},
                  {"e", DirOf({{"w", FileOf("w")}})}});
  };
  const std::vector<AddEvent> want = AddEvents(tree());
  ASSERT_FALSE(want.empty());
  for (int64_t limit : {1, 2, 3}) {
    SCOPED_TRACE(limit);
    Adder adder(ctx, nd->Pinning, nd->GCLocker, nd->DAG);
    adder.LiveNodesLimit = limit;
    adder.Out = cc::Chan<AddEvent>::Make(64);
    auto root = adder.AddAllAndPin(tree());
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    adder.Out.Close();
    std::vector<AddEvent> got;
    for (;;) {
      auto e = adder.Out.Recv();
      if (!e.ok) break;
      got.push_back(e.value);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Name, want[i].Name);
      ASSERT_TRUE(got[i].Path && want[i].Path);
      EXPECT_EQ(got[i].Path->cid, want[i].Path->cid) << got[i].Name;
      EXPECT_EQ(got[i].Size, want[i].Size) << got[i].Name;
    }
    EXPECT_EQ((*root)->Cid(), want.back().Path->cid);
    auto pinned = nd->Pinning->IsPinnedWithType(ctx, (*root)->Cid(), pinner::Mode::Recursive);
    ASSERT_TRUE(pinned.has_value());
    EXPECT_TRUE(pinned->second);
  }
}

// A caller that gives up (its upload broke, so its request context ends) must not leave the
// partial root pinned either, although everything that takes the context refuses work by then.
TEST_F(CoreApiTest, AddCancelledByItsCallerAfterACollectionPauseLeavesNoPin) {
  GcRace race(*nd);
  auto [cctx, cancel] = cc::WithCancel(ctx);
  auto tree = std::make_shared<GatedDir>(ManyFiles(6), 3, [&] { race.Start(); }, true,
                                         [cancel = cancel] { cancel(); });
  AddSettings s;
  s.Pin = true;
  auto r = api->Unixfs().Add(cctx, tree, s);
  race.Join();
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(race.pinnedDuringGc.size(), 1u);  // the pause happened
  EXPECT_TRUE(nd->Pinning->RecursiveKeys(ctx).empty());
  auto reloaded = pinner::LoadPinner(nd->Repo->Datastore(), nd->DAG, nd->DAG);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_TRUE((*reloaded)->RecursiveKeys(ctx).empty());
}

// ---- paths ----

TEST(CoreApiPaths, ParsePathForms) {
  const std::string c = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
  EXPECT_EQ(ParsePath(c).value().text, "/ipfs/" + c);
  EXPECT_EQ(ParsePath(c + "/a/b").value().text, "/ipfs/" + c + "/a/b");
  EXPECT_EQ(ParsePath("/ipld/" + c + "/x").value().text, "/ipld/" + c + "/x");
  EXPECT_EQ(ParsePath("/ipns/example.com").value().text, "/ipns/example.com");
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> bad = {
      {"", "invalid path \"\": empty"},
      {"/ipfs", "invalid path \"/ipfs\": path does not begin with '/'"},
      {"/ipfs/", "invalid path \"/ipfs/\": not enough path components"},
      {"/ipns/", "invalid path \"/ipns/\": not enough path components"},
      {"/foo/" + c, "invalid path \"/foo/" + c + "\": unknown namespace \"foo\""},
      {"/ipfs/zzz", "invalid path \"/ipfs/zzz\": invalid CID: "},
      {"zzz/a", "invalid path \"zzz/a\": "},
      {"/ipfs/\n", "invalid path \"/ipfs/\\n\": invalid CID: "},
  };
  for (const auto& k : bad) {
    auto r = ParsePath(k.in);
    ASSERT_FALSE(r.has_value()) << k.in;
    EXPECT_TRUE(r.error().Text().starts_with(k.want)) << r.error().Text();
  }
  EXPECT_EQ(Segments("/ipfs//a/./b/../c/"), (std::vector<std::string>{"ipfs", "a", "c"}));
}

class StubNames final : public NameSystem {
 public:
  Result<std::string> Resolve(const Context&, const std::string& name) override {
    asked.push_back(name);
    if (name == "/ipns/example.com") return target;
    return platform::Err("could not resolve name");
  }
  std::string target;
  std::vector<std::string> asked;
};

TEST_F(CoreApiTest, ResolvePathWalksUnixfsAndIpldAndIpns) {
  const Cid b = Add(FileOf("bbb"));
  const Cid root = Add(DirOf({{"a", DirOf({{"b", FileOf("bbb")}})}}));
  auto a = api->Unixfs().Add(ctx, DirOf({{"b", FileOf("bbb")}})).value().cid;

  auto rp = api->ResolvePath(ctx, Path{"/ipfs/" + root.String() + "/a/b"});
  ASSERT_TRUE(rp.has_value()) << rp.error().Text();
  EXPECT_EQ(rp->cid, b);
  EXPECT_EQ(rp->root, root);
  EXPECT_EQ(rp->remainder, "");
  // A bare CID resolves to itself and gains the front.
  auto bare = api->ResolvePath(ctx, Path{root.String()}).value();
  EXPECT_EQ(bare.text, "/ipfs/" + root.String());
  EXPECT_EQ(bare.cid, root);

  auto missing = api->ResolvePath(ctx, Path{"/ipfs/" + root.String() + "/missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "no link named \"missing\" under " + root.String());

  // A dag-cbor node: a link field is walked, another field is the remainder.
  auto nodes = ParseJsonToCbor(
      platform::ToBytes("{\"dir\":{\"/\":\"" + a.String() + "\"},\"n\":{\"x\":1}}"),
      coredag::kHashTypeNotGiven, -1);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Text();
  ASSERT_TRUE(api->Dag().Add(ctx, *(*nodes)[0]).has_value());
  const Cid cb = (*nodes)[0]->Cid();
  auto through = api->ResolvePath(ctx, Path{"/ipld/" + cb.String() + "/dir"}).value();
  EXPECT_EQ(through.cid, a);
  auto inside = api->ResolvePath(ctx, Path{"/ipld/" + cb.String() + "/n/x"}).value();
  EXPECT_EQ(inside.cid, cb);
  EXPECT_EQ(inside.remainder, "n/x");
  auto none = api->ResolvePath(ctx, Path{"/ipld/" + cb.String() + "/nothing"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no link named \"nothing\" under " + cb.String());

  // A resolved path comes back as it is.
  ResolvedPath given = httpapi::IpfsPath(b);
  given.remainder = "kept";
  EXPECT_EQ(api->ResolvePath(ctx, given).value().remainder, "kept");

  // IPNS: an API given no name hooks resolves through the node's own name system: a name the
  // node published resolves, and the rest is walked from the answer.
  ASSERT_TRUE(nd->Namesys->Publish(ctx, *nd->PrivateKey, "/ipfs/" + root.String()).has_value());
  auto own = api->ResolvePath(ctx, Path{"/ipns/" + nd->Identity.String() + "/a/b"});
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  EXPECT_EQ(own->cid, b);
  // An offline API gets a name system of its own from the node's factory.
  auto offline = api->WithOptions({Offline(true)}).value();
  EXPECT_NE(offline->namesys, nullptr);
  EXPECT_NE(offline->namesys, api->namesys);
  // Hooks the caller gives win over the node's.
  auto names = std::make_shared<StubNames>();
  names->target = "/ipfs/" + root.String();
  auto named = CoreAPI::NewCoreAPI(nd, {}, NameHooks{.Namesys = names}).value();
  auto viaName = named->ResolvePath(ctx, Path{"/ipns/example.com/a/b"});
  ASSERT_TRUE(viaName.has_value()) << viaName.error().Text();
  EXPECT_EQ(viaName->cid, b);
  EXPECT_EQ(viaName->text, "/ipfs/" + root.String() + "/a/b");
  EXPECT_EQ(names->asked, std::vector<std::string>{"/ipns/example.com"});
  EXPECT_EQ(named->ResolvePath(ctx, Path{"/ipns/other.org"}).error().Text(),
            "could not resolve name");

  // The plain resolver used beside the API: the node at the end, or the name system's absence.
  EXPECT_EQ(Resolve(ctx, nullptr, nd->DAG, Path{"/ipfs/" + root.String() + "/a/b"}).value()->Cid(),
            b);
  EXPECT_EQ(Resolve(ctx, nullptr, nd->DAG, Path{"/ipns/example.com"}).error().Text(),
            "core/resolve: no Namesys on IpfsNode - can't resolve ipns entry");
  EXPECT_EQ(Resolve(ctx, names.get(), nd->DAG, Path{"/ipns/example.com/a"}).value()->Cid(), a);
}

// ---- get and listing ----

std::vector<httpapi::DirEntry> Drain(UnixfsAPI::LsStream& s) {
  std::vector<httpapi::DirEntry> out;
  while (true) {
    auto e = s.Entries().Recv();
    if (!e.ok) return out;
    out.push_back(std::move(e.value));
  }
}

TEST_F(CoreApiTest, LsGivesTypesSizesAndTargets) {
  const Cid root = Add(DirOf({{"file", FileOf(std::string(300000, 'f'))},
                              {"link", std::make_shared<files::Symlink>("../elsewhere")},
                              {"sub", DirOf({{"x", FileOf("x")}})}}));
  auto ls = api->Unixfs().Ls(ctx, Path{"/ipfs/" + root.String()});
  ASSERT_TRUE(ls.has_value()) << ls.error().Text();
  auto entries = Drain(**ls);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Name, "file");
  EXPECT_EQ(entries[0].Type, FileType::File);
  EXPECT_EQ(entries[0].Size, 300000u);
  EXPECT_EQ(entries[1].Type, FileType::Symlink);
  EXPECT_EQ(entries[1].Target, "../elsewhere");
  EXPECT_EQ(entries[1].Size, 12u);
  EXPECT_EQ(entries[2].Type, FileType::Directory);
  EXPECT_EQ(entries[2].Size, 0u);
  for (const auto& e : entries) EXPECT_FALSE(e.Err.has_value());

  // Without resolving children nothing is fetched: dag-pb entries say nothing more.
  auto bare = Drain(**api->Unixfs().Ls(ctx, Path{"/ipfs/" + root.String()},
                                       httpapi::LsSettings{.ResolveChildren = false}));
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[0].Type, FileType::Unknown);
  EXPECT_EQ(bare[0].Size, 0u);

  // A file of two chunks lists its chunk links; with raw leaves they are files with sizes.
  AddSettings raw;
  raw.RawLeaves = raw.RawLeavesSet = true;
  const Cid big = Add(FileOf(std::string(300000, 'g')), raw);
  auto chunks = Drain(**api->Unixfs().Ls(ctx, Path{big.String()},
                                         httpapi::LsSettings{.ResolveChildren = false}));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Name, "");
  EXPECT_EQ(chunks[0].Type, FileType::File);
  EXPECT_EQ(chunks[0].Size, 262144u);

  // A dag-cbor node lists its links: a dag-pb target is looked at as any child is, a link to
  // another codec has type unknown and size 0.
  auto leafCbor = ParseJsonToCbor(platform::ToBytes(R"({"v":1})"), coredag::kHashTypeNotGiven, -1)
                      .value()[0];
  auto cbor = ParseJsonToCbor(platform::ToBytes(R"({"x":{"/":")" + big.String() +
                                                R"("},"y":{"/":")" + leafCbor->Cid().String() +
                                                R"("}})"),
                              coredag::kHashTypeNotGiven, -1)
                  .value()[0];
  ASSERT_TRUE(api->Dag().AddMany(ctx, {leafCbor, cbor}).has_value());
  auto cborLinks = Drain(**api->Unixfs().Ls(ctx, Path{"/ipld/" + cbor->Cid().String()}));
  ASSERT_EQ(cborLinks.size(), 2u);
  EXPECT_EQ(cborLinks[0].cid, big);
  EXPECT_EQ(cborLinks[0].Type, FileType::File);
  EXPECT_EQ(cborLinks[0].Size, 300000u);
  EXPECT_EQ(cborLinks[1].cid, leafCbor->Cid());
  EXPECT_EQ(cborLinks[1].Type, FileType::Unknown);
  EXPECT_EQ(cborLinks[1].Size, 0u);
  // A dag-pb node whose data is not a UnixFS record cannot be listed.
  const Cid plain = PutObject(R"({"Data":"not unixfs"})");
  EXPECT_FALSE(api->Unixfs().Ls(ctx, Path{plain.String()}).has_value());

  // A missing child is reported in its entry and the listing goes on.
  auto links = nd->DAG->Get(ctx, root).value()->Links();
  ASSERT_TRUE(nd->Blockstore->DeleteBlock(links[2].Cid).has_value());
  auto broken = Drain(**api->Unixfs().Ls(ctx, Path{root.String()}));
  ASSERT_EQ(broken.size(), 3u);
  EXPECT_TRUE(broken[2].Err.has_value());
  EXPECT_FALSE(broken[0].Err.has_value());
}

TEST_F(CoreApiTest, LsEndsWhenTheCallerCancelsAndSessionsCannotWrite) {
  std::vector<files::DirEntry> many;
  for (int i = 0; i < 50; ++i) many.push_back({"e" + std::to_string(i), FileOf(std::to_string(i))});
  const Cid root = Add(DirOf(many));
  auto [c, cancel] = cc::WithCancel(ctx);
  auto ls = api->Unixfs().Ls(c, Path{root.String()}).value();
  ASSERT_TRUE(ls->Entries().Recv().ok);
  cancel();
  int more = 0;
  while (ls->Entries().Recv().ok) ++more;
  EXPECT_LT(more, 49);

  auto ses = api->getSession(ctx);
  auto n = ipld::ProtoNode::WithData(platform::ToBytes("never stored"));
  auto w = ses->dag->Add(ctx, *n);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "cannot write to readonly DAGService");
  EXPECT_FALSE(Has(n->Cid()));
  // Also for a block that is already there.
  auto existing = nd->DAG->Get(ctx, root).value();
  EXPECT_FALSE(ses->dag->Add(ctx, *existing).has_value());
  EXPECT_FALSE(ses->dag->Remove(ctx, root).has_value());
  EXPECT_TRUE(Has(root));
}

// An exchange standing for the network: it holds blocks the node lacks and counts the sessions
// started on it and the fetches that reached it.
class CountingExchange final : public bs::Exchange {
 public:
  std::map<std::string, ipld::Block> network;
  std::atomic<int> sessions{0};
  std::atomic<int> fetches{0};

  Result<ipld::Block> GetBlock(const Context&, const Cid& c) override {
    ++fetches;
    auto it = network.find(c.String());
    if (it == network.end()) return platform::Err(bs::ErrNotFound());
    return it->second;
  }
  Result<std::vector<ipld::Block>> GetBlocks(const Context& ctx,
                                             const std::vector<Cid>& cids) override {
    std::vector<ipld::Block> out;
    for (const Cid& c : cids) {
      if (auto b = GetBlock(ctx, c)) out.push_back(std::move(*b));
    }
    return out;
  }
  Result<void> HasBlock(const ipld::Block&) override { return {}; }
  bool IsOnline() const override { return true; }
  Result<void> Close() override { return {}; }
  std::shared_ptr<bs::Exchange> SessionFetcher(const Context&) override {
    ++sessions;
    return std::shared_ptr<bs::Exchange>(this, [](bs::Exchange*) {});
  }
};

TEST_F(CoreApiTest, AnOperationStartsAnExchangeSessionOnlyForTheFirstBlockTheStoreLacks) {
  const Cid local = Add(DirOf({{"a", FileOf("stored here")}, {"b", FileOf(std::string(300000, 'x'))}}));
  auto net = std::make_shared<CountingExchange>();
  auto away = ipld::ProtoNode::WithData(platform::ToBytes("only on the network"));
  net->network.emplace(away->Cid().String(), away->AsBlock());
  api->exchange = net;

  // Reading what the node holds, whole files through the reader too, starts no session.
  auto ses = api->getSession(ctx);
  ASSERT_TRUE(ses->dag->Get(ctx, local).has_value());
  for (const char* name : {"a", "b"}) {
    auto f = ses->Unixfs().Get(ctx, Path{"/ipfs/" + local.String() + "/" + name});
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    ReadAll(**f);
  }
  EXPECT_EQ(net->sessions.load(), 0);
  EXPECT_EQ(net->fetches.load(), 0);

  // The first missing block starts the one session of the operation; later ones reuse it.
  for (int i = 0; i < 2; ++i) {
    auto got = ses->dag->Get(ctx, away->Cid());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ((*got)->Cid(), away->Cid());
  }
  EXPECT_EQ(net->sessions.load(), 1);
  EXPECT_EQ(net->fetches.load(), 2);
  // Another operation has a session of its own.
  EXPECT_TRUE(api->getSession(ctx)->dag->Get(ctx, away->Cid()).has_value());
  EXPECT_EQ(net->sessions.load(), 2);
}

// ---- options ----

TEST_F(CoreApiTest, OptionsDeriveNewApisAndCheckOnlineTestsTheNode) {
  int gotCache = -1;
  NameHooks hooks;
  hooks.NewNameSystem = [&](auto, auto, int size) -> Result<std::shared_ptr<NameSystem>> {
    gotCache = size;
    return std::make_shared<StubNames>();
  };
  auto base = CoreAPI::NewCoreAPI(nd, {}, hooks).value();
  EXPECT_FALSE(base->Settings().Offline);
  EXPECT_TRUE(base->Settings().FetchBlocks);
  EXPECT_NE(base->namesys, nullptr);  // the node's own, as no hook named one

  auto off = base->WithOptions({Offline(true)}).value();
  EXPECT_TRUE(off->Settings().Offline);
  EXPECT_EQ(gotCache, 128);
  EXPECT_NE(off->namesys, nullptr);
  EXPECT_EQ(off->peerHost, nullptr);
  EXPECT_EQ(off->recordValidator, nullptr);
  EXPECT_FALSE(off->exchange->IsOnline());
  // Deriving again without options keeps it offline.
  EXPECT_TRUE(off->WithOptions({}).value()->Settings().Offline);
  EXPECT_FALSE(base->Settings().Offline);  // the receiver is unchanged
  auto noFetch = base->WithOptions({FetchBlocks(false)}).value();
  EXPECT_FALSE(noFetch->Settings().FetchBlocks);
  EXPECT_FALSE(noFetch->Settings().Offline);

  // The offline node: checkOnline refuses unless offline work is allowed.
  EXPECT_EQ(base->checkOnline(false).error().Text(),
            "this action must be run in online mode, try running 'ipfs daemon' first");
  EXPECT_TRUE(base->checkOnline(true).has_value());
  EXPECT_TRUE(base->checkPublishAllowed().has_value());
  NameHooks mounted;
  mounted.IpnsMounted = [] { return true; };
  EXPECT_EQ(CoreAPI::NewCoreAPI(nd, {}, mounted).value()->checkPublishAllowed().error().Text(),
            "cannot manually publish while IPNS is mounted");

  // A negative cache size fails only offline.
  auto cfg = nd->Repo->Config().value();
  cfg->Ipns.ResolveCacheSize = -1;
  EXPECT_TRUE(base->WithOptions({}).has_value());
  EXPECT_EQ(base->WithOptions({Offline(true)}).error().Text(),
            "cannot specify negative resolve cache size");
  cfg->Ipns.ResolveCacheSize = 7;
  (void)base->WithOptions({Offline(true)}).value();
  EXPECT_EQ(gotCache, 7);
  cfg->Ipns.ResolveCacheSize = 0;

  // An option's error comes back as it is.
  ApiOption failing = [](ApiSettings&) -> Result<void> { return platform::Err("bad option"); };
  EXPECT_EQ(base->WithOptions({failing}).error().Text(), "bad option");
}

TEST_F(CoreApiTest, OfflineRouterKeepsValidatedValuesInTheDatastore) {
  auto off = api->WithOptions({Offline(true)}).value();
  ASSERT_NE(off->routing, nullptr);
  auto kp = crypto::GenerateKeyPair(static_cast<int>(crypto::KeyType_Ed25519), 0).value();
  auto id = p2p::core::peer::IDFromPublicKey(*kp.second).value();
  const std::string key = "/pk/" + platform::ToString(id.Bytes());
  auto pub = crypto::MarshalPublicKey(*kp.second).value();
  ASSERT_TRUE(off->routing->PutValue(ctx, key, pub).has_value());
  EXPECT_EQ(off->routing->GetValue(ctx, key).value(), pub);
  // A value that does not belong to its key is refused and not stored.
  auto other = crypto::GenerateKeyPair(static_cast<int>(crypto::KeyType_Ed25519), 0).value();
  const std::string otherKey =
      "/pk/" + platform::ToString(p2p::core::peer::IDFromPublicKey(*other.second).value().Bytes());
  EXPECT_FALSE(off->routing->PutValue(ctx, otherKey, pub).has_value());
  EXPECT_TRUE(off->routing->GetValue(ctx, otherKey).error().Is(p2p::core::routing::ErrNotFound()));
}

// The node's own name system and an offline view keep IPNS records in the same place of the
// repository, so a name published by either is found by the other, and by a later node over the
// same repository.
TEST_F(CoreApiTest, NamesPublishedOfflineAreFoundAcrossNodeAndOfflineViews) {
  const Cid first = Add(FileOf("first"));
  const Cid second = Add(FileOf("second"));
  const std::string self = "/ipns/" + nd->Identity.String();
  NamePublishSettings ps;
  ps.AllowOffline = true;

  // Published through the node's name system, resolved by an offline view.
  ASSERT_TRUE(api->Name().Publish(ctx, "/ipfs/" + first.String(), ps).has_value());
  auto off = api->WithOptions({Offline(true)}).value();
  auto got = off->namesys->Resolve(ctx, self);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "/ipfs/" + first.String());

  // Published through the offline view, resolved by the node's own name system.
  auto pub = off->Name().Publish(ctx, "/ipfs/" + second.String(), ps);
  ASSERT_TRUE(pub.has_value()) << pub.error().Text();
  auto back = nd->Namesys->Resolve(ctx, self);
  EXPECT_FALSE(back.second.has_value()) << back.second->Text();
  EXPECT_EQ(back.first, "/ipfs/" + second.String());

  // A record stored by the node's router is the one the offline view reads, byte for byte.
  const std::string key = "/ipns/" + platform::ToString(nd->Identity.Bytes());
  auto fromNode = nd->Values->GetValue(ctx, key);
  ASSERT_TRUE(fromNode.has_value()) << fromNode.error().Text();
  EXPECT_EQ(off->routing->GetValue(ctx, key).value(), *fromNode);
}

// ---- blocks ----

TEST_F(CoreApiTest, BlockPutPrefixesAndErrors) {
  auto put = [&](httpapi::BlockPutSettings s) {
    platform::http::StringBodyReader r("block bytes");
    return api->Block().Put(ctx, r, s);
  };
  auto v0 = put({}).value();
  EXPECT_TRUE(v0.Path().cid.String().starts_with("Qm"));
  EXPECT_EQ(v0.Path().text, "/ipld/" + v0.Path().cid.String());
  EXPECT_EQ(v0.Size(), 11);
  auto sha512 = put({.MhType = mf::kSha2_512}).value();
  EXPECT_EQ(sha512.Path().cid.Version(), 1u);
  EXPECT_EQ(sha512.Path().cid.Codec(), mf::kCodecDagProtobuf);
  auto rawb = put({.Codec = "raw"}).value();
  EXPECT_EQ(rawb.Path().cid.Codec(), mf::kCodecRaw);
  EXPECT_EQ(put({.Codec = "v0", .MhLength = 20}).error().Text(),
            "only sha2-255-32 is allowed with CIDv0");
  EXPECT_EQ(put({.Codec = "nope"}).error().Text(), "unrecognized format: nope");

  EXPECT_EQ(platform::ToString(api->Block().Get(ctx, v0.Path()).value()), "block bytes");
  EXPECT_EQ(api->Block().Stat(ctx, Path{"/ipld/" + rawb.Path().cid.String()}).value().Size(), 11);
  // A pinned put is pinned recursively.
  auto pinnedRaw = put({.Codec = "raw", .Pin = true}).value();
  EXPECT_EQ(nd->Pinning->RecursiveKeys(ctx), std::vector<Cid>{pinnedRaw.Path().cid});
}

TEST_F(CoreApiTest, BlockRemovalNeverTouchesPins) {
  AddSettings pin;
  pin.Pin = true;
  const Cid root = Add(DirOf({{"kept", FileOf("kept")}}), pin);
  const Cid child = nd->DAG->Get(ctx, root).value()->Links()[0].Cid;
  const Cid loose = Add(FileOf("loose"));

  EXPECT_EQ(api->Block().Rm(ctx, Path{root.String()}).error().Text(), "pinned: recursive");
  EXPECT_EQ(api->Block().Rm(ctx, httpapi::IpfsPath(child)).error().Text(),
            "pinned via " + root.String());
  EXPECT_TRUE(Has(root));
  EXPECT_TRUE(Has(child));
  ASSERT_TRUE(api->Block().Rm(ctx, Path{loose.String()}).has_value());
  EXPECT_FALSE(Has(loose));
  EXPECT_EQ(api->Block().Rm(ctx, httpapi::IpfsPath(loose)).error().Text(),
            "blockstore: block not found");
  EXPECT_TRUE(api->Block().Rm(ctx, httpapi::IpfsPath(loose), {.Force = true}).has_value());

  // Quiet removals that all succeed send nothing.
  const Cid q1 = Add(FileOf("q1")), q2 = Add(FileOf("q2"));
  auto quiet = RmBlocks(ctx, nd->Blockstore, nd->GCLocker, nd->Pinning, {q1, q2},
                        {.Quiet = true, .Force = false});
  EXPECT_FALSE(quiet->Results().Recv().ok);
  EXPECT_FALSE(Has(q1));

  // The command-line printer.
  auto s = RmBlocks(ctx, nd->Blockstore, nd->GCLocker, nd->Pinning, {root, q1, Add(FileOf("q3"))},
                    {});
  std::ostringstream out, err;
  auto printed = ProcRmOutput(
      [&]() -> std::optional<RemovedBlock> {
        auto r = s->Results().Recv();
        if (!r.ok) return std::nullopt;
        return r.value;
      },
      out, err);
  EXPECT_EQ(printed.error().Text(), "some blocks not removed");
  EXPECT_EQ(err.str(), "cannot remove " + root.String() + ": pinned: recursive\ncannot remove " +
                           q1.String() + ": blockstore: block not found\n");
  EXPECT_TRUE(out.str().starts_with("removed "));
  std::vector<RemovedBlock> aborted = {{"", "pin check failed: x"}};
  size_t at = 0;
  EXPECT_EQ(ProcRmOutput(
                [&]() -> std::optional<RemovedBlock> {
                  if (at < aborted.size()) return aborted[at++];
                  return std::nullopt;
                },
                out, err)
                .error()
                .Text(),
            "aborted: pin check failed: x");
}

// ---- DAG parsers and the DAG view ----

TEST(CoreApiDagParsers, RegistryLookupsAndTheSevenParsers) {
  coredag::InputEncParsers t;
  RegisterDefaultInputEncParsers(t);
  auto parse = [&](const std::string& ienc, const std::string& fmt, const std::string& in,
                   uint64_t mh = coredag::kHashTypeNotGiven) {
    return ParseInputs(t, ienc, fmt, platform::ToBytes(in), mh, -1);
  };
  EXPECT_EQ(parse("cbor", "dag-pb", "").error().Text(),
            "no parser for format \"dag-pb\" using input type \"cbor\"");
  EXPECT_EQ(parse("yaml", "cbor", "").error().Text(), "no input parser for \"yaml\"");

  // JSON to dag-cbor: both names give the same node; keys are written shortest first.
  const std::string doc = R"({"zz":[1,-2,1.5,true,null],"a":"t"} trailing text is ignored)";
  auto a = parse("json", "cbor", doc).value();
  auto b = parse("json", "dag-cbor", doc).value();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]->Cid(), b[0]->Cid());
  EXPECT_EQ(a[0]->Cid().Codec(), mf::kCodecDagCBOR);
  EXPECT_EQ(a[0]->Cid().Version(), 1u);
  const auto raw = a[0]->RawData();
  EXPECT_EQ(raw[0], 0xa2);           // a map of two
  EXPECT_EQ(raw[1], 0x61);           // "a" comes first
  EXPECT_EQ(raw[2], 'a');
  // The encoding reads back as the same node through the raw and cbor inputs.
  const std::string bytes = platform::ToString(raw);
  EXPECT_EQ(parse("raw", "cbor", bytes).value()[0]->Cid(), a[0]->Cid());
  EXPECT_EQ(parse("cbor", "dag-cbor", bytes).value()[0]->Cid(), a[0]->Cid());
  // Another hash changes the CID.
  EXPECT_EQ(parse("json", "cbor", doc, mf::kSha2_512).value()[0]->Cid().GetPrefix().MhType,
            mf::kSha2_512);

  // Links.
  const std::string target = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
  auto linked = parse("json", "cbor", R"({"l":{"/":")" + target + R"("}})").value();
  ASSERT_EQ(linked[0]->Links().size(), 1u);
  EXPECT_EQ(linked[0]->Links()[0].Cid.String(), target);
  EXPECT_EQ(parse("json", "cbor", R"({"/":5})").error().Text(), "link should have been a string");
  EXPECT_FALSE(parse("json", "cbor", R"({"/":"not a cid"})").has_value());

  // dag-pb from JSON: version 0 with the default hash, version 1 with another.
  const std::string pbJson =
      R"({"data":"aGVsbG8=","links":[{"Name":"x","Size":3,"Cid":{"/":")" + target + R"("}}]})";
  auto pb = parse("json", "dag-pb", pbJson).value();
  EXPECT_EQ(pb[0]->Cid().Version(), 0u);
  auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(pb[0]);
  ASSERT_TRUE(pn);
  EXPECT_EQ(platform::ToString(Bytes(pn->Data().begin(), pn->Data().end())), "hello");
  EXPECT_EQ(pn->Links().size(), 1u);
  EXPECT_EQ(parse("json", "protobuf", pbJson, mf::kSha2_512).value()[0]->Cid().Version(), 1u);
  // dag-pb bytes read back to the same CID.
  const std::string pbBytes = platform::ToString(pb[0]->RawData());
  EXPECT_EQ(parse("protobuf", "dag-pb", pbBytes).value()[0]->Cid(), pb[0]->Cid());
  EXPECT_EQ(parse("raw", "protobuf", pbBytes).value()[0]->Cid(), pb[0]->Cid());
  // Raw input as raw: a version-1 raw CID of the bytes.
  auto r = parse("raw", "raw", "some bytes").value();
  EXPECT_EQ(r[0]->Cid().Codec(), mf::kCodecRaw);
  EXPECT_EQ(r[0]->Cid().Version(), 1u);
  EXPECT_EQ(platform::ToString(r[0]->RawData()), "some bytes");

  // Broken input of every kind gives its decoder's error.
  struct Bad {
    std::string ienc, fmt, in;
  };
  const std::vector<Bad> bad = {
      {"json", "cbor", "{\"a\":"},        {"json", "cbor", ""},
      {"json", "dag-pb", "[1,2"},         {"json", "dag-pb", R"({"data":"***"})"},
      {"json", "dag-pb", R"({"links":[{"Cid":{"/":""}}]})"},
      {"json", "dag-pb", R"({"links":[{"Name":"no target"}]})"},
      {"cbor", "cbor", "\xa1\x61"},       {"raw", "cbor", "\x9f\xff"},
      {"cbor", "cbor", "\xa1\x61x\x01\x01"},
      {"protobuf", "dag-pb", "\x12\xff"}, {"raw", "dag-pb", "\x0a\x05hi"},
  };
  for (const auto& k : bad) {
    auto res = parse(k.ienc, k.fmt, k.in);
    EXPECT_FALSE(res.has_value()) << k.ienc << "/" << k.fmt << ": " << k.in;
  }
}

TEST_F(CoreApiTest, PinningDagAddsPinEachNodeOnce) {
  auto n1 = ParseRaw(platform::ToBytes("one"), coredag::kHashTypeNotGiven, -1).value()[0];
  auto n2 = ParseRaw(platform::ToBytes("two"), coredag::kHashTypeNotGiven, -1).value()[0];
  ASSERT_TRUE(api->Dag().Pinning().AddMany(ctx, {n1, n2, n1}).has_value());
  auto keys = nd->Pinning->RecursiveKeys(ctx);
  std::sort(keys.begin(), keys.end());
  std::vector<Cid> want = {n1->Cid(), n2->Cid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(api->Dag().Get(ctx, n2->Cid()).value()->Cid(), n2->Cid());
}

// ---- pins ----

TEST_F(CoreApiTest, PinListingsNameEachCidOnceUnderItsFirstType) {
  const Cid leaf = Add(FileOf("shared leaf"));
  const Cid root = Add(DirOf({{"leaf", FileOf("shared leaf")}, {"other", FileOf("other")}}));
  const Cid other = nd->DAG->Get(ctx, root).value()->Links()[1].Cid;
  ASSERT_TRUE(api->Pin().Add(ctx, Path{root.String()}).has_value());
  ASSERT_TRUE(api->Pin().Add(ctx, Path{leaf.String()}, false).has_value());

  auto all = api->Pin().Ls(ctx, "all").value();
  std::map<std::string, std::string> byCid;
  for (const auto& p : all) {
    EXPECT_EQ(byCid.count(p.Path().cid.String()), 0u);
    byCid[p.Path().cid.String()] = p.Type();
    EXPECT_EQ(p.Path().text, "/ipld/" + p.Path().cid.String());
  }
  EXPECT_EQ(byCid[leaf.String()], "direct");
  EXPECT_EQ(byCid[root.String()], "recursive");
  EXPECT_EQ(byCid[other.String()], "indirect");
  EXPECT_EQ(byCid.size(), 3u);

  auto indirect = api->Pin().Ls(ctx, "indirect").value();
  ASSERT_EQ(indirect.size(), 1u);
  EXPECT_EQ(indirect[0].Path().cid, other);
  EXPECT_EQ(api->Pin().Ls(ctx, "direct").value().size(), 1u);
  EXPECT_EQ(api->Pin().Ls(ctx, "ALL").error().Text(),
            "invalid type 'ALL', must be one of {direct, indirect, recursive, all}");

  // A direct pin of a recursively pinned root is refused inside "pin: ".
  EXPECT_EQ(api->Pin().Add(ctx, Path{root.String()}, false).error().Text(),
            "pin: " + root.String() + " already pinned recursively");
  EXPECT_EQ(api->Pin().Add(ctx, Path{"/ipfs/zzz"}).error().Text().substr(0, 19),
            "pin: invalid path \"");
  // Pinning again recursively succeeds.
  EXPECT_TRUE(api->Pin().Add(ctx, Path{root.String()}).has_value());
  // Update to the same path changes nothing.
  ASSERT_TRUE(api->Pin().Update(ctx, Path{root.String()}, Path{root.String()}).has_value());
  EXPECT_EQ(nd->Pinning->RecursiveKeys(ctx), std::vector<Cid>{root});
  // Removal resolves the path only: a pin whose block is gone can still be removed.
  ASSERT_TRUE(nd->Blockstore->DeleteBlock(leaf).has_value());
  EXPECT_TRUE(api->Pin().Rm(ctx, Path{leaf.String()}, false).has_value());
  EXPECT_EQ(api->Pin().Rm(ctx, Path{leaf.String()}).error().Text(),
            "not pinned or pinned indirectly");
}

TEST_F(CoreApiTest, PinUpdateMovesTheRecursivePin) {
  const Cid from = Add(DirOf({{"a", FileOf("a")}}));
  const Cid to = Add(DirOf({{"a", FileOf("a")}, {"b", FileOf("b")}}));
  EXPECT_EQ(api->Pin().Update(ctx, Path{from.String()}, Path{to.String()}).error().Text(),
            "'from' cid was not recursively pinned already");
  ASSERT_TRUE(api->Pin().Add(ctx, Path{from.String()}).has_value());
  ASSERT_TRUE(api->Pin().Update(ctx, Path{from.String()}, Path{to.String()}).has_value());
  EXPECT_EQ(nd->Pinning->RecursiveKeys(ctx), std::vector<Cid>{to});
}

class FailingProvider final : public node::ProviderSys {
 public:
  void Run() override {}
  void Close() override {}
  Result<void> Provide(const Cid&) override { return platform::Err("no route to announce"); }
  Result<void> Reprovide(const Context&) override { return {}; }
};

class RecordingProvider final : public node::ProviderSys {
 public:
  void Run() override {}
  void Close() override {}
  Result<void> Provide(const Cid& c) override {
    provided.push_back(c);
    return {};
  }
  Result<void> Reprovide(const Context&) override { return {}; }
  std::vector<Cid> provided;
};

TEST_F(CoreApiTest, AddsAndPinsAnnounceTheirRootUnlessOnlyHashing) {
  auto rec = std::make_shared<RecordingProvider>();
  auto announcing = std::make_shared<CoreAPI>(*api);
  announcing->provider = rec;
  const Cid root = announcing->Unixfs().Add(ctx, DirOf({{"a", FileOf("announced")}})).value().cid;
  EXPECT_EQ(rec->provided, std::vector<Cid>{root});
  AddSettings onlyHash;
  onlyHash.OnlyHash = true;
  ASSERT_TRUE(announcing->Unixfs().Add(ctx, FileOf("not announced"), onlyHash).has_value());
  EXPECT_EQ(rec->provided.size(), 1u);
  ASSERT_TRUE(announcing->Pin().Add(ctx, httpapi::IpfsPath(root)).has_value());
  EXPECT_EQ(rec->provided, (std::vector<Cid>{root, root}));
}

TEST_F(CoreApiTest, PinAddFailingToAnnounceKeepsNoPin) {
  const Cid a = Add(FileOf("announce me"));
  const Cid b = Add(FileOf("direct before"));
  ASSERT_TRUE(api->Pin().Add(ctx, Path{b.String()}, false).has_value());
  auto failing = std::make_shared<CoreAPI>(*api);
  failing->provider = std::make_shared<FailingProvider>();

  EXPECT_EQ(failing->Pin().Add(ctx, Path{a.String()}).error().Text(), "no route to announce");
  EXPECT_FALSE(nd->Pinning->IsPinned(ctx, a).value().second);
  EXPECT_EQ(failing->Pin().Add(ctx, Path{a.String()}, false).error().Text(),
            "no route to announce");
  EXPECT_FALSE(nd->Pinning->IsPinned(ctx, a).value().second);
  // A direct pin that would have given way to a recursive one is still there.
  EXPECT_FALSE(failing->Pin().Add(ctx, Path{b.String()}).has_value());
  EXPECT_TRUE(nd->Pinning->IsPinnedWithType(ctx, b, pinner::Mode::Direct).value().second);
  EXPECT_FALSE(nd->Pinning->IsPinnedWithType(ctx, b, pinner::Mode::Recursive).value().second);
}

TEST_F(CoreApiTest, VerifyReportsMissingBlocksUnderEveryPin) {
  auto empty = api->Pin().Verify(ctx).value();
  EXPECT_FALSE(empty->Results().Recv().ok);

  const Cid leaf = Add(FileOf("the leaf that goes missing"));
  const Cid r1 = Add(DirOf({{"l", FileOf("the leaf that goes missing")}}));
  const Cid r2 = Add(DirOf({{"x", DirOf({{"l", FileOf("the leaf that goes missing")}})},
                            {"y", DirOf({{"l", FileOf("the leaf that goes missing")}, {"z", FileOf("z")}})}}));
  const Cid fine = Add(DirOf({{"ok", FileOf("fine")}}));
  for (const Cid& c : {r1, r2, fine}) ASSERT_TRUE(api->Pin().Add(ctx, Path{c.String()}).has_value());
  ASSERT_TRUE(nd->Blockstore->DeleteBlock(leaf).has_value());

  auto v = api->Pin().Verify(ctx).value();
  std::map<std::string, PinStatus> got;
  while (true) {
    auto s = v->Results().Recv();
    if (!s.ok) break;
    got[s.value.cid.String()] = s.value;
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[r1.String()].Ok());
  ASSERT_EQ(got[r1.String()].BadNodes().size(), 1u);
  EXPECT_EQ(got[r1.String()].BadNodes()[0].Path().text, "/ipld/" + leaf.String());
  // Reached through two links of one DAG: listed twice there.
  EXPECT_EQ(got[r2.String()].BadNodes().size(), 2u);
  EXPECT_TRUE(got[fine.String()].Ok());
}

// ---- objects ----

TEST_F(CoreApiTest, ObjectPutDecodesJsonXmlAndProtobuf) {
  auto put = [&](const std::string& in, httpapi::ObjectPutSettings s = {}) {
    platform::http::StringBodyReader r(in);
    return api->Object().Put(ctx, r, s);
  };
  const Cid empty = put("{}").value().cid;
  auto en = std::dynamic_pointer_cast<ipld::ProtoNode>(nd->DAG->Get(ctx, empty).value());
  EXPECT_TRUE(en->Links().empty());
  EXPECT_TRUE(en->Data().empty());

  const std::string target = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
  const std::string doc = R"({"links":[{"Name":"b","Hash":")" + target +
                          R"(","Size":20},{"Name":"a","Hash":")" + target +
                          R"(","Size":20}],"data":"aGk="})";
  auto text = put(doc).value();
  auto tn = std::dynamic_pointer_cast<ipld::ProtoNode>(nd->DAG->Get(ctx, text.cid).value());
  EXPECT_EQ(platform::ToString(Bytes(tn->Data().begin(), tn->Data().end())), "aGk=");
  ASSERT_EQ(tn->Links().size(), 2u);
  EXPECT_EQ(tn->Links()[0].Name, "a");  // stored sorted by name
  auto b64 = put(doc, {.DataType = "base64"}).value();
  auto bn = std::dynamic_pointer_cast<ipld::ProtoNode>(nd->DAG->Get(ctx, b64.cid).value());
  EXPECT_EQ(platform::ToString(Bytes(bn->Data().begin(), bn->Data().end())), "hi");

  auto xml = put("<Node><Data>hi</Data><Links><Name>a</Name><Hash>" + target +
                     "</Hash><Size>20</Size></Links><Other>ignored</Other></Node>",
                 {.InputEnc = "xml"});
  ASSERT_TRUE(xml.has_value()) << xml.error().Text();
  EXPECT_EQ(api->Object().Links(ctx, *xml).value().size(), 1u);
  EXPECT_EQ(platform::ToString(api->Object().Data(ctx, *xml).value()), "hi");

  auto proto = put(platform::ToString(tn->RawData()), {.InputEnc = "protobuf"}).value();
  EXPECT_EQ(proto.cid, text.cid);

  struct Case {
    std::string in;
    httpapi::ObjectPutSettings s;
    std::string want;
  };
  const std::vector<Case> bad = {
      {R"({"Data":"x","Extra":1})", {}, "json: unknown field \"Extra\""},
      {R"({"Links":[{"Name":"a","Hush":"x"}]})", {}, "json: unknown field \"Hush\""},
      {R"({"Data":"***"})", {.DataType = "base64"}, ""},
      {R"({"Data":"x"})", {.DataType = "hex"}, "unknown data field encoding"},
      {"{}", {.InputEnc = "yaml"}, "unknown object encoding"},
      {"\x12\xff", {.InputEnc = "protobuf"}, "incorrectly formatted merkledag node: "},
      {R"({"Links":[{"Hash":"nope"}]})", {}, ""},
      {"{\"Data\":", {}, ""},
  };
  for (const auto& k : bad) {
    auto r = put(k.in, k.s);
    ASSERT_FALSE(r.has_value()) << k.in;
    EXPECT_TRUE(r.error().Text().starts_with(k.want)) << r.error().Text();
  }
  // Pinning records a recursive pin even when a linked block is not here.
  auto pinned = put(R"({"Links":[{"Name":"gone","Hash":")" + target + R"(","Size":1}]})",
                    {.Pin = true})
                    .value();
  EXPECT_EQ(nd->Pinning->RecursiveKeys(ctx), std::vector<Cid>{pinned.cid});
}

TEST_F(CoreApiTest, ObjectPutRefusesInputOverTheLimit) {
  // Whitespace after the value: cut at the limit, the text would still decode as that value.
  std::string in = R"({"Data":"big"})" + std::string(kObjectInputLimit, ' ');
  platform::http::StringBodyReader r(in);
  auto res = api->Object().Put(ctx, r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "object input is larger than the limit of 2097162 bytes");
  // Exactly at the limit it is read whole.
  std::string atLimit = R"({"Data":"big"})";
  atLimit += std::string(kObjectInputLimit - atLimit.size(), ' ');
  platform::http::StringBodyReader ok(atLimit);
  EXPECT_TRUE(api->Object().Put(ctx, ok).has_value());
}

TEST_F(CoreApiTest, ObjectEditsLinksAndData) {
  const Cid base = api->Object().New(ctx).value()->Cid();
  const Cid child = PutObject(R"({"Data":"child"})");
  auto obj = api->Object();

  auto noCreate = obj.AddLink(ctx, httpapi::IpfsPath(base), "a/b/c", httpapi::IpfsPath(child));
  EXPECT_EQ(noCreate.error().Text(), "no link by that name");
  auto created =
      obj.AddLink(ctx, httpapi::IpfsPath(base), "a/b/c", httpapi::IpfsPath(child), true).value();
  auto deep = api->ResolvePath(ctx, Path{created.text + "/a/b/c"});
  ASSERT_TRUE(deep.has_value()) << deep.error().Text();
  EXPECT_EQ(deep->cid, child);
  auto a = api->ResolveNode(ctx, Path{created.text + "/a"}).value();
  EXPECT_EQ(std::dynamic_pointer_cast<ipld::ProtoNode>(a)->Data().size(), 2u);  // a UnixFS dir
  EXPECT_EQ(obj.AddLink(ctx, httpapi::IpfsPath(base), "a/", httpapi::IpfsPath(child), true)
                .error()
                .Text(),
            "cannot create link with no name");

  // A name that exists is replaced: one link of that name remains.
  const Cid other = PutObject(R"({"Data":"other"})");
  auto replaced = obj.AddLink(ctx, created, "a", httpapi::IpfsPath(other)).value();
  auto links = obj.Links(ctx, replaced).value();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Cid, other);

  // RmLink removes every link of the name.
  const std::string t = child.String();
  const Cid twice = PutObject(R"({"Links":[{"Name":"d","Hash":")" + t + R"("},{"Name":"d","Hash":")" +
                              t + R"("},{"Name":"e","Hash":")" + t + R"("}]})");
  auto removed = obj.RmLink(ctx, httpapi::IpfsPath(twice), "d").value();
  EXPECT_EQ(obj.Links(ctx, removed).value().size(), 1u);
  EXPECT_EQ(obj.RmLink(ctx, removed, "d").error().Text(), "no link by that name");
  EXPECT_EQ(obj.RmLink(ctx, created, "a/x/c").error().Text(), "no link by that name");
  auto inner = obj.RmLink(ctx, created, "a/b/c").value();
  EXPECT_FALSE(api->ResolvePath(ctx, Path{inner.text + "/a/b/c"}).has_value());

  // Data edits keep the links; an empty append is the same node.
  platform::http::StringBodyReader none("");
  EXPECT_EQ(obj.AppendData(ctx, httpapi::IpfsPath(child), none).value().cid, child);
  platform::http::StringBodyReader more(" and more");
  auto appended = obj.AppendData(ctx, httpapi::IpfsPath(child), more).value();
  EXPECT_EQ(platform::ToString(obj.Data(ctx, appended).value()), "child and more");
  platform::http::StringBodyReader fresh("new");
  auto set = obj.SetData(ctx, created, fresh).value();
  EXPECT_EQ(platform::ToString(obj.Data(ctx, set).value()), "new");
  EXPECT_EQ(obj.Links(ctx, set).value().size(), 1u);

  // Raw blocks are not objects to edit.
  const Cid raw = Add(FileOf("raw"), [] {
    AddSettings s;
    s.CidVersion = 1;
    return s;
  }());
  EXPECT_EQ(obj.Data(ctx, httpapi::IpfsPath(raw)).error().Text(), "expected protobuf dag node");
  auto rawStat = obj.Stat(ctx, httpapi::IpfsPath(raw)).value();
  EXPECT_EQ(rawStat.DataSize, 3);
  EXPECT_EQ(rawStat.CumulativeSize, 3);
  EXPECT_EQ(rawStat.BlockSize, 0);
  auto st = obj.Stat(ctx, set).value();
  EXPECT_EQ(st.NumLinks, 1);
  EXPECT_EQ(st.DataSize, 3);
  EXPECT_EQ(st.LinksSize, st.BlockSize - 3);
  EXPECT_EQ(obj.New(ctx, "tree").error().Text(), "unknown node type: tree");
}

TEST_F(CoreApiTest, ObjectDiffNamesChangesByPath) {
  auto obj = api->Object();
  const Cid x = PutObject(R"({"Data":"x"})"), y = PutObject(R"({"Data":"y"})");
  EXPECT_TRUE(obj.Diff(ctx, httpapi::IpfsPath(x), httpapi::IpfsPath(x)).value().empty());
  auto leaf = obj.Diff(ctx, httpapi::IpfsPath(x), httpapi::IpfsPath(y)).value();
  ASSERT_EQ(leaf.size(), 1u);
  EXPECT_EQ(leaf[0].Type, 2);
  EXPECT_EQ(leaf[0].Path, "");

  auto link = [](const std::string& n, const Cid& c) {
    return R"({"Name":")" + n + R"(","Hash":")" + c.String() + R"("})";
  };
  const Cid inner1 = PutObject(R"({"Links":[)" + link("k", x) + "]}");
  const Cid inner2 = PutObject(R"({"Links":[)" + link("k", y) + "]}");
  const Cid before = PutObject(R"({"Links":[)" + link("sub", inner1) + "," + link("gone", x) + "]}");
  const Cid after = PutObject(R"({"Links":[)" + link("sub", inner2) + "," + link("new", y) + "]}");
  auto ch = obj.Diff(ctx, httpapi::IpfsPath(before), httpapi::IpfsPath(after)).value();
  // In the before node's link order (by name), then removals, then additions.
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[0].Type, 2);
  EXPECT_EQ(ch[0].Path, "sub/k");
  EXPECT_EQ(ch[0].Before->cid, x);
  EXPECT_EQ(ch[0].After->cid, y);
  EXPECT_EQ(ch[1].Type, 1);
  EXPECT_EQ(ch[1].Path, "gone");
  EXPECT_FALSE(ch[1].After.has_value());
  EXPECT_EQ(ch[2].Type, 0);
  EXPECT_EQ(ch[2].Path, "new");
}

// Every API user finds the default DAG input parsers in the node's table, once the first API
// exists; a pair no default covers stays as it was.
TEST_F(CoreApiTest, TheNodeTableHoldsTheDefaultParsers) {
  auto& table = coredag::DefaultInputEncParsers();
  for (auto [ienc, fmt] : {std::pair{"json", "dag-cbor"}, {"raw", "raw"}, {"protobuf", "dag-pb"}}) {
    EXPECT_NE(table.Find(ienc, fmt), nullptr) << ienc << " " << fmt;
  }
  EXPECT_EQ(table.Find("json", "raw"), nullptr);
  auto nodes = ParseInputs(table, "json", "dag-cbor", platform::ToBytes("{\"a\":1}"), coredag::kHashTypeNotGiven, -1);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Text();
  EXPECT_EQ(nodes->size(), 1u);
}

}  // namespace
}  // namespace ipfs::core::coreapi
