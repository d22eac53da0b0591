// The filestore group through the HTTP API of offline nodes with and without a filestore.
#include "ipfs/core/commands/filestore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ipfs/core/commands/add.h"
#include "ipfs/core/commands/cat.h"
#include "ipfs/core/commands/unixfs/testnode.h"
#include "ipfs/core/node/builder.h"
#include "platform/filestore/filestore.h"
#include "platform/ipld/block.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::core::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(FilestoreOff, RefusedWithoutAFilestore) {
  testnode::Node node{{{"filestore", FileStoreCmd()}}};
  for (const char* sub : {"ls", "verify", "dups"}) {
    SCOPED_TRACE(sub);
    auto r = node.Post(std::string("/api/v0/filestore/") + sub);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("filestore is not enabled, see "), std::string::npos) << r.body;
  }
}

class FilestoreApi : public ::testing::Test {
 protected:
  testnode::Node node{{{"filestore", FileStoreCmd()}},
                      [](config::Config& c) { c.Experimental.FilestoreEnabled = true; }};

  // Writes `data` to a file below the repository's parent folder and records its 1000-byte
  // pieces in the filestore by reference; the pieces' CIDs.
  std::pair<fs::path, std::vector<platform::cid::Cid>> Reference(const std::string& name,
                                                                 const std::string& data) {
    const fs::path p = node.dir.path / name;
    std::ofstream(p, std::ios::binary) << data;
    std::vector<platform::cid::Cid> cids;
    for (size_t off = 0; off < data.size(); off += 1000) {
      const std::string piece = data.substr(off, 1000);
      platform::ipld::RawNode raw(platform::Bytes(piece.begin(), piece.end()));
      platform::filestore::FilestoreBlock b;
      b.block = platform::ipld::Block::WithCid(platform::Bytes(piece.begin(), piece.end()), raw.Cid());
      b.pos.Offset = off;
      b.pos.FullPath = p.string();
      EXPECT_TRUE(node.nd->Filestore->PutWithPos(b).has_value());
      cids.push_back(raw.Cid());
    }
    return {p, cids};
  }
  std::vector<Json> Records(const std::string& target) {
    auto r = node.Post(target);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<Json> out;
    for (const auto& l : r.Lines()) out.push_back(Json::parse(l));
    return out;
  }
};

TEST_F(FilestoreApi, ListVerifyAndDups) {
  std::string data;
  for (int i = 0; i < 2500; ++i) data += static_cast<char>('a' + i % 26);
  auto [path, cids] = Reference("data.bin", data);
  const auto absent = platform::ipld::RawNode(platform::Bytes{1, 2, 3}).Cid();
  auto all = Records("/api/v0/filestore/ls?file-order=true");
  ASSERT_EQ(all.size(), 3u);
  std::vector<uint64_t> offsets;
  for (const auto& e : all) {
    EXPECT_EQ(e["Status"], 0);
    EXPECT_TRUE(e["Key"].contains("/"));
    offsets.push_back(e["Offset"].get<uint64_t>());
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 1000, 2000}));

  // A changed backing file is reported, not raised.
  std::ofstream(path, std::ios::binary) << std::string(2500, 'X');
  for (const auto& e : Records("/api/v0/filestore/verify")) EXPECT_EQ(e["Status"], 12);

  // Arguments: a CID the filestore lacks and a text that is no CID.
  auto args = Records("/api/v0/filestore/ls?arg=" + absent.String() + "&arg=nonsense");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0]["Status"], 30);
  EXPECT_FALSE(args[0]["ErrorMsg"].get<std::string>().empty());
  EXPECT_EQ(args[1]["Status"], 20);
  EXPECT_EQ(args[1]["ErrorMsg"].get<std::string>().rfind("nonsense: ", 0), 0u);
  EXPECT_TRUE(args[1]["Key"].is_null());

  EXPECT_TRUE(Records("/api/v0/filestore/dups").empty());
  // A referenced block also stored the ordinary way is a duplicate.
  ASSERT_TRUE(node.nd->Filestore->MainBlockstore()
                  .Put(platform::ipld::Block::WithCid(platform::Bytes(data.begin(), data.begin() + 1000), cids[0]))
                  .has_value());
  auto dups = Records("/api/v0/filestore/dups");
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0]["Ref"], cids[0].ToV1().String());
}

// No-copy adds through the add command: the leaves stay in the file, only their places are kept.
class NoCopyAdd : public ::testing::Test {
 protected:
  testnode::Node node{{{"add", AddCmd()}, {"cat", CatCmd()}, {"filestore", FileStoreCmd()}},
                      [](config::Config& c) { c.Experimental.FilestoreEnabled = true; }};

  platform::cid::Cid Add(const fs::path& p, const std::string& data, const std::string& query) {
    auto r = node.Post("/api/v0/add?nocopy=true" + query,
                       testnode::DirOf({{p.filename().string(), files::ReaderFile::FromString(data, p.string())}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto lines = r.Lines();
    EXPECT_FALSE(lines.empty()) << r.body;
    if (lines.empty()) return {};
    return platform::cid::Decode(Json::parse(lines.back())["Hash"].get<std::string>()).value();
  }
  std::vector<Json> Records(const std::string& target) {
    auto r = node.Post(target);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<Json> out;
    for (const auto& l : r.Lines()) out.push_back(Json::parse(l));
    return out;
  }
  std::vector<int> Statuses() {
    std::vector<int> out;
    for (const auto& e : Records("/api/v0/filestore/verify?file-order=true")) out.push_back(e["Status"]);
    return out;
  }
};

TEST_F(NoCopyAdd, LeavesStayInTheFileAndAChangedFileIsReported) {
  std::string data;
  for (int i = 0; i < 2500; ++i) data += static_cast<char>('a' + (i * 7) % 26);
  const fs::path p = node.dir.path / "big.bin";
  std::ofstream(p, std::ios::binary) << data;
  const auto root = Add(p, data, "&chunker=size-1000");
  auto pn = node.Proto(root);
  ASSERT_TRUE(pn);
  ASSERT_EQ(pn->Links().size(), 3u);
  auto& main = node.nd->Filestore->MainBlockstore();
  for (const auto& l : pn->Links()) {
    // Raw leaves (no-copy implies them), held by reference only.
    EXPECT_EQ(l.Cid.Codec(), platform::multiformats::kCodecRaw);
    EXPECT_FALSE(main.Has(l.Cid).value()) << l.Cid.String();
    EXPECT_TRUE(node.nd->Filestore->Manager().Has(l.Cid).value());
  }
  // The inner node is an ordinary block.
  EXPECT_TRUE(main.Has(root).value());
  EXPECT_EQ(node.Post("/api/v0/cat?arg=" + root.String()).body, data);

  auto entries = Records("/api/v0/filestore/ls?file-order=true");
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["FilePath"], "big.bin");
    EXPECT_EQ(entries[i]["Offset"], 1000 * i);
    EXPECT_EQ(entries[i]["Size"], i < 2 ? 1000 : 500);
  }
  EXPECT_EQ(Statuses(), (std::vector<int>{0, 0, 0}));

  // One byte of the middle block changed: that block is "changed", and a read of it fails
  // instead of serving other bytes than the CID names.
  std::string changed = data;
  changed[1500] ^= 1;
  std::ofstream(p, std::ios::binary) << changed;
  EXPECT_EQ(Statuses(), (std::vector<int>{0, 12, 0}));
  auto cat = node.Post("/api/v0/cat?arg=" + root.String());
  EXPECT_TRUE(cat.status != 200 || !cat.trailer.Get("X-Stream-Error").empty()) << cat.body;
  EXPECT_NE(cat.body, changed);
  // The file gone: "no-file" for every block.
  fs::remove(p);
  EXPECT_EQ(Statuses(), (std::vector<int>{11, 11, 11}));
}

TEST_F(NoCopyAdd, ASingleBlockFileIsAReferenceToo) {
  const fs::path p = node.dir.path / "small.txt";
  std::ofstream(p, std::ios::binary) << "small file";
  const auto root = Add(p, "small file", "&pin=true");
  // One chunk: the root is the raw leaf itself, kept by reference and readable.
  EXPECT_EQ(root.Codec(), platform::multiformats::kCodecRaw);
  EXPECT_FALSE(node.nd->Filestore->MainBlockstore().Has(root).value());
  EXPECT_EQ(node.Post("/api/v0/cat?arg=" + root.String()).body, "small file");
  EXPECT_EQ(Statuses(), (std::vector<int>{0}));
}

TEST(NoCopyRefusals, WithoutTheSwitchesOrOutsideTheRoot) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> tweak;
    bool outside;
    std::string message;
  } cases[] = {
      {"neither switch", {}, false,
       "either the filestore or the urlstore must be enabled to use nocopy, see: "},
      {"only the urlstore", [](config::Config& c) { c.Experimental.UrlstoreEnabled = true; }, false,
       "filestore is not enabled, see "},
      {"a file outside the repository's folder",
       [](config::Config& c) { c.Experimental.FilestoreEnabled = true; }, true,
       "cannot add filestore references outside ipfs root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testnode::Node node{{{"add", AddCmd()}}, c.tweak};
    platform::testing::TempDir elsewhere;
    const fs::path p = (c.outside ? elsewhere.path : node.dir.path) / "f.txt";
    std::ofstream(p, std::ios::binary) << "data";
    auto r = node.Post("/api/v0/add?nocopy=true",
                       testnode::DirOf({{"f.txt", files::ReaderFile::FromString("data", p.string())}}));
    const std::string said = r.body + r.trailer.Get("X-Stream-Error");
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(said.find("\"Hash\""), std::string::npos) << said;
  }
}

TEST(FilestoreText, LongFormsAndWords) {
  auto c = platform::cid::Decode("QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o").value();
  cmdenv::CidEncoder enc;
  EXPECT_EQ(FilestoreLongForm(FilestoreEntry{0, "", CidLink{c}, "/f", 7, 42}, enc),
            "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o         42 /f 7");
  EXPECT_EQ(FilestoreLongForm(FilestoreEntry{30, "x", CidLink{c}, "", 0, 0}, enc), c.String());
  EXPECT_EQ(FilestoreLongForm(FilestoreEntry{20, "x", CidLink{}, "", 0, 0}, enc), "<corrupt key>");
  const std::pair<int, const char*> words[] = {{0, "ok"}, {10, "error"}, {11, "no-file"},
                                               {12, "changed"}, {20, "ERROR"}, {30, "missing"},
                                               {5, "???"}};
  for (const auto& [code, word] : words) EXPECT_EQ(FilestoreStatusWord(code), word);
}

}  // namespace
}  // namespace ipfs::core::commands
