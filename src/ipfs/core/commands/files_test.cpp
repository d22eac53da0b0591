// The files group through the HTTP API of an offline node and its mutable file system.
#include "ipfs/core/commands/files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/core/commands/unixfs/testnode.h"
#include "platform/http/url.h"

namespace ipfs::core::commands {
namespace {

using testnode::DirOf;
using testnode::FileOf;
using Json = nlohmann::json;
namespace phttp = platform::http;

class FilesApi : public ::testing::Test {
 protected:
  testnode::Reply Do(const std::string& cmd, const std::string& query = "") {
    return node.Post("/api/v0/files/" + cmd + (query.empty() ? "" : "?" + query));
  }
  testnode::Reply Write(const std::string& query, std::string data) {
    return node.Post("/api/v0/files/write?" + query, DirOf({{"data", FileOf(std::move(data))}}));
  }
  std::string Read(const std::string& path, const std::string& extra = "") {
    auto r = Do("read", "arg=" + phttp::QueryEscape(path) + extra);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  Json Stat(const std::string& path) {
    auto r = Do("stat", "arg=" + phttp::QueryEscape(path));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  bool Exists(const std::string& path) { return Do("stat", "arg=" + phttp::QueryEscape(path)).status == 200; }
  void Ok(const testnode::Reply& r) { EXPECT_EQ(r.status, 200) << r.body; }
  void Fails(const testnode::Reply& r, const std::string& message) {
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(message), std::string::npos) << r.body;
  }

  testnode::Node node{{{"files", FilesCmd()}}};
};

TEST_F(FilesApi, StatAndLsShapes) {
  auto root = Do("stat", "arg=/");
  ASSERT_EQ(root.status, 200);
  auto j = Json::parse(root.body);
  EXPECT_EQ(j["Type"], "directory");
  EXPECT_EQ(j["Blocks"], 0);
  EXPECT_EQ(j["Size"], 0);
  EXPECT_FALSE(j.contains("WithLocality"));
  EXPECT_EQ(root.body.rfind("{\"Hash\":\"Qm", 0), 0u) << root.body;

  EXPECT_EQ(Do("ls").body, "{\"Entries\":null}\n");
  EXPECT_EQ(Do("ls", "encoding=text").body, "");

  Ok(Write("arg=/a.txt&create=true", "hello"));
  Ok(Write("arg=/B&create=true", "x"));
  Ok(Do("mkdir", "arg=/dir"));
  auto st = Stat("/a.txt");
  EXPECT_EQ(st["Type"], "file");
  EXPECT_EQ(st["Size"], 5);

  EXPECT_EQ(Do("ls", "encoding=text").body, "B\na.txt\ndir\n");
  auto longText = Do("ls", "encoding=text&long=true").body;
  EXPECT_NE(longText.find("dir/\tQm"), std::string::npos) << longText;
  EXPECT_NE(longText.find("a.txt\tQm"), std::string::npos) << longText;
  EXPECT_NE(longText.find("\t5\n"), std::string::npos) << longText;
  auto one = Json::parse(Do("ls", "arg=/a.txt&long=true&cid-base=base32").body);
  ASSERT_EQ(one["Entries"].size(), 1u);
  EXPECT_EQ(one["Entries"][0]["Name"], "a.txt");
  EXPECT_EQ(one["Entries"][0]["Size"], 5);
  EXPECT_EQ(one["Entries"][0]["Hash"].get<std::string>().substr(0, 4), "bafy");

  // Formats of stat's text form.
  EXPECT_EQ(Do("stat", "arg=/a.txt&encoding=text&format=%3Ctype%3E%20%3Csize%3E%20%3Csize%3E").body,
            "file 5 5\n");
  EXPECT_EQ(Do("stat", "arg=/a.txt&encoding=text&hash=true").body, st["Hash"].get<std::string>() + "\n");
  EXPECT_EQ(Do("stat", "arg=/a.txt&encoding=text&size=true").body,
            std::to_string(st["CumulativeSize"].get<int>()) + "\n");
  auto both = Do("stat", "arg=/a.txt&hash=true&size=true");
  EXPECT_EQ(both.status, 400);
  EXPECT_NE(both.body.find("format was set by multiple options"), std::string::npos);

  // Flush answers the root's CID.
  auto flushed = Json::parse(Do("flush").body);
  EXPECT_EQ(flushed["Cid"], Stat("/")["Hash"]);

  struct Case {
    std::string cmd, query, message;
  } refusals[] = {
      {"ls", "arg=relative", "paths must start with a leading slash"},
      {"ls", "arg=", "paths must not be empty"},
      {"ls", "arg=/missing", "file does not exist"},
      {"read", "arg=/dir", "/dir was not a file"},
      {"read", "arg=/a.txt&offset=6", "offset was past end of file (6 \\u003e 5)"},
      {"read", "arg=/a.txt&offset=-1", "cannot specify negative offset"},
      {"read", "arg=/a.txt&count=-1", "cannot specify negative 'count'"},
      {"stat", "arg=/a.txt/x", "cannot access a.txt/x: Not a directory"},
      {"mkdir", "arg=/%00x", "paths must not contain NUL characters"},
      {"mkdir", "arg=/dir/a%00b", "paths must not contain NUL characters"},
      {"cp", "arg=/a.txt&arg=/b%00", "paths must not contain NUL characters"},
      {"mv", "arg=/a.txt&arg=/%00", "paths must not contain NUL characters"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.query);
    Fails(Do(c.cmd, c.query), c.message);
  }
  Fails(Write("arg=/%00x&create=true", "x"), "paths must not contain NUL characters");
  // None of them made an entry.
  EXPECT_EQ(Do("ls", "encoding=text").body, "B\na.txt\ndir\n");
  EXPECT_EQ(Do("ls", "arg=/dir&encoding=text").body, "");
}

TEST_F(FilesApi, ReadRanges) {
  Ok(Write("arg=/f&create=true", "0123456789"));
  EXPECT_EQ(Read("/f"), "0123456789");
  EXPECT_EQ(Read("/f", "&offset=3&count=4"), "3456");
  EXPECT_EQ(Read("/f", "&offset=10"), "");
  EXPECT_EQ(Read("/f", "&count=0"), "");
}

TEST_F(FilesApi, LocalityOfAPartialDag) {
  httpapi::AddSettings s;
  s.Chunker = "size-100";
  auto added = node.api->Unixfs().Add(platform::concurrency::Background(),
                                      FileOf(std::string(1000, 'l')), s);
  ASSERT_TRUE(added.has_value());
  auto root = node.Proto(added->cid);
  ASSERT_TRUE(root);
  ASSERT_TRUE(node.api->blockstore->DeleteBlock(root->Links()[0].Cid).has_value());
  auto r = Do("stat", "arg=/ipfs/" + added->cid.String() + "&with-local=true");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["WithLocality"], true);
  EXPECT_FALSE(j.contains("Local"));
  EXPECT_LT(j["SizeLocal"].get<uint64_t>(), j["CumulativeSize"].get<uint64_t>());
  auto text = Do("stat", "arg=/ipfs/" + added->cid.String() + "&with-local=true&encoding=text").body;
  EXPECT_NE(text.find("Local: "), std::string::npos) << text;
  EXPECT_EQ(text.find("(100.00%)"), std::string::npos) << text;
}

TEST_F(FilesApi, Writes) {
  Fails(Write("arg=/missing", "x"), "file does not exist");
  Fails(Write("arg=/no/such/f&create=true", "x"), "file does not exist");
  Ok(Write("arg=/no/such/f&create=true&parents=true", "x"));
  EXPECT_EQ(Read("/no/such/f"), "x");

  Ok(Write("arg=/g&create=true", "abcdef"));
  Ok(Write("arg=/g", "XY"));
  EXPECT_EQ(Read("/g"), "XYcdef");
  Ok(Write("arg=/g&truncate=true", "Z"));
  EXPECT_EQ(Read("/g"), "Z");
  Ok(Write("arg=/g&offset=3", "Q"));
  EXPECT_EQ(Read("/g"), std::string("Z\0\0Q", 4));
  Ok(Write("arg=/h&create=true&count=3", "0123456789"));
  EXPECT_EQ(Read("/h"), "012");
  Ok(Write("arg=/v1&create=true&hash=SHA2-256&cid-version=0", "v1"));
  EXPECT_EQ(Stat("/v1")["Hash"].get<std::string>().substr(0, 4), "bafy");

  Fails(Write("arg=/new&create=true&offset=-1", "x"), "cannot have negative write offset");
  Fails(Write("arg=/new&create=true&cid-version=2", "x"), "unknown CID version: 2");
  Fails(Write("arg=/new&create=true&hash=nope", "x"), "unrecognized hash function: nope");
  Fails(Write("arg=/no", "x"), "/no was not a file");
  EXPECT_FALSE(Exists("/new"));
}

// A negative count used to be noticed only after the parents were made, the file created and
// truncated; now nothing changes.
TEST_F(FilesApi, NegativeCountChangesNothing) {
  Ok(Write("arg=/keep&create=true", "precious"));
  Fails(Write("arg=/keep&truncate=true&count=-1", "x"), "cannot have negative byte count");
  EXPECT_EQ(Read("/keep"), "precious");
  Fails(Write("arg=/made/new&create=true&parents=true&count=-1", "x"),
        "cannot have negative byte count");
  EXPECT_FALSE(Exists("/made"));
}

TEST_F(FilesApi, MoveCopyMkdir) {
  Ok(Write("arg=/a&create=true", "a"));
  Ok(Write("arg=/b&create=true", "b"));
  Ok(Do("mkdir", "arg=/d"));
  Ok(Do("mv", "arg=/a&arg=/b"));  // onto a file: replaces it
  EXPECT_EQ(Read("/b"), "a");
  EXPECT_FALSE(Exists("/a"));
  Ok(Do("mv", "arg=/b&arg=/d"));  // onto a directory: inside it
  EXPECT_EQ(Read("/d/b"), "a");
  Ok(Do("mkdir", "arg=/e"));
  Ok(Do("mv", "arg=/d/b&arg=/e/"));
  EXPECT_EQ(Read("/e/b"), "a");

  httpapi::AddSettings s;
  auto added = node.api->Unixfs().Add(platform::concurrency::Background(),
                                      DirOf({{"in.txt", FileOf("inside")}}), s);
  ASSERT_TRUE(added.has_value());
  const std::string src = "/ipfs/" + added->cid.String() + "/in.txt";
  Ok(Do("cp", "arg=" + src + "&arg=/e/"));
  EXPECT_EQ(Read("/e/in.txt"), "inside");
  Fails(Do("cp", "arg=" + src + "&arg=/e/in.txt"),
        "cp: cannot put node in path /e/in.txt: directory already has entry by that name");
  Fails(Do("cp", "arg=/nothing&arg=/x"), "cp: cannot get node from path /nothing: file does not exist");

  Fails(Do("mkdir", "arg=/"), "cannot create directory '/': Already exists");
  Ok(Do("mkdir", "arg=/&parents=true"));
  Fails(Do("mkdir", "arg=/e"), "file already exists");
  Ok(Do("mkdir", "arg=/e&parents=true"));
  Ok(Do("mkdir", "arg=/p/q/r&parents=true&cid-version=1"));
  EXPECT_EQ(Stat("/p/q/r")["Hash"].get<std::string>().substr(0, 4), "bafy");

  Ok(Do("chcid", ""));  // no options: nothing to do
  Ok(Do("chcid", "arg=/nowhere"));
  Fails(Do("chcid", "arg=/e/in.txt&cid-version=1"), "can only update directories");
  Ok(Do("chcid", "arg=/e&cid-version=1"));
  EXPECT_EQ(Stat("/e")["Hash"].get<std::string>().substr(0, 4), "bafy");
}

// Every path given to rm is removed, in order, until the first failure; before, only the first
// was.
TEST_F(FilesApi, RmEveryPathInOrder) {
  for (const char* p : {"/x", "/y", "/z"}) Ok(Write(std::string("arg=") + p + "&create=true", p));
  Ok(Do("mkdir", "arg=/dir"));
  Ok(Do("rm", "arg=/x&arg=/y"));
  EXPECT_FALSE(Exists("/x"));
  EXPECT_FALSE(Exists("/y"));
  Ok(Write("arg=/x&create=true", "x"));
  Fails(Do("rm", "arg=/x&arg=/missing&arg=/z"), "file does not exist");
  EXPECT_FALSE(Exists("/x"));
  EXPECT_TRUE(Exists("/z"));

  Fails(Do("rm", "arg=/"), "cannot delete root");
  Fails(Do("rm", "arg=/dir"), "/dir is a directory, use -r to remove directories");
  Ok(Do("rm", "arg=/missing/deeper&force=true"));
  Ok(Do("rm", "arg=/dir/&force=true"));
  EXPECT_FALSE(Exists("/dir"));
}

}  // namespace
}  // namespace ipfs::core::commands
