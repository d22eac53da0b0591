// ls and file ls through the HTTP API of an offline node, and the table writer of their text.
#include "ipfs/core/commands/ls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/core/commands/ls_table.h"
#include "ipfs/core/commands/unixfs/ls.h"
#include "ipfs/core/commands/unixfs/testnode.h"

namespace ipfs::core::commands {
namespace {

using testnode::DirOf;
using testnode::FileOf;
using Json = nlohmann::json;

TEST(LsTable, ColumnsAlignPerBlock) {
  cmds::StringWriter w;
  TableWriter tw(w, 1, 2);
  tw.Write("a\tbb\tc\n");
  tw.Write("aaaa\tb\tc\n");
  tw.Write("\n");
  tw.Write("x\ty\n");
  ASSERT_TRUE(tw.Flush().has_value());
  EXPECT_EQ(w.str(), "a     bb  c\naaaa  b   c\n\nx  y\n");
  cmds::StringWriter w10;
  TableWriter wide(w10, 10, 2);
  wide.Write("h\t1\tn\n");
  ASSERT_TRUE(wide.Flush().has_value());
  EXPECT_EQ(w10.str(), "h         1         n\n");
}

class LsApi : public ::testing::Test {
 protected:
  std::string Add(std::shared_ptr<files::Node> n, std::string chunker = "size-262144") {
    httpapi::AddSettings s;
    s.Chunker = std::move(chunker);
    auto r = node.api->Unixfs().Add(platform::concurrency::Background(), std::move(n), s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->cid.String() : "";
  }
  testnode::Node node{{{"ls", LsCmd()}, {"file", unixfs::UnixFSCmd()}}};
};

TEST_F(LsApi, CollectAndStream) {
  const std::string d = Add(DirOf({{"b.txt", FileOf("bbb")},
                                   {"A", DirOf({{"x", FileOf("x")}})},
                                   {"ln", std::make_shared<files::Symlink>("b.txt")}}));
  auto r = node.Post("/api/v0/ls?arg=" + d);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json::parse(r.body);
  ASSERT_EQ(j["Objects"].size(), 1u);
  EXPECT_EQ(j["Objects"][0]["Hash"], d);  // the path as given
  auto links = j["Objects"][0]["Links"];
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0]["Name"], "A");
  EXPECT_EQ(links[0]["Type"], 1);
  EXPECT_EQ(links[1]["Name"], "b.txt");
  EXPECT_EQ(links[1]["Type"], 2);
  EXPECT_EQ(links[1]["Size"], 3);
  EXPECT_EQ(links[2]["Type"], 4);
  EXPECT_EQ(links[2]["Target"], "b.txt");

  // The client's form: one object with one link per record.
  auto s = node.Post("/api/v0/ls?arg=/ipfs/" + d + "&stream=true&resolve-size=true");
  ASSERT_EQ(s.status, 200) << s.body;
  auto lines = s.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    auto o = Json::parse(l);
    ASSERT_EQ(o["Objects"].size(), 1u);
    EXPECT_EQ(o["Objects"][0]["Links"].size(), 1u);
  }

  // Unresolved children: protobuf links come as type 0 and size 0.
  auto flat = Json::parse(node.Post("/api/v0/ls?arg=" + d + "&size=false&resolve-type=false").body);
  EXPECT_EQ(flat["Objects"][0]["Links"][1]["Type"], 0);
  EXPECT_EQ(flat["Objects"][0]["Links"][1]["Size"], 0);

  // An empty directory lists as an empty list.
  const std::string empty = Add(DirOf({}));
  EXPECT_EQ(node.Post("/api/v0/ls?arg=" + empty).body,
            "{\"Objects\":[{\"Hash\":\"" + empty + "\",\"Links\":[]}]}\n");

  auto bad = node.Post("/api/v0/ls?arg=/ipfs/" + d + "/missing");
  EXPECT_EQ(bad.status, 500);
}

TEST_F(LsApi, TextForms) {
  const std::string d = Add(DirOf({{"f", FileOf("12345")}, {"sub", DirOf({})}}));
  auto one = node.Post("/api/v0/ls?arg=" + d + "&encoding=text&headers=true").body;
  EXPECT_EQ(one.rfind("Hash", 0), 0u) << one;
  EXPECT_NE(one.find("\t"), 0u);
  EXPECT_EQ(one.find(d + ":"), std::string::npos) << one;  // a single path has no path line
  EXPECT_NE(one.find(" - "), std::string::npos) << one;
  EXPECT_NE(one.find("sub/\n"), std::string::npos) << one;
  auto two = node.Post("/api/v0/ls?arg=" + d + "&arg=/ipfs/" + d + "&encoding=text&size=false").body;
  EXPECT_NE(two.find(d + ":\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\n\n/ipfs/" + d + ":\n"), std::string::npos) << two;
  // Exact bytes: each column is its widest cell plus one blank.
  auto j = Json::parse(node.Post("/api/v0/ls?arg=" + d).body);
  const std::string fh = j["Objects"][0]["Links"][0]["Hash"];
  const std::string sh = j["Objects"][0]["Links"][1]["Hash"];
  ASSERT_EQ(fh.size(), 46u);
  ASSERT_EQ(sh.size(), 46u);
  EXPECT_EQ(one, "Hash" + std::string(43, ' ') + "Size Name\n" + fh + " 5    f\n" + sh +
                     " -    sub/\n");
  EXPECT_EQ(node.Post("/api/v0/ls?arg=" + d + "&encoding=text&size=false").body,
            fh + " f\n" + sh + " sub/\n");
  auto streamed = node.Post("/api/v0/ls?arg=" + d + "&arg=" + d + "&encoding=text&stream=true&headers=true").body;
  EXPECT_EQ(streamed.find(":"), std::string::npos) << streamed;
  EXPECT_EQ(streamed.find("Hash"), std::string::npos) << streamed;
}

TEST_F(LsApi, ChunksOfAFile) {
  const std::string f = Add(FileOf(std::string(1000, 'c')), "size-300");
  auto j = Json::parse(node.Post("/api/v0/ls?arg=" + f).body);
  EXPECT_EQ(j["Objects"][0]["Links"].size(), 4u);
}

TEST_F(LsApi, FileLs) {
  const std::string file = Add(FileOf("file bytes"));
  const std::string d = Add(DirOf({{"z", FileOf("zz")}, {"a", DirOf({})}}));
  auto r = node.Post("/api/v0/file/ls?arg=" + d + "&arg=/ipfs/" + d + "&arg=" + file);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["Arguments"].size(), 3u);
  EXPECT_EQ(j["Arguments"]["/ipfs/" + d], d);
  ASSERT_EQ(j["Objects"].size(), 2u);
  EXPECT_EQ(j["Objects"][file]["Type"], "File");
  EXPECT_EQ(j["Objects"][file]["Size"], 10);
  EXPECT_TRUE(j["Objects"][file]["Links"].is_null());
  auto links = j["Objects"][d]["Links"];
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]["Name"], "a");
  EXPECT_EQ(links[0]["Type"], "Directory");
  EXPECT_EQ(links[1]["Size"], 2);

  auto text = node.Post("/api/v0/file/ls?arg=" + d + "&arg=/ipfs/" + d + "&arg=" + file + "&encoding=text").body;
  EXPECT_EQ(text, file + "\n\n/ipfs/" + d + ":\n" + d + ":\na\nz\n");

  // A directory without entries has an empty list, not null.
  const std::string empty = Add(DirOf({}));
  EXPECT_EQ(node.Post("/api/v0/file/ls?arg=" + empty).body,
            "{\"Arguments\":{\"" + empty + "\":\"" + empty + "\"},\"Objects\":{\"" + empty +
                "\":{\"Hash\":\"" + empty + "\",\"Size\":0,\"Type\":\"Directory\",\"Links\":[]}}}\n");

  // A raw-block child is refused.
  httpapi::AddSettings raw;
  raw.CidVersion = 1;
  auto withRaw = node.api->Unixfs().Add(platform::concurrency::Background(),
                                        DirOf({{"r", FileOf("raw leaf")}}), raw);
  ASSERT_TRUE(withRaw.has_value());
  auto refused = node.Post("/api/v0/file/ls?arg=" + withRaw->cid.String());
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("expected protobuf dag node"), std::string::npos) << refused.body;
}

}  // namespace
}  // namespace ipfs::core::commands
