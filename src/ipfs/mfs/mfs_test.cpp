#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <random>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ipfs/mfs/ops.h"
#include "ipfs/unixfs/testutil.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/leveldb.h"
#include "platform/datastore/mount.h"
#include "platform/ipld/protobuf.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/testing/busy_pool.h"
#include "platform/testing/temp_dir.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::mfs {
namespace {

namespace fs = platform::unixfs;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A root over `dag` that records what it publishes.
struct Tree {
  explicit Tree(std::shared_ptr<DAGService> d,
                std::shared_ptr<ipld::ProtoNode> start = fs::EmptyDirNode())
      : dag(std::move(d)) {
    auto r = Root::NewRoot(cc::Background(), dag, start,
                           [this](const cc::Context&, const cid::Cid& c) -> Result<void> {
                             std::lock_guard lk(mu);
                             published.push_back(c);
                             return {};
                           });
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    root = *r;
  }
  cid::Cid Last() {
    std::lock_guard lk(mu);
    return published.empty() ? cid::Cid() : published.back();
  }

  std::shared_ptr<DAGService> dag;
  std::shared_ptr<Root> root;
  std::mutex mu;
  std::vector<cid::Cid> published;
};

std::shared_ptr<File> FileAt(Root& r, const std::string& path) {
  auto n = Lookup(r, path);
  if (!n) return nullptr;
  return std::dynamic_pointer_cast<File>(*n);
}

// Writes `data` to a new or existing file at `path` (its folder must exist).
void WriteFile(Root& r, const std::string& path, ByteView data, bool sync = true) {
  auto f = FileAt(r, path);
  if (!f) {
    auto slash = path.rfind('/');
    auto empty = std::make_shared<ipld::ProtoNode>();
    empty->SetData(fs::FilePBData(std::nullopt, 0));
    ASSERT_TRUE(PutNode(r, path, empty).has_value()) << path;
    f = FileAt(r, path);
    ASSERT_NE(f, nullptr) << path.substr(0, slash);
  }
  auto fd = f->Open(Flags{.Read = false, .Write = true, .Sync = sync});
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  ASSERT_TRUE((*fd)->Truncate(0).has_value());
  auto w = (*fd)->Write(data);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  ASSERT_EQ(*w, data.size());
  auto c = (*fd)->Close();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
}

std::string ReadFile(Root& r, const std::string& path) {
  auto f = FileAt(r, path);
  if (!f) return "<not a file>";
  auto fd = f->Open(Flags{.Read = true});
  if (!fd) return "<" + fd.error().Text() + ">";
  auto size = (*fd)->Size();
  if (!size) return "<" + size.error().Text() + ">";
  std::string out(static_cast<size_t>(*size), '\0');
  auto rr = (*fd)->CtxReadFull(cc::Background(),
                               std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (rr.n != out.size()) return "<short read " + std::to_string(rr.n) + ">";
  return out;
}

std::string Names(Root& r, const std::string& path) {
  auto n = Lookup(r, path);
  if (!n) return "<" + n.error().Text() + ">";
  auto d = std::dynamic_pointer_cast<Directory>(*n);
  if (!d) return "<file>";
  auto names = d->ListNames();
  if (!names) return "<" + names.error().Text() + ">";
  std::string out;
  for (auto& s : *names) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(Mfs, LookupAndMkdirErrors) {
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  ASSERT_TRUE(Mkdir(r, "/a/b", MkdirOpts{.Mkparents = true}).has_value());
  WriteFile(r, "/a/f", Text("x"));

  struct Case {
    std::string what;
    std::function<Result<void>()> op;
    std::string want;  // empty: success
  };
  auto look = [&](std::string p) {
    return [&r, p]() -> Result<void> {
      auto n = Lookup(r, p);
      if (!n) return std::unexpected(n.error());
      return {};
    };
  };
  auto mk = [&](std::string p, MkdirOpts o) {
    return [&r, p, o]() { return Mkdir(r, p, o); };
  };
  std::vector<Case> cases = {
      {"root", look("/"), ""},
      {"root without slash", look(""), ""},
      {"nested, trailing slash", look("/a/b/"), ""},
      {"missing", look("/a/nope"), "file does not exist"},
      {"under a file", look("/a/f/x/y"), "cannot access a/f/x: Not a directory"},
      {"mkdir empty", mk("", {}), "no path given to Mkdir"},
      {"mkdir root", mk("/", {}), "cannot create directory '/': Already exists"},
      {"mkdir root with parents", mk("/", {.Mkparents = true}), ""},
      {"mkdir missing parent", mk("/x/y", {}), "file does not exist"},
      {"mkdir through a file", mk("/a/f/z", {.Mkparents = true}), "a/f was not a directory"},
      {"mkdir existing dir", mk("/a/b", {}), "file already exists"},
      {"mkdir existing dir with parents", mk("/a/b/", {.Mkparents = true}), ""},
      {"mkdir over a file with parents", mk("/a/f", {.Mkparents = true}), "file already exists"},
      {"mkdir trailing slash", mk("/a/c/", {}), ""},
  };
  for (auto& c : cases) {
    auto res = c.op();
    if (c.want.empty()) {
      EXPECT_TRUE(res.has_value()) << c.what << ": " << res.error().Text();
    } else {
      ASSERT_FALSE(res.has_value()) << c.what;
      EXPECT_EQ(res.error().Text(), c.want) << c.what;
    }
  }
  EXPECT_TRUE(Lookup(r, "/a/nope").error().Is(ErrNotExist()));
  EXPECT_EQ(Names(r, "/a"), "b,c,f");
}

TEST(Mfs, ListingsFollowTheDirectoryOrderAndCarryTypesSizesAndCids) {
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  ASSERT_TRUE(Mkdir(r, "/d/zz", MkdirOpts{.Mkparents = true}).has_value());
  WriteFile(r, "/d/b", Text("hello"));
  WriteFile(r, "/d/a", Text("hi"));
  auto d = std::dynamic_pointer_cast<Directory>(*Lookup(r, "/d"));
  auto list = d->List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "a");
  EXPECT_EQ((*list)[0].Type, NodeType::TFile);
  EXPECT_EQ((*list)[0].Size, 2);
  EXPECT_EQ((*list)[1].Name, "b");
  EXPECT_EQ((*list)[1].Size, 5);
  EXPECT_EQ((*list)[2].Name, "zz");
  EXPECT_EQ((*list)[2].Type, NodeType::TDir);
  EXPECT_EQ((*list)[2].Hash, (*fs::EmptyDirNode()).Cid().String());
  EXPECT_EQ((*list)[0].Hash, (*FileAt(r, "/d/a")->GetNode())->Cid().String());
}

TEST(Mfs, WriteSeekTruncateAndReadThroughHandles) {
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  WriteFile(r, "/f", Text("0123456789"));
  auto f = FileAt(r, "/f");
  {
    auto fd = f->Open(Flags{.Read = true, .Write = true, .Sync = true});
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(*(*fd)->Seek(4, 0), 4);
    ASSERT_TRUE((*fd)->Write(Text("ab")).has_value());
    ASSERT_EQ(*(*fd)->Seek(12, 0), 12);  // past the end: zeros in between
    ASSERT_TRUE((*fd)->Write(Text("Z")).has_value());
    EXPECT_EQ(*(*fd)->Size(), 13);
    ASSERT_TRUE((*fd)->Close().has_value());
    EXPECT_EQ((*fd)->Close().error().Text(), "file closed");
  }
  EXPECT_EQ(ReadFile(r, "/f"), std::string("0123ab6789\0\0Z", 13));
  EXPECT_EQ(*f->Size(), 13);
  {
    auto fd = f->Open(Flags{.Write = true, .Sync = true});
    ASSERT_TRUE((*fd)->Truncate(3).has_value());
    EXPECT_EQ((*fd)->Read(std::span<uint8_t>()).err->Text(), "cannot read on write-only descriptor");
  }  // the destructor closes and propagates
  EXPECT_EQ(ReadFile(r, "/f"), "012");
  {
    auto fd = f->Open(Flags{.Read = true});
    EXPECT_EQ((*fd)->Write(Text("x")).error().Text(), "cannot write on not writeable descriptor");
    EXPECT_FALSE((*fd)->Truncate(0).has_value());
    ASSERT_EQ(*(*fd)->Seek(1, 0), 1);
    uint8_t buf[8];
    auto rr = (*fd)->CtxReadFull(cc::Background(), buf);
    EXPECT_EQ(rr.n, 2u);
    EXPECT_EQ(std::string(buf, buf + 2), "12");
  }
  EXPECT_EQ(f->Open(Flags{}).error().Text(), "file opened for neither reading nor writing");
  // The published root holds the file as it is now.
  auto rootNode = t.root->GetDirectory()->GetNode();
  EXPECT_EQ(t.Last(), (*rootNode)->Cid());
}

TEST(Mfs, ReadersShareAFileAndAWriterWaitsForThem) {
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  WriteFile(r, "/f", Text("abc"));
  auto f = FileAt(r, "/f");
  auto r1 = f->Open(Flags{.Read = true});
  auto r2 = f->Open(Flags{.Read = true});  // a second reader does not wait
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    auto w = f->Open(Flags{.Write = true, .Sync = true});
    opened = true;
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write(Text("xyz")).has_value());
  });
  // The writer cannot get in while a reader holds the file; give it every chance to.
  for (int i = 0; i < 50 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(opened.load());
  (*r1).reset();
  EXPECT_FALSE(opened.load());
  // A handle may be closed on another thread than the one that opened it.
  std::thread closer([&] { ASSERT_TRUE((*r2)->Close().has_value()); });
  closer.join();
  writer.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(ReadFile(r, "/f"), "xyz");
}

// Writers on several threads, each flushing every file to the root: the last CID published is
// the root with every file in it, whichever thread published last.
TEST(Mfs, ConcurrentFlushesPublishTheNewestRoot) {
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  constexpr int kThreads = 4, kFiles = 12;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(Mkdir(r, "/t" + std::to_string(i), MkdirOpts{}).has_value());
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kFiles; ++j) {
        std::string name = "/t" + std::to_string(i) + "/f" + std::to_string(j);
        WriteFile(r, name, Text(name));
        if (j % 3 == 0) { ASSERT_TRUE(FlushPath(cc::Background(), r, "/t" + std::to_string(i)).has_value()); }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto now = r.GetDirectory()->localNode();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(t.Last(), (*now)->Cid());
  Tree again(t.dag, std::dynamic_pointer_cast<ipld::ProtoNode>(*t.dag->Get(cc::Background(), t.Last())));
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kFiles; ++j) {
      std::string name = "/t" + std::to_string(i) + "/f" + std::to_string(j);
      EXPECT_EQ(ReadFile(*again.root, name), name);
    }
  }
}

TEST(Mfs, MovesCopiesAndRemovals) {
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  ASSERT_TRUE(Mkdir(r, "/src/inner", MkdirOpts{.Mkparents = true}).has_value());
  ASSERT_TRUE(Mkdir(r, "/dst", MkdirOpts{}).has_value());
  WriteFile(r, "/src/inner/deep", Text("deep"));
  WriteFile(r, "/src/f", Text("f"));
  WriteFile(r, "/dst/g", Text("g"));

  struct Case {
    std::string src, dst, want;  // want: error text, or empty
  };
  std::vector<Case> cases = {
      {"/src/f", "/dst/", ""},                    // into a folder, own name
      {"/dst/f", "/dst/g", ""},                   // replaces a file
      {"/dst/g", "/src", ""},                     // into an existing folder
      {"/src/missing", "/dst/x", "file does not exist"},
      {"/src/g", "/nowhere/x", "file does not exist"},
      {"/src/g", "/src/g/x", "/src/g/ is not a directory"},
      {"/src", "/src/inner/", "cannot move /src into itself"},
      {"/src", "/src/inner/x", "cannot move /src into itself"},
      {"/src", "/src", "cannot move /src into itself"},
      {"/src/inner", "/renamed", ""},
  };
  for (auto& c : cases) {
    auto res = Mv(r, c.src, c.dst);
    if (c.want.empty()) {
      EXPECT_TRUE(res.has_value()) << c.src << " -> " << c.dst << ": " << res.error().Text();
    } else {
      ASSERT_FALSE(res.has_value()) << c.src << " -> " << c.dst;
      EXPECT_EQ(res.error().Text(), c.want) << c.src << " -> " << c.dst;
    }
  }
  EXPECT_EQ(Names(r, "/"), "dst,renamed,src");
  EXPECT_EQ(Names(r, "/src"), "g");
  EXPECT_EQ(Names(r, "/dst"), "");
  EXPECT_EQ(ReadFile(r, "/src/g"), "f");  // f replaced g, then moved on into /src
  EXPECT_EQ(ReadFile(r, "/renamed/deep"), "deep");

  // Copy: a node put at a path; the name must be new and not empty.
  auto node = FileAt(r, "/src/g")->GetNode();
  ASSERT_TRUE(PutNode(r, "/copy", *node).has_value());
  EXPECT_EQ(PutNode(r, "/copy", *node).error().Text(), "directory already has entry by that name");
  EXPECT_EQ(PutNode(r, "/dst/", *node).error().Text(), "cannot create file with empty name");
  EXPECT_EQ(ReadFile(r, "/copy"), "f");

  // Removal, and a handle of a removed file that is closed later does not bring it back.
  auto f = FileAt(r, "/copy");
  auto fd = f->Open(Flags{.Write = true, .Sync = true});
  ASSERT_TRUE(r.GetDirectory()->Unlink("copy").has_value());
  EXPECT_TRUE(r.GetDirectory()->Unlink("copy").error().Is(ErrNotExist()));
  ASSERT_TRUE((*fd)->Write(Text("late")).has_value());
  ASSERT_TRUE((*fd)->Close().has_value());
  ASSERT_TRUE(FlushPath(cc::Background(), r, "/").has_value());
  EXPECT_TRUE(Lookup(r, "/copy").error().Is(ErrNotExist()));
}

TEST(Mfs, FlushPublishesAndUnflushedChangesWaitForCloseOrFlush) {
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  const cid::Cid empty = fs::EmptyDirNode()->Cid();
  ASSERT_TRUE(Mkdir(r, "/a/b", MkdirOpts{.Mkparents = true}).has_value());
  EXPECT_TRUE(t.published.empty());  // nothing flushed yet

  auto nd = FlushPath(cc::Background(), r, "/a/b");
  ASSERT_TRUE(nd.has_value()) << nd.error().Text();
  EXPECT_EQ((*nd)->Cid(), empty);
  ASSERT_EQ(t.published.size(), 1u);
  EXPECT_EQ(t.Last(), (*r.GetDirectory()->GetNode())->Cid());

  // A write without Sync stays in the file until something flushes it.
  WriteFile(r, "/a/b/f", Text("data"), /*sync=*/false);
  cid::Cid before = t.Last();
  ASSERT_TRUE(r.Flush().has_value());
  EXPECT_NE(t.Last(), before);
  size_t count = t.published.size();
  ASSERT_TRUE(r.Flush().has_value());
  EXPECT_EQ(t.published.size(), count);  // the same root is not published twice

  WriteFile(r, "/a/b/g", Text("more"), /*sync=*/false);
  ASSERT_TRUE(r.Close().has_value());
  Tree again(t.dag, std::dynamic_pointer_cast<ipld::ProtoNode>(*t.dag->Get(cc::Background(), t.Last())));
  EXPECT_EQ(ReadFile(*again.root, "/a/b/g"), "more");
  EXPECT_EQ(ReadFile(*again.root, "/a/b/f"), "data");
}

// Dropping the in-memory objects below a flushed directory frees them (nothing else holds them)
// and loses nothing: a change still waiting in a cached file is folded in by the flush, and the
// entries are read again from the DAG when next looked up.
TEST(Mfs, UncachedChildrenAreFreedAndReadAgainFromTheDag) {
  struct Case {
    std::string name;
    std::function<Result<void>(Root&)> drop;
  };
  const std::vector<Case> cases = {
      {"one child, after a flush",
       [](Root& r) -> Result<void> {
         if (auto f = r.Flush(); !f) return f;
         r.GetDirectory()->Uncache("a");
         return {};
       }},
      {"the whole tree", [](Root& r) { return r.FlushMemFree(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(unixfs::testutil::MemDag());
    Root& r = *t.root;
    ASSERT_TRUE(Mkdir(r, "/a/b", MkdirOpts{.Mkparents = true}).has_value());
    WriteFile(r, "/a/f", Text("pending"), /*sync=*/false);
    std::weak_ptr<FSNode> dirA = Lookup(r, "/a").value();
    std::weak_ptr<FSNode> dirB = Lookup(r, "/a/b").value();
    std::weak_ptr<File> file = FileAt(r, "/a/f");
    ASSERT_FALSE(file.expired());

    auto dropped = c.drop(r);
    ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
    EXPECT_TRUE(dirA.expired());
    EXPECT_TRUE(dirB.expired());
    EXPECT_TRUE(file.expired());

    EXPECT_EQ(Names(r, "/a"), "b,f");
    EXPECT_EQ(ReadFile(r, "/a/f"), "pending");
    ASSERT_TRUE(r.Close().has_value());
    Tree again(t.dag, std::dynamic_pointer_cast<ipld::ProtoNode>(*t.dag->Get(cc::Background(), t.Last())));
    EXPECT_EQ(ReadFile(*again.root, "/a/f"), "pending");
    EXPECT_EQ(Names(*again.root, "/a/b"), "");
  }
  // A name that holds no cached object is left alone.
  Tree t(unixfs::testutil::MemDag());
  t.root->GetDirectory()->Uncache("nothing");
  EXPECT_EQ(Names(*t.root, "/"), "");
}

TEST(Mfs, RootMustBeADirectory) {
  auto dag = unixfs::testutil::MemDag();
  auto file = std::make_shared<ipld::ProtoNode>();
  file->SetData(fs::FilePBData(Text("x"), 1));
  auto r = Root::NewRoot(cc::Background(), dag, file, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "root can't be a file (unixfs type: File)");
  auto bad = std::make_shared<ipld::ProtoNode>();
  bad->SetData(Bytes{0xff, 0xff});
  EXPECT_FALSE(Root::NewRoot(cc::Background(), dag, bad, nullptr).has_value());
}

// Damaged entries below a sound root: every operation that reaches them answers with an
// error, and the rest of the tree stays usable.
TEST(Mfs, DamagedEntriesGiveErrors) {
  auto dag = unixfs::testutil::MemDag();
  auto garbage = std::make_shared<ipld::ProtoNode>();
  garbage->SetData(Bytes{0x08, 0x63, 0xff});  // a type number that does not exist, cut short
  auto metadata = std::make_shared<ipld::ProtoNode>();
  platform::unixfs::Data md;
  md.Type = fs::TMetadata;
  metadata->SetData(*md.Marshal());
  auto symlink = std::make_shared<ipld::ProtoNode>();
  symlink->SetData(*fs::SymlinkData("/target"));
  auto dir = fs::EmptyDirNode();
  for (auto& [name, n] : std::vector<std::pair<std::string, std::shared_ptr<ipld::ProtoNode>>>{
           {"garbage", garbage}, {"meta", metadata}, {"link", symlink}}) {
    ASSERT_TRUE(dag->Add(cc::Background(), *n).has_value());
    ASSERT_TRUE(dir->AddNodeLink(name, *n).has_value());
  }
  // A link to a block nobody has.
  dir->AddRawLink(ipld::Link{.Name = "missing", .Size = 3, .Cid = *cid::V0Prefix().Sum(Text("?"))});
  ASSERT_TRUE(dag->Add(cc::Background(), *dir).has_value());
  Tree t(dag, dir);
  Root& r = *t.root;
  EXPECT_FALSE(Lookup(r, "/garbage").has_value());
  EXPECT_EQ(Lookup(r, "/meta").error().Text(), "not yet implemented");
  EXPECT_EQ(Lookup(r, "/missing").error().Text(), "merkledag: not found");
  auto link = FileAt(r, "/link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Open(Flags{.Read = true}).error().Text(), "symlinks not yet supported");
  auto d = r.GetDirectory();
  EXPECT_FALSE(d->List().has_value());
  EXPECT_EQ(d->ListNames()->size(), 4u);
  WriteFile(r, "/fine", Text("ok"));
  EXPECT_EQ(ReadFile(r, "/fine"), "ok");
  ASSERT_TRUE(d->Unlink("garbage").has_value());
  ASSERT_TRUE(d->Unlink("missing").has_value());
  ASSERT_TRUE(d->Unlink("meta").has_value());
  auto list = d->List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->size(), 2u);
}

TEST(Mfs, CidVersionAndHashChangesReachNewChildren) {
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  cid::Prefix v1 = cid::V1Prefix(platform::multiformats::kCodecDagProtobuf,
                                 platform::multiformats::kSha2_256);
  cid::Prefix blake = v1;
  blake.MhType = platform::multiformats::kBlake2b256;
  ASSERT_TRUE(Mkdir(r, "/v1/sub", MkdirOpts{.Mkparents = true, .Flush = true, .CidBuilder = v1})
                  .has_value());
  auto sub = FlushPath(cc::Background(), r, "/v1/sub");
  EXPECT_EQ((*sub)->Cid().GetPrefix().Version, 1u);
  auto v1dir = std::dynamic_pointer_cast<Directory>(*Lookup(r, "/v1"));
  ASSERT_TRUE(v1dir->SetCidBuilder(blake).has_value());
  auto [child, err] = v1dir->Mkdir("child");
  ASSERT_FALSE(err.has_value());
  auto c = FlushPath(cc::Background(), r, "/v1/child");
  EXPECT_EQ((*c)->Cid().GetPrefix().MhType, platform::multiformats::kBlake2b256);
  auto v = FlushPath(cc::Background(), r, "/v1");
  EXPECT_EQ((*v)->Cid().GetPrefix().MhType, platform::multiformats::kBlake2b256);
  // A file made under a version-1 folder writes raw leaves.
  auto empty = std::make_shared<ipld::ProtoNode>();
  empty->SetData(fs::FilePBData(std::nullopt, 0));
  ASSERT_TRUE(empty->SetCidBuilder(v1).has_value());
  ASSERT_TRUE(PutNode(r, "/v1/f", empty).has_value());
  EXPECT_TRUE(FileAt(r, "/v1/f")->RawLeaves());
  EXPECT_EQ(*v1dir->GetCidBuilder(), blake);
}

TEST(Mfs, ShardingSwitchTurnsDirectoriesIntoShardsWhenAChildIsAdded) {
  struct Reset {
    ~Reset() { unixfs::io::UseHAMTSharding = false; }
  } reset;
  Tree t(unixfs::testutil::MemDag());
  Root& r = *t.root;
  ASSERT_TRUE(Mkdir(r, "/plain", MkdirOpts{}).has_value());
  unixfs::io::UseHAMTSharding = true;
  ASSERT_TRUE(Mkdir(r, "/plain/x", MkdirOpts{}).has_value());
  WriteFile(r, "/plain/y", Text("yy"));
  ASSERT_TRUE(r.Flush().has_value());
  auto kind = [&](const std::string& p) {
    auto nd = FlushPath(cc::Background(), r, p);
    return fs::FSNodeFromBytes(std::dynamic_pointer_cast<ipld::ProtoNode>(*nd)->Data())->Type();
  };
  EXPECT_EQ(kind("/plain"), fs::THAMTShard);
  EXPECT_EQ(kind("/plain/x"), fs::TDirectory);  // no child added to it yet
  unixfs::io::UseHAMTSharding = false;
  // Read back from the published root: a shard stays a shard with the switch off.
  Tree again(t.dag, std::dynamic_pointer_cast<ipld::ProtoNode>(*t.dag->Get(cc::Background(), t.Last())));
  EXPECT_EQ(ReadFile(*again.root, "/plain/y"), "yy");
  WriteFile(*again.root, "/plain/z", Text("z"));
  auto nd = FlushPath(cc::Background(), *again.root, "/plain");
  EXPECT_EQ(fs::FSNodeFromBytes(std::dynamic_pointer_cast<ipld::ProtoNode>(*nd)->Data())->Type(),
            fs::THAMTShard);
}

// A tree built on LevelDB and published, then opened again from the published CID in a new
// store object: everything reads back the same.
TEST(Mfs, TreeOnLevelDBReopensFromThePublishedCid) {
  platform::testing::TempDir dir("mfs");
  auto open = [&]() {
    auto ds = platform::datastore::LevelDatastore::Open((dir.path / "ds").string(),
                                                        platform::datastore::Compression::kDefault);
    EXPECT_TRUE(ds.has_value());
    auto bs = platform::blockstore::NewBlockstore(*ds);
    return std::make_pair(*ds, std::make_shared<DAGService>(
                                   std::make_shared<platform::blockstore::BlockService>(bs, nullptr)));
  };
  Bytes big(700000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  cid::Cid published;
  std::string listing;
  {
    auto [ds, dag] = open();
    Tree t(dag);
    Root& r = *t.root;
    ASSERT_TRUE(Mkdir(r, "/docs/2026/dec", MkdirOpts{.Mkparents = true}).has_value());
    ASSERT_TRUE(Mkdir(r, "/music", MkdirOpts{}).has_value());
    WriteFile(r, "/docs/2026/dec/big.bin", big);
    WriteFile(r, "/docs/readme", Text("read me"), /*sync=*/false);
    WriteFile(r, "/music/tmp", Text("gone soon"));
    ASSERT_TRUE(Mv(r, "/docs/readme", "/music/").has_value());
    ASSERT_TRUE(std::dynamic_pointer_cast<Directory>(*Lookup(r, "/music"))->Unlink("tmp").has_value());
    WriteFile(r, "/music/song", Text("la la"));
    ASSERT_TRUE(FlushPath(cc::Background(), r, "/").has_value());
    ASSERT_TRUE(r.Close().has_value());
    published = t.Last();
    ASSERT_EQ(published, (*r.GetDirectory()->GetNode())->Cid());
    for (auto p : {"/", "/docs", "/docs/2026", "/docs/2026/dec", "/music"}) {
      listing += std::string(p) + ":" + Names(r, p) + ";";
    }
    ASSERT_TRUE(ds->Close().has_value());
  }
  auto [ds, dag] = open();
  auto node = dag->Get(cc::Background(), published);
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  Tree t(dag, std::dynamic_pointer_cast<ipld::ProtoNode>(*node));
  Root& r = *t.root;
  std::string again;
  for (auto p : {"/", "/docs", "/docs/2026", "/docs/2026/dec", "/music"}) {
    again += std::string(p) + ":" + Names(r, p) + ";";
  }
  EXPECT_EQ(again, listing);
  EXPECT_EQ(again, "/:docs,music;/docs:2026;/docs/2026:dec;/docs/2026/dec:big.bin;/music:readme,song;");
  std::string got = ReadFile(r, "/docs/2026/dec/big.bin");
  EXPECT_TRUE(got == std::string(big.begin(), big.end()));
  EXPECT_EQ(ReadFile(r, "/music/song"), "la la");
  EXPECT_EQ(ReadFile(r, "/music/readme"), "read me");
  ASSERT_TRUE(ds->Close().has_value());
}

// A writing handle holds its new blocks and stores them in batches, in a synced flat-file store
// as the node keeps them: none before the bound or the flush, all of them before the file's
// new node is seen; its own reads see what it holds; a batch that cannot be stored fails the
// flush and leaves the file as it was.
TEST(Mfs, WriteHandleStoresItsBlocksInBatchesBeforeItsNodeIsSeen) {
  namespace ds = platform::datastore;
  platform::testing::TempDir dir("mfs-batch");
  const std::string blocks = (dir.path / "blocks").string();
  auto open = [&]() {
    auto flat = ds::FlatfsDatastore::CreateOrOpen(blocks, ds::ShardFunc{}, true);
    EXPECT_TRUE(flat.has_value());
    auto mount = std::make_shared<ds::MountDatastore>(std::vector<ds::Mount>{
        {ds::Key("/blocks"), *flat}, {ds::Key("/"), std::make_shared<ds::MapDatastore>()}});
    auto dag = std::make_shared<DAGService>(std::make_shared<platform::blockstore::BlockService>(
        platform::blockstore::NewBlockstore(mount), nullptr));
    return std::make_pair(*flat, dag);
  };
  auto [flat, dag] = open();
  Tree t(dag);
  Root& r = *t.root;
  WriteFile(r, "/f", Text("old"));
  const uint64_t before = flat->DiskUsage().value();
  auto f = FileAt(r, "/f");
  ASSERT_NE(f, nullptr);

  Bytes data(kMaxHeldBytes + (8 << 20));  // no two blocks alike
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t x = rng();
    std::memcpy(data.data() + i, &x, 8);
  }
  {
    auto fd = f->Open(Flags{.Read = true, .Write = true, .Sync = true});
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE((*fd)->Truncate(0).has_value());
    const size_t first = 4 << 20;  // past the modifier's own buffer: leaves are made and held
    ASSERT_EQ((*fd)->Write(ByteView(data.data(), first)).value(), first);
    EXPECT_EQ(flat->DiskUsage().value(), before);
    ASSERT_EQ((*fd)->Seek(0, 0).value(), 0);
    Bytes back(first);
    auto rr = (*fd)->CtxReadFull(cc::Background(), back);
    ASSERT_EQ(rr.n, first);
    EXPECT_TRUE(back == Bytes(data.begin(), data.begin() + first));
    // Past the bound a batch is stored (on the blocking pool) while the handle stays open.
    ASSERT_EQ((*fd)->Seek(static_cast<int64_t>(first), 0).value(), static_cast<int64_t>(first));
    ASSERT_EQ((*fd)->Write(ByteView(data.data() + first, data.size() - first)).value(), data.size() - first);
    for (int i = 0; i < 120000 && flat->DiskUsage().value() < before + kMaxHeldBytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(flat->DiskUsage().value(), before + kMaxHeldBytes);
    EXPECT_LT(flat->DiskUsage().value(), before + data.size());
    // The tree still holds the file's old node: the new one is handed over at the close.
    EXPECT_EQ(f->Size().value(), 3);
    ASSERT_TRUE((*fd)->Close().has_value());
  }
  EXPECT_GE(flat->DiskUsage().value(), before + data.size());
  ASSERT_TRUE(FlushPath(cc::Background(), r, "/").has_value());
  const cid::Cid published = t.Last();
  EXPECT_TRUE(std::filesystem::is_empty(blocks + "/.temp"));
  {
    // Everything the published root needs is in the store, read by a fresh store object.
    auto [flat2, dag2] = open();
    auto node = dag2->Get(cc::Background(), published);
    ASSERT_TRUE(node.has_value()) << node.error().Text();
    Tree again(dag2, std::dynamic_pointer_cast<ipld::ProtoNode>(*node));
    EXPECT_TRUE(ReadFile(*again.root, "/f") == std::string(data.begin(), data.end()));
  }

  // A store that refuses the batch: the flush fails and the file keeps its last node.
  WriteFile(r, "/g", Text("kept"));
  auto g = FileAt(r, "/g");
  auto fd = g->Open(Flags{.Read = false, .Write = true, .Sync = true});
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ((*fd)->Write(ByteView(data.data(), 4 << 20)).value(), size_t{4 << 20});
  std::filesystem::rename(blocks + "/.temp", blocks + "/.temp-away");
  std::ofstream(blocks + "/.temp") << "in the way";
  EXPECT_FALSE((*fd)->Close().has_value());
  std::filesystem::remove(blocks + "/.temp");
  std::filesystem::rename(blocks + "/.temp-away", blocks + "/.temp");
  EXPECT_EQ(ReadFile(r, "/g"), "kept");
}

// A block store whose batches can be held inside the write, or refused.
class GateStore final : public platform::blockstore::Blockstore {
 public:
  explicit GateStore(std::shared_ptr<platform::blockstore::Blockstore> bs) : bs_(std::move(bs)) {}
  std::atomic<bool> fail{false};

  void Hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool Holding() {
    std::lock_guard l(mu_);
    return holding_ > 0;
  }

  Result<void> PutMany(const std::vector<platform::ipld::Block>& bs) override {
    {
      std::unique_lock l(mu_);
      ++holding_;
      cv_.wait(l, [&] { return !hold_; });
      --holding_;
    }
    if (fail) return platform::Err("disk full");
    return bs_->PutMany(bs);
  }
  Result<void> Put(const platform::ipld::Block& b) override { return PutMany({b}); }
  Result<void> DeleteBlock(const cid::Cid& c) override { return bs_->DeleteBlock(c); }
  Result<bool> Has(const cid::Cid& c) override { return bs_->Has(c); }
  Result<platform::ipld::Block> Get(const cid::Cid& c) override { return bs_->Get(c); }
  Result<int64_t> GetSize(const cid::Cid& c) override { return bs_->GetSize(c); }
  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override {
    return bs_->AllKeys(fn);
  }
  void HashOnRead(bool e) override { bs_->HashOnRead(e); }

 private:
  std::shared_ptr<platform::blockstore::Blockstore> bs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;  // guarded by mu_
  int holding_ = 0;    // guarded by mu_
};

Bytes RandomBytes(size_t n, uint64_t seed) {
  Bytes data(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(data.data() + i, &x, 8);
  }
  return data;
}

// Waits, generously (a loaded machine is slow, not wrong), for `done`.
bool WaitFor(const std::atomic<bool>& done) {
  for (int i = 0; i < 120000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done;
}

struct GatedTree {
  std::shared_ptr<GateStore> gate =
      std::make_shared<GateStore>(platform::blockstore::NewBlockstore(
          std::make_shared<platform::datastore::MapDatastore>()));
  Tree tree{std::make_shared<DAGService>(
      std::make_shared<platform::blockstore::BlockService>(gate, nullptr))};
};

// A batch that reaches the bound is stored while the writer goes on: the handle's writes do
// not wait for it, its reads see the blocks on their way, and the close stores everything
// before the new node is handed over.
TEST(Mfs, WriteHandleGoesOnWhileABatchIsStoredAndReadsWhatIsOnItsWay) {
  GatedTree g;
  Root& r = *g.tree.root;
  WriteFile(r, "/f", Text("old"));
  const Bytes data = RandomBytes(kMaxHeldBytes + (4 << 20), 21);
  auto f = FileAt(r, "/f");
  ASSERT_NE(f, nullptr);
  auto fd = f->Open(Flags{.Read = true, .Write = true, .Sync = true});
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE((*fd)->Truncate(0).has_value());
  g.gate->Hold();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_EQ((*fd)->Write(data).value(), data.size());
    written = true;
  });
  const bool wentOn = WaitFor(written);
  EXPECT_TRUE(wentOn) << "the write waited for the batch it handed over";
  EXPECT_TRUE(g.gate->Holding());
  if (wentOn) {
    ASSERT_EQ((*fd)->Seek(0, 0).value(), 0);
    Bytes back(8 << 20);
    auto rr = (*fd)->CtxReadFull(cc::Background(), back);
    ASSERT_EQ(rr.n, back.size());
    EXPECT_TRUE(back == Bytes(data.begin(), data.begin() + back.size()));
  }
  EXPECT_EQ(f->Size().value(), 3);  // the tree still holds the old node
  g.gate->Release();
  writer.join();
  ASSERT_TRUE((*fd)->Close().has_value());
  EXPECT_TRUE(ReadFile(r, "/f") == std::string(data.begin(), data.end()));
}

// A batch refused on its way fails the handle (at a later bound or at the close) and the file
// keeps its last node; once the store takes blocks again, the same write succeeds.
TEST(Mfs, ABatchRefusedOnItsWayFailsTheWriteOrCloseAndKeepsTheFile) {
  GatedTree g;
  Root& r = *g.tree.root;
  WriteFile(r, "/g", Text("kept"));
  const Bytes data = RandomBytes(2 * kMaxHeldBytes + (4 << 20), 22);
  g.gate->fail = true;
  {
    auto fd = FileAt(r, "/g")->Open(Flags{.Read = false, .Write = true, .Sync = true});
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE((*fd)->Truncate(0).has_value());
    auto w = (*fd)->Write(data);
    auto c = (*fd)->Close();
    EXPECT_FALSE(w.has_value() && c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().Text(), "disk full");
    }
  }
  EXPECT_EQ(ReadFile(r, "/g"), "kept");
  g.gate->fail = false;
  WriteFile(r, "/g", data);
  EXPECT_TRUE(ReadFile(r, "/g") == std::string(data.begin(), data.end()));
}

// The handle waits for its batches by storing those no pool thread has started itself: a
// writer never hangs on a pool busy with other work (or with other writers).
TEST(Mfs, WriteHandleFinishesWhileEveryPoolThreadIsBusy) {
  GatedTree g;
  Root& r = *g.tree.root;
  WriteFile(r, "/h", Text("x"));
  const Bytes data = RandomBytes(2 * kMaxHeldBytes + (4 << 20), 23);
  platform::testing::BusyBlockingPool busy;
  ASSERT_TRUE(busy.Held());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    WriteFile(r, "/h", data);
    done = true;
  });
  EXPECT_TRUE(WaitFor(done)) << "the write waited for a busy pool";
  busy.Release();
  writer.join();
  EXPECT_TRUE(ReadFile(r, "/h") == std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace ipfs::mfs
