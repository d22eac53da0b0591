#include "ipfs/core/commands/object/object.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/cidenv_testing.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::core::commands::objectcmd {
namespace {

using testing::ContentCommandsTest;
using testing::Reply;

const std::string kEmptyDir = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
const std::string kEmptyNode = "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n";

class ObjectCommandsTest : public ContentCommandsTest {
 protected:
  std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() override {
    return {{"object", ObjectCmd()}};
  }
  // The hash of a one-object reply.
  std::string HashOf(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string key = "{\"Hash\":\"";
    if (r.body.rfind(key, 0) != 0) return "";
    return r.body.substr(key.size(), r.body.find('"', key.size()) - key.size());
  }
  std::string Put(const std::string& json) { return HashOf(Api("object/put", {json})); }
};

TEST_F(ObjectCommandsTest, PutDecodesEachInputEncodingAndRefusesBadInput) {
  const std::string a = Put(R"({"Data":"abc"})");
  EXPECT_EQ(a.substr(0, 2), "Qm");
  EXPECT_EQ(Api("object/put?encoding=text", {R"({"Data":"abc"})"}).body, "added " + a + "\n");
  EXPECT_EQ(Api("object/put?encoding=text&quiet=true", {R"({"Data":"abc"})"}).body, a + "\n");
  // The same node through base64 data, XML and its own protobuf bytes.
  EXPECT_EQ(HashOf(Api("object/put?datafieldenc=base64", {R"({"Data":"YWJj"})"})), a);
  EXPECT_EQ(HashOf(Api("object/put?inputenc=xml", {"<Node><Data>abc</Data></Node>"})), a);
  const auto raw = platform::ipld::ProtoNode::WithData(platform::ToBytes("abc"))->RawData();
  EXPECT_EQ(HashOf(Api("object/put?inputenc=protobuf", {std::string(raw.begin(), raw.end())})), a);

  struct Case {
    const char* name;
    std::string query;
    std::string input;
    std::string message;
  } cases[] = {
      {"unknown input encoding", "?inputenc=yaml", R"({"Data":"x"})", "unknown object encoding"},
      {"unknown data encoding", "?datafieldenc=hex", R"({"Data":"x"})", "unknown data field encoding"},
      {"unknown key", "", R"({"Data":"x","Extra":1})", "json: unknown field \\\"Extra\\\""},
      {"link hash not a CID", "", R"({"Links":[{"Name":"l","Hash":"nope","Size":1}]})",
       "selected encoding not supported"},
      {"truncated JSON", "", R"({"Data":"x")", "unexpected end of JSON input"},
      {"garbage protobuf", "?inputenc=protobuf", "\xff\xff\xff", "incorrectly formatted merkledag node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Api("object/put" + c.query, {c.input});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  auto missing = Api("object/put");
  EXPECT_EQ(missing.status, 400);
  auto big = Api("object/put", {"{\"Data\":\"" + std::string(coreapi::kObjectInputLimit, 'x') + "\"}"});
  EXPECT_EQ(big.status, 500);
  EXPECT_NE(big.body.find("larger than the limit"), std::string::npos) << big.body.substr(0, 200);

  const std::string pinned = HashOf(Api("object/put?pin=true", {R"({"Data":"pinned"})"}));
  EXPECT_TRUE(nd->Pinning->IsPinned(ctx, platform::cid::Decode(pinned).value())->second);
}

TEST_F(ObjectCommandsTest, LinksGetAndStat) {
  const std::string a = Put(R"({"Data":"leaf a"})");
  const std::string parent =
      Put(R"({"Data":"parent","Links":[{"Name":"first","Hash":")" + a + R"(","Size":8},)"
          R"({"Name":"second-longer","Hash":")" + a + R"(","Size":12345}]})");

  // A node without links: no "Links" key, no text, or only the header line.
  EXPECT_EQ(Api("object/links?arg=" + a).body, "{\"Hash\":\"" + a + "\"}\n");
  EXPECT_EQ(Api("object/links?arg=" + a + "&encoding=text").body, "");
  EXPECT_EQ(Api("object/links?arg=" + a + "&encoding=text&headers=true").body, "Hash Size Name\n");

  EXPECT_EQ(Api("object/links?arg=" + parent + "&encoding=text&headers=true").body,
            "Hash" + std::string(a.size() - 3, ' ') + "Size  Name\n" +
            a + " 8     first\n" + a + " 12345 second-longer\n");
  // The request's base applies to version-1 CIDs only, unless version 0 is upgraded.
  const std::string v1 = platform::cid::Decode(a).value().ToV1().String();
  EXPECT_NE(Api("object/links?arg=" + parent + "&cid-base=base32").body.find("\"Hash\":\"" + a + "\""),
            std::string::npos);
  EXPECT_NE(Api("object/links?arg=" + parent + "&cid-base=base32&upgrade-cidv0-in-output=true").body.find(v1),
            std::string::npos);

  EXPECT_EQ(Api("object/get?arg=" + a).body, "{\"Links\":[],\"Data\":\"leaf a\"}\n");
  EXPECT_EQ(Api("object/get?arg=" + a + "&data-encoding=base64").body, "{\"Links\":[],\"Data\":\"bGVhZiBh\"}\n");
  EXPECT_NE(Api("object/get?arg=" + a + "&data-encoding=hex").body.find("unknown data field encoding"),
            std::string::npos);
  // The protobuf form is the node rebuilt from the record: after base64 it holds the Base64 text.
  auto pb = Api("object/get?arg=" + a + "&data-encoding=base64&encoding=protobuf").body;
  auto back = platform::ipld::ProtoNode::Decode(platform::ToBytes(pb));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string((*back)->Data().begin(), (*back)->Data().end()), "bGVhZiBh");
  EXPECT_EQ(Api("object/data?arg=" + a).body, "leaf a");

  auto stat = Api("object/stat?arg=" + parent + "&encoding=text").body;
  auto json = Api("object/stat?arg=" + parent).body;
  EXPECT_EQ(json.find("{\"Hash\":\"" + parent + "\",\"NumLinks\":2,"), 0u) << json;
  EXPECT_EQ(stat.substr(0, 16), "NumLinks:       ");
  EXPECT_EQ(std::count(stat.begin(), stat.end(), '\n'), 5);
  EXPECT_NE(stat.find("\nCumulativeSize: "), std::string::npos) << stat;
  EXPECT_NE(Api("object/stat?arg=" + parent + "&encoding=text&human=true").body.find("CumulativeSize: 12 kB\n"),
            std::string::npos);
}

TEST_F(ObjectCommandsTest, NewMakesTheTemplates) {
  EXPECT_EQ(Api("object/new").body, "{\"Hash\":\"" + kEmptyNode + "\"}\n");
  EXPECT_EQ(Api("object/new?arg=empty&encoding=text").body, kEmptyNode + "\n");
  EXPECT_EQ(Api("object/new?arg=unixfs-dir").body, "{\"Hash\":\"" + kEmptyDir + "\"}\n");
  auto bad = Api("object/new?arg=nope");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("unknown node type: nope"), std::string::npos);
}

TEST_F(ObjectCommandsTest, ReadsOfOtherFormatsAreRefused) {
  const std::string raw = api->Block()
                              .Put(ctx, *std::make_unique<platform::http::StringBodyReader>("raw bytes"),
                                   httpapi::BlockPutSettings{.Codec = "raw"})
                              .value()
                              .path.cid.String();
  for (const char* cmd : {"object/data", "object/get"}) {
    auto r = Api(std::string(cmd) + "?arg=" + raw);
    EXPECT_NE(r.body.find("expected protobuf dag node"), std::string::npos) << cmd << r.body;
  }
  // A raw block's statistics: its length as data and cumulative size, nothing else.
  EXPECT_EQ(Api("object/stat?arg=" + raw).body,
            "{\"Hash\":\"" + raw + "\",\"NumLinks\":0,\"BlockSize\":0,\"LinksSize\":0,"
            "\"DataSize\":9,\"CumulativeSize\":9}\n");
}

TEST_F(ObjectCommandsTest, DataThatIsNotUtf8) {
  const auto raw = platform::ipld::ProtoNode::WithData(platform::Bytes{'a', 0xff, 'b'})->RawData();
  const std::string h = HashOf(Api("object/put?inputenc=protobuf", {std::string(raw.begin(), raw.end())}));
  // As text the bad byte becomes the replacement character; base64 keeps every byte.
  EXPECT_EQ(Api("object/get?arg=" + h).body, "{\"Links\":[],\"Data\":\"a\\ufffdb\"}\n");
  EXPECT_EQ(Api("object/get?arg=" + h + "&data-encoding=base64").body, "{\"Links\":[],\"Data\":\"Yf9i\"}\n");
  EXPECT_EQ(Api("object/data?arg=" + h).body, std::string("a\xff" "b"));
}

TEST_F(ObjectCommandsTest, PatchBuildsNewNodes) {
  ASSERT_EQ(Api("object/new?arg=unixfs-dir").status, 200);
  const std::string leaf = Put(R"({"Data":"leaf"})");
  const std::string other = Put(R"({"Data":"other"})");

  auto deep = Api("object/patch/add-link?arg=" + kEmptyDir + "&arg=a/b/c&arg=" + leaf);
  EXPECT_NE(deep.body.find("no link by that name"), std::string::npos) << deep.body;
  const std::string made = HashOf(Api("object/patch/add-link?arg=" + kEmptyDir + "&arg=a/b/c&arg=" + leaf + "&create=true"));
  EXPECT_EQ(Api("object/links?arg=/ipfs/" + made + "/a/b&encoding=text").body.find(leaf), 0u);

  const std::string two = HashOf(Api("object/patch/add-link?arg=" + kEmptyDir + "&arg=x&arg=" + leaf));
  const std::string three = HashOf(Api("object/patch/add-link?arg=" + two + "&arg=y&arg=" + leaf));
  // Adding under a taken name replaces that link (the stored node keeps its links by name).
  const std::string replaced = HashOf(Api("object/patch/add-link?arg=" + three + "&arg=x&arg=" + other));
  auto links = Api("object/links?arg=" + replaced + "&encoding=text").body;
  EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 2) << links;
  EXPECT_EQ(links.find(other), 0u) << links;
  EXPECT_NE(Api("object/patch/add-link?arg=" + two + "&arg=&arg=" + leaf).body.find("cannot create link with no name"),
            std::string::npos);

  EXPECT_EQ(HashOf(Api("object/patch/rm-link?arg=" + two + "&arg=x")), kEmptyDir);
  EXPECT_NE(Api("object/patch/rm-link?arg=" + two + "&arg=zz").body.find("no link by that name"), std::string::npos);

  const std::string once = HashOf(Api("object/patch/append-data?arg=" + leaf, {"!"}));
  const std::string twice = HashOf(Api("object/patch/append-data?arg=" + once, {"!"}));
  EXPECT_NE(once, twice);
  EXPECT_EQ(Api("object/data?arg=" + twice).body, "leaf!!");
  const std::string set1 = HashOf(Api("object/patch/set-data?arg=" + leaf, {"new"}));
  EXPECT_EQ(HashOf(Api("object/patch/set-data?arg=" + set1, {"new"})), set1);
  EXPECT_EQ(Api("object/patch/set-data?arg=" + leaf).status, 400);
  // Standard text form whatever the request's base.
  EXPECT_EQ(HashOf(Api("object/patch/set-data?arg=" + leaf + "&cid-base=base32", {"new"})), set1);
  EXPECT_EQ(Api("object/patch/set-data?arg=" + leaf + "&encoding=text", {"new"}).body, set1 + "\n");
}

TEST_F(ObjectCommandsTest, DiffListsLinkChanges) {
  const std::string a = Put(R"({"Data":"a"})");
  const std::string b = Put(R"({"Data":"b"})");
  EXPECT_EQ(Api("object/diff?arg=" + a + "&arg=" + a).body, "{\"Changes\":[]}\n");
  EXPECT_EQ(Api("object/diff?arg=" + a + "&arg=" + a + "&encoding=text").body, "");
  EXPECT_EQ(Api("object/diff?arg=" + a + "&arg=" + b + "&encoding=text").body, "~ " + a + " " + b + " \"\"\n");
  EXPECT_EQ(Api("object/diff?arg=" + a + "&arg=" + b).body,
            "{\"Changes\":[{\"Type\":2,\"Path\":\"\",\"Before\":{\"/\":\"" + a + "\"},\"After\":{\"/\":\"" + b + "\"}}]}\n");

  auto dir = [&](const std::string& links) { return Put(R"({"Data":"\u0008\u0001","Links":[)" + links + "]}"); };
  auto link = [](const std::string& name, const std::string& h) {
    return R"({"Name":")" + name + R"(","Hash":")" + h + R"(","Size":3})";
  };
  const std::string before = dir(link("file \\\"q\\\"", a) + "," + link("gone", a));
  const std::string after = dir(link("file \\\"q\\\"", b) + "," + link("new", b));
  EXPECT_EQ(Api("object/diff?arg=" + before + "&arg=" + after + "&encoding=text").body,
            "~ " + a + " " + b + " \"file \\\"q\\\"\"\n"
            "- " + a + " \"gone\"\n"
            "+ " + b + " \"new\"\n");
  EXPECT_EQ(Api("object/diff?arg=" + before + "&arg=" + after + "&encoding=text&verbose=true").body,
            "Changed \"file \\\"q\\\"\" from " + a + " to " + b + ".\n"
            "Removed link \"gone\" (was " + a + ").\n"
            "Added new link \"new\" pointing to " + b + ".\n");
}

}  // namespace
}  // namespace ipfs::core::commands::objectcmd
