// The add command through the HTTP API of an offline node, and its run driven directly where
// the emitter's failure is the point.
#include "ipfs/core/commands/add.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cat.h"
#include "ipfs/core/commands/unixfs/testnode.h"
#include "ipfs/core/node/builder.h"
#include "platform/multiformats/multihash.h"
#include "platform/encoding/hex.h"

namespace ipfs::core::commands {
namespace {

using testnode::DirOf;
using testnode::FileOf;
using Json = nlohmann::json;
namespace cc = platform::concurrency;
namespace phttp = platform::http;
using platform::Result;

std::string Hex(platform::ByteView b) { return platform::encoding::HexEncode(b); }

class AddApi : public ::testing::Test {
 protected:
  testnode::Node node{{{"add", AddCmd()}, {"cat", CatCmd()}}};

  // The records of an add of `tree`, each as JSON.
  std::vector<Json> Add(const std::string& query, std::shared_ptr<files::Directory> tree,
                        int wantStatus = 200) {
    auto r = node.Post("/api/v0/add" + query, std::move(tree));
    EXPECT_EQ(r.status, wantStatus) << r.body;
    std::vector<Json> out;
    for (const auto& l : r.Lines()) out.push_back(Json::parse(l));
    return out;
  }
  // Whether the repository's block store keeps a block under `c` (an identity CID is
  // answered from the CID itself, so Has says nothing about what was written).
  bool Written(const platform::cid::Cid& c) {
    bool found = false;
    EXPECT_TRUE(node.nd->BaseBlocks->AllKeys([&](const platform::cid::Cid& k) {
      found = found || k == c;
      return !found;
    }).has_value());
    return found;
  }
  // The root CID of an add (the last record's hash).
  platform::cid::Cid Root(const std::string& query, std::shared_ptr<files::Directory> tree) {
    auto recs = Add(query, std::move(tree));
    EXPECT_FALSE(recs.empty());
    if (recs.empty()) return {};
    return platform::cid::Decode(recs.back()["Hash"].get<std::string>()).value();
  }
};

// The client's form: one top-level entry with an empty name.
std::shared_ptr<files::Directory> Unnamed(std::string data) { return DirOf({{"", FileOf(std::move(data))}}); }

TEST_F(AddApi, StoredLayouts) {
  {
    SCOPED_TRACE("abc, quiet");
    auto recs = Add("?quiet=true", Unnamed("abc"));
    ASSERT_EQ(recs.size(), 1u);
    // An unnamed top-level file is named by its hash.
    EXPECT_EQ(recs[0]["Name"], recs[0]["Hash"]);
    auto pn = node.Proto(platform::cid::Decode(recs[0]["Hash"].get<std::string>()).value());
    ASSERT_TRUE(pn);
    EXPECT_EQ(Hex(pn->Data()), "0802120361626318" "03");
    EXPECT_TRUE(pn->Links().empty());
  }
  {
    SCOPED_TRACE("empty file");
    auto pn = node.Proto(Root("", Unnamed("")));
    ASSERT_TRUE(pn);
    EXPECT_EQ(Hex(pn->Data()), "08021800");
  }
  {
    SCOPED_TRACE("trickle");
    auto pn = node.Proto(Root("?trickle=true", Unnamed("abc")));
    ASSERT_TRUE(pn);
    EXPECT_EQ(Hex(pn->Data()), "080218032003");
    ASSERT_EQ(pn->Links().size(), 1u);
    auto leaf = node.Proto(pn->Links()[0].Cid);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(Hex(leaf->Data()), "0800120361626318" "03");
  }
  {
    SCOPED_TRACE("175 chunks");
    auto pn = node.Proto(Root("?chunker=size-1", Unnamed(std::string(175, 'z'))));
    ASSERT_TRUE(pn);
    ASSERT_EQ(pn->Links().size(), 2u);
    auto first = node.Proto(pn->Links()[0].Cid);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Links().size(), 174u);
  }
}

// The CID of `hexBlock` as a CID that holds the block itself (identity hash), version 1.
platform::cid::Cid IdentityCid(uint64_t codec, const std::string& hexBlock) {
  auto b = platform::encoding::HexDecode(hexBlock).value();
  return platform::cid::Prefix{1, codec, platform::multiformats::kIdentity, -1}.Sum(b).value();
}

TEST_F(AddApi, InlinedBlocksAreNamedByTheirBytesAndNotStored) {
  // A dag-pb leaf of n bytes (n < 128) encodes to 8 + n bytes: "0a" len "0802" "12" n data
  // "18" n. So 24 bytes of data make a 32-byte block, inlined at the default limit; 25 do not.
  struct Case {
    const char* name;
    std::string query;
    std::string data;
    std::optional<platform::cid::Cid> inlined;  // none: an ordinary stored CID
  } cases[] = {
      {"abc", "?inline=true", "abc",
       IdentityCid(0x70, "0a09" "0802120361626318" "03")},
      {"32 bytes", "?inline=true", std::string(24, 'x'),
       IdentityCid(0x70, "0a1e" "080212" "18" + Hex(platform::Bytes(24, 'x')) + "1818")},
      {"33 bytes", "?inline=true", std::string(25, 'x'), std::nullopt},
      {"raw leaf", "?inline=true&raw-leaves=true", "abc", IdentityCid(0x55, "616263")},
      {"lower limit", "?inline=true&inline-limit=8", "abc", std::nullopt},
      {"not asked", "", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unpinned, so that only the file's own blocks reach the store.
    const std::string query = c.query + (c.query.empty() ? "?" : "&") + "pin=false";
    const auto root = Root(query, Unnamed(c.data));
    if (c.inlined) {
      EXPECT_EQ(root, *c.inlined) << root.String() << " " << c.inlined->String();
      EXPECT_FALSE(Written(root));
    } else {
      EXPECT_EQ(root.Version(), 0u);
      EXPECT_TRUE(Written(root));
    }
    // Read back from the CID alone.
    EXPECT_EQ(node.Post("/api/v0/cat?arg=" + root.String()).body, c.data);
  }
  // Several leaves: each small leaf is inlined, the root that links them is not.
  const auto root = Root("?inline=true&chunker=size-4&pin=false", Unnamed("abcdefgh"));
  EXPECT_EQ(root.Version(), 0u);
  auto pn = node.Proto(root);
  ASSERT_TRUE(pn);
  ASSERT_EQ(pn->Links().size(), 2u);
  EXPECT_EQ(pn->Links()[0].Cid, IdentityCid(0x70, "0a0a" "0802120461626364" "1804"));
  EXPECT_EQ(pn->Links()[1].Cid, IdentityCid(0x70, "0a0a" "0802120465666768" "1804"));
  EXPECT_TRUE(Written(root));
  EXPECT_FALSE(Written(pn->Links()[0].Cid));
  EXPECT_EQ(node.Post("/api/v0/cat?arg=" + root.String()).body, "abcdefgh");
}

TEST_F(AddApi, RecordsAndNames) {
  auto named = node.Post("/api/v0/add", DirOf({{"x.txt", FileOf("hello world\n")}}));
  EXPECT_EQ(named.body,
            "{\"Name\":\"x.txt\",\"Hash\":\"QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o\","
            "\"Size\":\"20\"}\n");

  // A directory: the file first, the directory last.
  auto dir = Add("", DirOf({{"d", DirOf({{"x", FileOf("x")}})}}));
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0]["Name"], "d/x");
  EXPECT_EQ(dir[1]["Name"], "d");

  // Wrapped files: their names, then the wrapping directory with an empty name.
  auto wrapped = Add("?wrap-with-directory=true", DirOf({{"a", FileOf("1")}, {"b", FileOf("2")}}));
  ASSERT_EQ(wrapped.size(), 3u);
  EXPECT_EQ(wrapped[0]["Name"], "a");
  EXPECT_EQ(wrapped[1]["Name"], "b");
  EXPECT_EQ(wrapped[2]["Name"], "");
  auto wrapRoot = node.Proto(platform::cid::Decode(wrapped[2]["Hash"].get<std::string>()).value());
  ASSERT_TRUE(wrapRoot);
  EXPECT_EQ(wrapRoot->Links().size(), 2u);

  // Silent: no file records, the directory records stay.
  EXPECT_TRUE(Add("?silent=true", Unnamed("quiet please")).empty());
  auto silentDir = Add("?silent=true", DirOf({{"d", DirOf({{"x", FileOf("x")}})}}));
  ASSERT_EQ(silentDir.size(), 1u);
  EXPECT_EQ(silentDir[0]["Name"], "d");

  // The request's CID base, upgrading version 0.
  auto b32 = Add("?cid-base=base32", DirOf({{"x.txt", FileOf("hello world\n")}}));
  ASSERT_EQ(b32.size(), 1u);
  EXPECT_EQ(b32[0]["Hash"].get<std::string>().substr(0, 4), "bafy");
}

TEST_F(AddApi, ProgressRecords) {
  const std::string big(600 * 1024, 'p');
  auto recs = Add("?progress=true", DirOf({{"big", FileOf(big)}}));
  std::vector<int64_t> bytes;
  for (const auto& r : recs) {
    if (r.contains("Hash")) continue;
    EXPECT_EQ(r["Name"], "big");
    bytes.push_back(r["Bytes"].get<int64_t>());
  }
  EXPECT_EQ(bytes, (std::vector<int64_t>{262144, 524288, 614400}));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["Name"], "big");
  EXPECT_TRUE(recs.back().contains("Hash"));
}

TEST_F(AddApi, OnlyHashStoresNothing) {
  auto recs = Add("?only-hash=true&pin=true", Unnamed("only hashed"));
  ASSERT_EQ(recs.size(), 1u);
  auto c = platform::cid::Decode(recs[0]["Hash"].get<std::string>()).value();
  EXPECT_FALSE(node.api->blockstore->Has(c).value());
  auto pins = node.api->Pin().Ls(cc::Background(), "recursive");
  ASSERT_TRUE(pins.has_value());
  EXPECT_TRUE(pins->empty());
  // The same bytes added for real give the same record.
  auto stored = Add("", Unnamed("only hashed"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], recs[0]);
  EXPECT_TRUE(node.api->blockstore->Has(c).value());
}

TEST_F(AddApi, Refusals) {
  struct Case {
    const char* name;
    std::string query;
    std::shared_ptr<files::Directory> tree;
    std::string message;
  } cases[] = {
      {"unknown hash", "?hash=nope", Unnamed("a"), "unrecognized hash function: nope"},
      {"no entries", "", DirOf({}), "expected a file argument"},
      {"CID version", "?cid-version=2", Unnamed("a"), "unknown CID version: 2"},
      {"v0 with another hash", "?cid-version=0&hash=sha2-512", Unnamed("a"),
       "CIDv0 only supports sha2-256"},
      {"bad base", "?cid-base=base99", Unnamed("a"), "Unsupported multibase encoding: base99"},
      {"nocopy without filestore", "?nocopy=true", Unnamed("a"),
       "either the filestore or the urlstore must be enabled to use nocopy, see: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = node.Post("/api/v0/add" + c.query, c.tree);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  // Capital letters name the same hash function.
  auto upper = Add("?hash=SHA2-256", Unnamed("abc"));
  ASSERT_EQ(upper.size(), 1u);
  EXPECT_EQ(upper[0]["Hash"].get<std::string>().substr(0, 2), "Qm");
  // A broken body is an error reply, and the node goes on serving.
  phttp::ClientRequest broken;
  broken.method = "POST";
  broken.url = node.Base() + "/api/v0/add";
  broken.header.Set("Content-Type", "multipart/form-data; boundary=xyz");
  broken.body = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\ntrunc";
  auto br = node.http->Do(broken);
  ASSERT_TRUE(br.has_value());
  EXPECT_TRUE(br->status != 200 || !br->trailer.Get("X-Stream-Error").empty()) << br->body;
  EXPECT_EQ(Add("", Unnamed("still serving")).size(), 1u);
}

// An emitter that takes `ok` records and then fails.
class FailingEmitter final : public cmds::ResponseEmitter {
 public:
  explicit FailingEmitter(int ok) : ok_(ok) {}
  Result<void> CloseWithError(std::optional<platform::Error>) override { return {}; }
  Result<void> Emit(cmds::Value) override {
    if (emitted++ < ok_) return {};
    return platform::Err("client went away");
  }
  void SetLength(uint64_t) override {}
  int emitted = 0;

 private:
  int ok_;
};

TEST_F(AddApi, FailedEmitReleasesTheWorker) {
  // Far more records than the queue holds: a worker left blocked would hang the run.
  std::vector<files::DirEntry> many;
  for (int i = 0; i < 100; ++i) many.push_back({"f" + std::to_string(i), FileOf(std::to_string(i))});
  auto tree = DirOf({{"d", DirOf(std::move(many))}});
  auto cmd = AddCmd();
  auto made = cmds::NewRequest(cc::Background(), {"add"}, {{"pin", cmds::Value(true)},
                                                          {"hash", cmds::Value(std::string("sha2-256"))},
                                                          {"chunker", cmds::Value(std::string("size-262144"))}},
                               {}, tree, node.tree.get());
  ASSERT_TRUE(made.request);
  FailingEmitter em(2);
  auto r = cmd->Run(*made.request, em, node.env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "client went away");
  EXPECT_EQ(em.emitted, 3);
}

}  // namespace
}  // namespace ipfs::core::commands
