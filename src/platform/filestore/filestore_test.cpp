#include "platform/filestore/filestore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/datastore/datastore.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"
#include "platform/ipld/raw.h"
#include "platform/testing/temp_dir.h"

namespace platform::filestore {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 1000;

std::string Content(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

struct Fixture {
  platform::testing::TempDir root{"filestore"};
  std::shared_ptr<datastore::MapDatastore> ds = std::make_shared<datastore::MapDatastore>();
  std::shared_ptr<FileManager> fm = std::make_shared<FileManager>(ds, root.path.string());
  std::shared_ptr<blockstore::Blockstore> main =
      blockstore::NewBlockstore(std::make_shared<datastore::MapDatastore>());
  Filestore store{main, fm};

  Fixture() {
    fm->AllowFiles = true;
    fm->AllowUrls = true;
  }

  // Writes `content` to `name` and references it in chunks; the CIDs in file order.
  std::vector<cid::Cid> AddFile(const std::string& name, const std::string& content,
                                bool url = false, const std::string& base = "") {
    if (!url) std::ofstream(root.File(name), std::ios::binary) << content;
    std::vector<cid::Cid> out;
    for (size_t off = 0; off < content.size(); off += kChunk) {
      ipld::RawNode leaf(ToBytes(content.substr(off, kChunk)));
      FilestoreBlock b{leaf.AsBlock(), PosInfo{off, url ? base + name : root.File(name), url}};
      EXPECT_TRUE(store.PutWithPos(b).has_value());
      out.push_back(leaf.Cid());
    }
    return out;
  }

  std::vector<ListRes> Drain(Result<ListIterator> it) {
    std::vector<ListRes> out;
    EXPECT_TRUE(it.has_value());
    if (!it) return out;
    while (auto e = (*it)()) out.push_back(*e);
    return out;
  }
};

TEST(Filestore, ReadsReferencesAndNoticesChangedAndMissingFiles) {
  Fixture f;
  std::string content = Content(3 * kChunk + 10);
  auto cids = f.AddFile("file.bin", content);
  ASSERT_EQ(cids.size(), 4u);
  // Nothing was copied into the block store; reads come from the file.
  EXPECT_FALSE(f.main->Has(cids[1]).value());
  EXPECT_TRUE(f.store.Has(cids[1]).value());
  EXPECT_EQ(f.store.GetSize(cids[3]).value(), 10);
  auto b = f.store.Get(cids[1]).value();
  EXPECT_EQ(std::string(b.RawData().begin(), b.RawData().end()), content.substr(kChunk, kChunk));
  for (const auto& c : cids) EXPECT_EQ(Verify(f.store, c).status, Status::Ok);

  // One byte changed in the second block: that block only is "changed", and a read of it fails
  // instead of serving the new bytes.
  {
    std::fstream file(f.root.File("file.bin"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kChunk + 5);
    file.put('#');
  }
  std::vector<Status> statuses;
  for (const auto& c : cids) statuses.push_back(Verify(f.store, c).status);
  EXPECT_EQ(statuses, (std::vector<Status>{Status::Ok, Status::FileChanged, Status::Ok, Status::Ok}));
  auto changed = f.store.Get(cids[1]);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Text(), "data in file did not match. file.bin offset 1000");
  EXPECT_EQ(StatusString(Verify(f.store, cids[1]).status), "changed");

  // The file cut short: its last blocks are changed too.
  fs::resize_file(f.root.File("file.bin"), 2 * kChunk + 500);
  EXPECT_EQ(Verify(f.store, cids[2]).status, Status::FileChanged);

  // The file deleted: every block is "no-file".
  fs::remove(f.root.File("file.bin"));
  auto all = f.Drain(VerifyAll(f.store, true));
  ASSERT_EQ(all.size(), 4u);
  for (const auto& e : all) {
    EXPECT_EQ(e.status, Status::FileNotFound) << e.ErrorMsg;
    EXPECT_EQ(StatusString(e.status), "no-file");
  }
  // Not referenced at all: "missing".
  ipld::RawNode other(ToBytes("other"));
  EXPECT_EQ(Verify(f.store, other.Cid()).status, Status::KeyNotFound);
  EXPECT_EQ(StatusString(Status::KeyNotFound), "missing");
  EXPECT_TRUE(f.store.Get(other.Cid()).error().Is(blockstore::ErrNotFound()));
}

TEST(Filestore, ListsInKeyOrFileOrderAndReportsCorruptEntries) {
  Fixture f;
  auto a = f.AddFile("b.bin", Content(2 * kChunk));
  std::string other = Content(2 * kChunk);
  std::reverse(other.begin(), other.end());
  auto b = f.AddFile("a.bin", other);
  auto byKey = f.Drain(ListAll(f.store, false));
  ASSERT_EQ(byKey.size(), 4u);
  for (size_t i = 1; i < byKey.size(); ++i) {
    EXPECT_LT(blockstore::CidToDsKey(byKey[i - 1].Key).String(),
              blockstore::CidToDsKey(byKey[i].Key).String());
  }
  auto byFile = f.Drain(ListAll(f.store, true));
  std::vector<std::pair<std::string, uint64_t>> order;
  for (const auto& e : byFile) order.emplace_back(e.FilePath, e.Offset);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, uint64_t>>{
                       {"a.bin", 0}, {"a.bin", 1000}, {"b.bin", 0}, {"b.bin", 1000}}));
  EXPECT_EQ(byFile[0].Key, b[0]);
  EXPECT_EQ(byFile[3].Key, a[1]);
  EXPECT_EQ(byFile[3].Size, kChunk);

  // A damaged entry: status 20 ("ERROR") with the decoder's message, in lists and reads alike.
  ASSERT_TRUE(f.ds->Put(datastore::Key("/filestore").Child(datastore::Key(
                            blockstore::CidToDsKey(a[0]).BaseNamespace())),
                        Bytes{0x0a, 0x50, 0x61})
                  .has_value());
  ListRes bad = Verify(f.store, a[0]);
  EXPECT_EQ(bad.status, Status::OtherError);
  EXPECT_EQ(StatusString(bad.status), "ERROR");
  EXPECT_FALSE(bad.ErrorMsg.empty());
  EXPECT_FALSE(f.store.Get(a[0]).has_value());
  auto listed = f.Drain(VerifyAll(f.store, true));
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const ListRes& e) { return e.status == Status::OtherError; }),
            1);
  // A block present in the block store proper is served from there and not referenced again.
  ipld::RawNode kept(ToBytes("kept in the block store"));
  ASSERT_TRUE(f.main->Put(kept.AsBlock()).has_value());
  std::ofstream(f.root.File("c.bin")) << "kept in the block store";
  ASSERT_TRUE(f.store.PutWithPos({kept.AsBlock(), PosInfo{0, f.root.File("c.bin"), false}}).has_value());
  EXPECT_EQ(List(f.store, kept.Cid()).status, Status::KeyNotFound);
  // Deleting removes the reference.
  ASSERT_TRUE(f.store.DeleteBlock(b[0]).has_value());
  EXPECT_FALSE(f.store.Has(b[0]).value());
}

TEST(Filestore, RefusesReferencesItMayNotKeep) {
  Fixture f;
  ipld::RawNode leaf(ToBytes("x"));
  struct Case {
    const char* what;
    bool files, urls;
    PosInfo pos;
    std::string err;
  };
  const std::string outside = "cannot add filestore references outside ipfs root (" + f.root.path.string() + ")";
  const Case cases[] = {
      {"files off", false, true, PosInfo{0, f.root.File("a"), false},
       "filestore is not enabled, see README.md, section \"File store\""},
      {"urls off", true, false, PosInfo{0, "http://127.0.0.1:1/x", true}, "urlstore is not enabled"},
      {"outside the root", true, true, PosInfo{0, "/etc/passwd", false}, outside},
      {"climbing out", true, true, PosInfo{0, f.root.File("../x"), false}, outside},
      {"relative path", true, true, PosInfo{0, "a", false}, outside},
      {"the root itself", true, true, PosInfo{0, f.root.path.string(), false}, outside},
      {"other scheme", true, true, PosInfo{0, "file:///etc/passwd", true}, "unsupported url scheme: file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.fm->AllowFiles = c.files;
    f.fm->AllowUrls = c.urls;
    auto r = f.store.PutWithPos({leaf.AsBlock(), c.pos});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_FALSE(f.store.Has(leaf.Cid()).value());
  }
  // References kept earlier are not served once the feature is turned off.
  f.fm->AllowFiles = true;
  auto cids = f.AddFile("kept.bin", "kept");
  f.fm->AllowFiles = false;
  EXPECT_EQ(f.store.Get(cids[0]).error().Text(),
            "filestore is not enabled, see README.md, section \"File store\"");
}

TEST(Filestore, BlocksCarryingTheirPositionBecomeReferences) {
  Fixture f;
  const std::string content = Content(2 * kChunk);
  std::ofstream(f.root.File("pos.bin"), std::ios::binary) << content;
  ipld::RawNode first(ToBytes(content.substr(0, kChunk)));
  ipld::RawNode second(ToBytes(content.substr(kChunk)));
  ipld::RawNode plain(ToBytes("kept as bytes"));
  const std::string path = f.root.File("pos.bin");
  // Through Put and PutMany alike, as the wrappers above a file store hand blocks on.
  ASSERT_TRUE(f.store.Put(first.AsBlock().WithPos(PosInfo{0, path, false})).has_value());
  ASSERT_TRUE(f.store.PutMany({second.AsBlock().WithPos(PosInfo{kChunk, path, false}),
                               plain.AsBlock()})
                  .has_value());
  for (const auto* n : {&first, &second}) {
    EXPECT_FALSE(f.main->Has(n->Cid()).value());
    EXPECT_TRUE(f.fm->Has(n->Cid()).value());
    EXPECT_EQ(Verify(f.store, n->Cid()).status, Status::Ok);
  }
  EXPECT_EQ(f.fm->GetDataObj(second.Cid()).value().Offset, kChunk);
  EXPECT_TRUE(f.main->Has(plain.Cid()).value());
  EXPECT_FALSE(f.fm->Has(plain.Cid()).value());
  // The same leaf handed over again without its position (as a tree step does) is not copied.
  ASSERT_TRUE(f.store.Put(first.AsBlock()).has_value());
  EXPECT_FALSE(f.main->Has(first.Cid()).value());
  // A refused reference stores nothing at all, not even the plain blocks beside it.
  f.fm->AllowFiles = false;
  ipld::RawNode third(ToBytes("third"));
  ipld::RawNode other(ToBytes("other"));
  auto r = f.store.PutMany({other.AsBlock(), third.AsBlock().WithPos(PosInfo{0, path, false})});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(f.store.Has(third.Cid()).value());
  EXPECT_FALSE(f.store.Has(other.Cid()).value());
}

TEST(Filestore, UrlBlocksAreReadByRange) {
  std::string content = Content(2 * kChunk + 300);
  std::mutex mu;
  std::vector<std::string> ranges;
  std::atomic<bool> ignoreRange{false};
  http::Server server([&](http::Request& r, http::ResponseWriter& w) {
    if (r.path != "/data.bin") {
      w.WriteHeader(404);
      return;
    }
    std::string range = r.header.Get("Range");
    std::string body;
    {
      std::lock_guard lk(mu);
      ranges.push_back(range);
      body = content;
    }
    size_t from = 0, to = 0;
    if (ignoreRange || std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to) != 2) {
      (void)w.Write(body);
      return;
    }
    w.WriteHeader(206);
    (void)w.Write(body.substr(from, to - from + 1));
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";

  Fixture f;
  auto cids = f.AddFile("data.bin", content, true, base);
  ASSERT_EQ(cids.size(), 3u);
  // This machine's own addresses are refused until the setting allows them, and the server is
  // never reached.
  {
    auto refused = Verify(f.store, cids[1]);
    EXPECT_EQ(refused.status, Status::FileError);
    EXPECT_NE(refused.ErrorMsg.find("loopback and link-local addresses are not allowed"),
              std::string::npos) << refused.ErrorMsg;
    std::lock_guard lk(mu);
    EXPECT_TRUE(ranges.empty());
  }
  f.fm->AllowLoopbackUrls = true;
  auto b = f.store.Get(cids[1]).value();
  EXPECT_EQ(std::string(b.RawData().begin(), b.RawData().end()), content.substr(kChunk, kChunk));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ranges.back(), "bytes=1000-1999");
  }
  ignoreRange = true;  // a server that answers 200 with the whole resource still works
  EXPECT_EQ(Verify(f.store, cids[2]).status, Status::Ok);
  {
    std::lock_guard lk(mu);
    content[2 * kChunk + 1] ^= 1;
  }
  EXPECT_EQ(Verify(f.store, cids[2]).status, Status::FileChanged);
  EXPECT_EQ(Verify(f.store, cids[0]).status, Status::Ok);
  // A resource gone: "no-file".
  auto gone = f.AddFile("gone.bin", "gone", true, base);
  EXPECT_EQ(Verify(f.store, gone[0]).status, Status::FileNotFound);
}

}  // namespace
}  // namespace platform::filestore
