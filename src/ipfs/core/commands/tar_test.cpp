// The tar DAG format and the tar commands through the HTTP API of an offline node.
#include "ipfs/core/commands/tar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/core/commands/unixfs/testnode.h"
#include "ipfs/tar/format.h"
#include "ipfs/tar/ustar.h"

namespace ipfs::core::commands {
namespace {

using testnode::DirOf;
using testnode::FileOf;
using Json = nlohmann::json;
namespace phttp = platform::http;
using platform::Result;

struct Archive : tar::Sink {
  Result<void> Write(std::string_view d) override {
    data.append(d);
    return {};
  }
  Archive& Add(char type, std::string name, std::string content = "") {
    tar::Header h;
    h.Typeflag = type;
    h.Name = std::move(name);
    h.Mode = type == tar::TypeDir ? 0755 : 0644;
    h.Size = static_cast<int64_t>(content.size());
    h.ModTime = 1600000000;
    EXPECT_TRUE(w.WriteHeader(h).has_value());
    if (!content.empty()) {
      EXPECT_TRUE(w.Write(content).has_value());
    }
    return *this;
  }
  std::string Done() {
    EXPECT_TRUE(w.Close().has_value());
    return data;
  }
  std::string data;
  tar::Writer w{*this};
};

struct Entry {
  std::string name;
  std::string content;
};

std::vector<Entry> Entries(const std::string& data) {
  phttp::StringBodyReader in(data);
  tar::Reader tr(in);
  std::vector<Entry> out;
  for (;;) {
    auto h = tr.Next();
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    if (!h || !*h) return out;
    Entry e{(*h)->Name, ""};
    char buf[4096];
    for (;;) {
      auto n = tr.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      e.content.append(buf, *n);
    }
    out.push_back(e);
  }
}

class TarApi : public ::testing::Test {
 protected:
  // The root CID text of an import through the API.
  std::string Import(const std::string& archive, int wantStatus = 200) {
    auto r = node.Post("/api/v0/tar/add", DirOf({{"a.tar", FileOf(archive)}}));
    EXPECT_EQ(r.status, wantStatus) << r.body;
    if (r.status != 200) return r.body;
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["Name"], "a.tar");
    return j["Hash"].get<std::string>();
  }
  std::string Export(const std::string& root) {
    auto r = node.Post("/api/v0/tar/cat?arg=" + root);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  testnode::Node node{{{"tar", TarCmd()}}};
};

TEST_F(TarApi, LayoutAndExport) {
  const std::string root = Import(Archive()
                                      .Add(tar::TypeDir, "d/")
                                      .Add(tar::TypeReg, "d/a", "hello")
                                      .Add(tar::TypeReg, "d/b")
                                      .Done());
  auto rn = node.Proto(platform::cid::Decode(root).value());
  ASSERT_TRUE(rn);
  EXPECT_EQ(std::string(rn->Data().begin(), rn->Data().end()), "ipfs/tar");
  ASSERT_EQ(rn->Links().size(), 1u);
  EXPECT_EQ(rn->Links()[0].Name, "-d");
  auto d = node.Proto(rn->Links()[0].Cid);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Data().size(), 512u);
  ASSERT_EQ(d->Links().size(), 2u);
  EXPECT_EQ(d->Links()[0].Name, "-a");
  EXPECT_EQ(d->Links()[1].Name, "-b");
  auto a = node.Proto(d->Links()[0].Cid);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Links().size(), 1u);
  EXPECT_EQ(a->Links()[0].Name, "data");
  EXPECT_TRUE(node.Proto(d->Links()[1].Cid)->Links().empty());

  const std::string out = Export(root);
  // Headers of d, d/a, the five bytes padded to a block, the header of d/b; no end blocks.
  EXPECT_EQ(out.size(), 4 * 512u);
  EXPECT_EQ(out.substr(1024, 5), "hello");
  EXPECT_EQ(out.substr(1029, 507), std::string(507, '\0'));
  auto entries = Entries(out + std::string(1024, '\0'));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "d/");
  EXPECT_EQ(entries[1].content, "hello");
  EXPECT_EQ(entries[2].name, "d/b");
}

TEST_F(TarApi, OrderMissingParentsAndDotRoot) {
  struct Case {
    const char* name;
    std::string archive;
    std::vector<std::string> exported;
  } cases[] = {
      {"sorted by name", Archive().Add(tar::TypeReg, "z", "z").Add(tar::TypeReg, "a", "a").Done(), {"a", "z"}},
      {"no parent header", Archive().Add(tar::TypeReg, "d/x", "x").Done(), {"d/x"}},
      {"dot root", Archive().Add(tar::TypeDir, "./").Add(tar::TypeReg, "./f", "f").Done(), {"./", "./f"}},
      // A later header at a taken path keeps what was imported below it.
      {"directory header after its entries",
       Archive().Add(tar::TypeReg, "d/a", "a").Add(tar::TypeDir, "d/").Done(), {"d/", "d/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = Entries(Export(Import(c.archive)) + std::string(1024, '\0'));
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, c.exported);
  }
  auto root = platform::cid::Decode(Import(Archive().Add(tar::TypeDir, "./").Done())).value();
  EXPECT_EQ(node.Proto(root)->Links()[0].Name, "-.");

  // A later file replaces the earlier one.
  auto twice = Entries(Export(Import(Archive().Add(tar::TypeReg, "x", "one").Add(tar::TypeReg, "x", "second").Done())) +
                       std::string(1024, '\0'));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].content, "second");
}

TEST_F(TarApi, LargeContentRoundTrips) {
  std::string big;
  for (int64_t i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i * 31337 % 1000003);
  auto entries = Entries(Export(Import(Archive().Add(tar::TypeReg, "big", big).Done())) +
                         std::string(1024, '\0'));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].content, big);
}

TEST_F(TarApi, Refusals) {
  auto dir = node.api->Unixfs().Add(platform::concurrency::Background(), DirOf({{"x", FileOf("x")}}), {});
  ASSERT_TRUE(dir.has_value());
  auto notTar = node.Post("/api/v0/tar/cat?arg=" + dir->cid.String());
  EXPECT_EQ(notTar.status, 500);
  EXPECT_NE(notTar.body.find("not an IPFS tarchive"), std::string::npos) << notTar.body;

  const std::string good = Archive().Add(tar::TypeReg, "f", std::string(3000, 'f')).Done();
  std::string badSum = good;
  badSum[10] = 'X';
  for (const std::string& broken : {good.substr(0, 700), badSum, std::string(2048, 'g')}) {
    auto r = node.Post("/api/v0/tar/add", DirOf({{"a.tar", FileOf(broken)}}));
    EXPECT_EQ(r.status, 500) << r.body;
  }
  EXPECT_EQ(node.Post("/api/v0/tar/add").status, 400);
  // A name nesting deeper than any file system path is refused before a tree is built of it
  // (one of 300,000 levels ended the process).
  std::string deep;
  for (int i = 0; i < 300000; ++i) deep += "a/";
  deep += "f";
  auto tooDeep = node.Post("/api/v0/tar/add", DirOf({{"a.tar", FileOf(Archive().Add(tar::TypeReg, deep, "x").Done())}}));
  EXPECT_EQ(tooDeep.status, 500);
  EXPECT_NE(tooDeep.body.find("tar entry name nests 300001 levels deep; at most 2048 are taken"), std::string::npos)
      << tooDeep.body.substr(0, 200);
  std::string ok;
  for (int i = 0; i < 200; ++i) ok += "b/";
  EXPECT_FALSE(Import(Archive().Add(tar::TypeReg, ok + "f", "y").Done()).empty());
  EXPECT_FALSE(Import(good).empty());  // the node goes on serving
}

}  // namespace
}  // namespace ipfs::core::commands
