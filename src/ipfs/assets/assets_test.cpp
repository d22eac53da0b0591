#include "ipfs/assets/assets.h"

#include <gtest/gtest.h>

#include "ipfs/assets/bindata.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/unixfs/io/dagreader.h"
#include "platform/encoding/inflate.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::assets {
namespace {

using platform::ToString;

TEST(Assets, LookupByNameWithEitherSeparator) {
  auto a = Asset("init-doc/readme");
  auto b = Asset("init-doc\\readme");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(ToString(*a).find("Hello and Welcome to IPFS!"), std::string::npos);
  EXPECT_EQ(ToString(Asset("init-doc/ping").value()), "ipfs");
  EXPECT_EQ(Asset("init-doc\\nope").error().Text(), "Asset init-doc\\nope not found");

  const std::string icons = ToString(Asset("dir-index-html/knownIcons.txt").value());
  ASSERT_EQ(icons.back(), '\n');
  size_t lines = 0;
  for (char c : icons) lines += c == '\n';
  EXPECT_EQ(lines, 62u);
  EXPECT_EQ(icons.substr(0, 15), ".aac\n.aiff\n.ai\n");

  const std::string page = ToString(Asset("dir-index-html/dir-index.html").value());
  for (const char* want : {"{{ .Path }}", "Index of {{ .Path }}", "{{ if .Hash }}",
                           "{{ .BackLink | urlEscape }}", "{{ range .Listing }}",
                           "{{ iconFromExt .Name }}", ".ipfs-_blank", ".ipfs-logo", ".ipfs-zip"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}

TEST(Assets, StoredAsPlainGzipStreams) {
  ASSERT_EQ(Bindata().size(), 9u);
  for (const auto& e : Bindata()) {
    SCOPED_TRACE(e.name);
    ASSERT_GE(e.size, 10u);
    EXPECT_EQ(e.data[0], 0x1f);
    EXPECT_EQ(e.data[1], 0x8b);
    EXPECT_EQ(e.data[3], 0);  // no file name
    EXPECT_EQ(e.data[4] | e.data[5] | e.data[6] | e.data[7], 0);  // modification time 0
    EXPECT_EQ(e.data[9], 255);
  }
  EXPECT_EQ(bindataRead(platform::ToBytes("not a gzip stream"), "x\n").error().Text(),
            "Read \"x\\n\": gzip: invalid header");
}

TEST(Inflate, DamagedAndOversizedStreams) {
  const auto& e = Bindata()[0];
  platform::Bytes good(e.data, e.data + e.size);
  using platform::encoding::Compression;
  using platform::encoding::Inflate;
  auto whole = Inflate(good, Compression::kGzip, 1 << 20);
  ASSERT_TRUE(whole.has_value());
  platform::Bytes cut(good.begin(), good.begin() + good.size() / 2);
  EXPECT_EQ(Inflate(cut, Compression::kGzip, 1 << 20).error().Text(), "unexpected EOF");
  platform::Bytes flipped = good;
  flipped[flipped.size() - 6] ^= 0xff;  // the CRC
  EXPECT_EQ(Inflate(flipped, Compression::kGzip, 1 << 20).error().Text(), "gzip: invalid checksum");
  EXPECT_EQ(Inflate(good, Compression::kGzip, 10).error().Text(),
            "decompressed data exceeds 10 bytes");
  EXPECT_EQ(Inflate(good, Compression::kZlib, 1 << 20).error().Text(), "zlib: invalid header");
  EXPECT_EQ(Inflate(platform::Bytes{}, Compression::kZlib, 10).error().Text(), "EOF");
}

TEST(Assets, SeedingMakesOnePinnedDirectory) {
  auto n = core::node::NewNode(platform::concurrency::Background(), core::node::BuildCfg{});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  auto& node = **n;
  auto c = addAssetList(node, initDocPaths());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto ctx = node.Context();
  auto dir = node.DAG->Get(ctx, *c).value();
  std::vector<std::string> names;
  for (const auto& l : dir->Links()) names.push_back(l.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"about", "contact", "help", "ping", "quick-start",
                                              "readme", "security-notes"}));
  EXPECT_EQ(c->Version(), 0u);
  EXPECT_TRUE(node.Pinning->IsPinned(ctx, *c).value().second);
  // "<dir>/readme" is the readme document.
  const auto links = dir->Links();
  auto link = std::find_if(links.begin(), links.end(),
                           [](const auto& l) { return l.Name == "readme"; });
  ASSERT_NE(link, links.end());
  auto file = node.DAG->Get(ctx, link->Cid).value();
  auto reader = unixfs::io::NewDagReader(ctx, file, node.DAG).value();
  platform::Bytes got(4096);
  auto nread = reader->Read(got);
  got.resize(nread.n);
  EXPECT_EQ(got, Asset("init-doc/readme").value());
  // The same documents give the same directory in every repository.
  auto again = addAssetList(node, initDocPaths());
  EXPECT_EQ(again.value(), *c);

  // A missing document fails before anything is pinned.
  auto n2 = core::node::NewNode(platform::concurrency::Background(), core::node::BuildCfg{});
  ASSERT_TRUE(n2.has_value());
  auto bad = addAssetList(**n2, {"init-doc/about", "init-doc/missing"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "assets: could load Asset 'init-doc/missing': Asset init-doc/missing not found");
  EXPECT_TRUE((*n2)->Pinning->RecursiveKeys(ctx).empty());
  ASSERT_TRUE((*n2)->Close().has_value());
  ASSERT_TRUE(node.Close().has_value());
}

}  // namespace
}  // namespace ipfs::assets
