#include "ipfs/core/commands/dag/dag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "ipfs/core/commands/cidenv_testing.h"
#include "ipfs/core/commands/pin.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/node/builder.h"
#include "platform/multiformats/multicodec.h"

namespace ipfs::core::commands::dagcmd {
namespace {

namespace mf = platform::multiformats;
using testing::ContentCommandsTest;

class DagCommandsTest : public ContentCommandsTest {
 protected:
  std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() override {
    return {{"dag", DagCmd()}};
  }
  std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    for (size_t at = 0; at < s.size();) {
      size_t nl = s.find('\n', at);
      if (nl == std::string::npos) nl = s.size();
      out.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  Cid PutText(const std::string& query, const std::string& input) {
    auto r = Api("dag/put?encoding=text" + query, {input});
    EXPECT_EQ(r.status, 200) << r.body;
    auto c = platform::cid::Decode(r.body.substr(0, r.body.find('\n')));
    EXPECT_TRUE(c.has_value()) << r.body;
    return c ? *c : Cid();
  }
};

TEST_F(DagCommandsTest, PutParsesByEncodingAndFormat) {
  Cid cbor = PutText("", R"({"a": 1})");
  EXPECT_EQ(cbor.Version(), 1u);
  EXPECT_EQ(cbor.Codec(), mf::kCodecDagCBOR);
  EXPECT_EQ(cbor.String().substr(0, 4), "bafy");
  EXPECT_TRUE(nd->Blockstore->Has(cbor).value());
  EXPECT_EQ(Api("dag/put", {R"({"a": 1})"}).body, "{\"Cid\":{\"/\":\"" + cbor.String() + "\"}}\n");

  Cid raw = PutText("&input-enc=raw&format=raw", "raw bytes");
  EXPECT_EQ(raw.Codec(), mf::kCodecRaw);
  Cid pb = PutText("&format=dag-pb&hash=sha2-512", R"({"data":"YWJj","links":[]})");
  EXPECT_EQ(pb.Version(), 1u);
  EXPECT_EQ(pb.Codec(), mf::kCodecDagProtobuf);
  EXPECT_EQ(PutText("&format=protobuf", R"({"data":"YWJj","links":[]})").Version(), 0u);

  auto two = Lines(Api("dag/put?encoding=text", {R"({"n": 1})", R"({"n": 2})"}).body);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], PutText("", R"({"n": 1})").String());
  EXPECT_EQ(two[1], PutText("", R"({"n": 2})").String());

  Cid pinned = PutText("&pin=true", R"({"pinned": true})");
  EXPECT_TRUE(nd->Pinning->IsPinnedWithType(ctx, pinned, pinner::Mode::Recursive)->second);
}

TEST_F(DagCommandsTest, PutRefusals) {
  struct Case {
    const char* name;
    std::string query;
    std::string input;
    std::string message;
  } cases[] = {
      {"no parser for the pair", "?format=raw", "{}", "no parser for format \\\"raw\\\" using input type \\\"json\\\""},
      {"unknown input encoding", "?input-enc=yaml", "{}", "no input parser for \\\"yaml\\\""},
      {"unknown hash", "?hash=foo", "{}", "foo in not a valid multihash name"},
      {"broken JSON", "", "{\"a\":", "unexpected end of JSON input"},
      {"garbage CBOR", "?input-enc=raw&format=cbor", "\xff\x00", ""},
      {"garbage protobuf", "?input-enc=raw&format=dag-pb", "\xff\xff\xff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Api("dag/put" + c.query, {c.input});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  auto big = Api("dag/put?input-enc=raw&format=raw", {std::string(kMaxDagInput + 1, 'x')});
  EXPECT_EQ(big.status, 500);
  EXPECT_NE(big.body.find("dag input too large: more than 8388608 bytes"), std::string::npos);
}

// A CID is reported only once its node is stored: when storing fails, the reply names none.
TEST_F(DagCommandsTest, PutReportsCidsOnlyAfterTheNodesAreStored) {
  auto weak = Api("dag/put?hash=md5", {R"({"x": 1})", R"({"x": 2})"});
  EXPECT_EQ(weak.status, 500) << weak.body;
  EXPECT_EQ(weak.body.find("\"Cid\""), std::string::npos) << weak.body;
  EXPECT_NE(weak.body.find("potentially insecure hash functions not allowed"), std::string::npos);

  // An input that fails after good ones: the good ones are stored, then named, then the failure.
  auto later = Api("dag/put?encoding=text", {R"({"good": 1})", "{broken"});
  const Cid good = PutText("", R"({"good": 1})");
  EXPECT_EQ(later.body, good.String() + "\n");
  EXPECT_NE(later.streamError.find("invalid character"), std::string::npos) << later.streamError;
}

// Keeps every emitted value.
class Recorder final : public cmds::ResponseEmitter {
 public:
  Result<void> CloseWithError(std::optional<platform::Error>) override { return {}; }
  Result<void> Emit(cmds::Value v) override {
    values.push_back(std::move(v));
    return {};
  }
  void SetLength(uint64_t) override {}
  std::vector<cmds::Value> values;
};

// An input that, when first read, runs `probe`: a look at what the command did before it.
class ProbedInput final : public files::File {
 public:
  ProbedInput(std::string data, std::function<void()> probe)
      : data_(std::move(data)), probe_(std::move(probe)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (probe_) std::exchange(probe_, nullptr)();
    const size_t k = std::min(n, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t at_ = 0;
  std::function<void()> probe_;
};

TEST_F(DagCommandsTest, EachInputIsStoredAndNamedBeforeTheNextIsRead) {
  Recorder rec;
  std::vector<std::pair<size_t, bool>> seen;  // per later input: records so far, last one stored
  auto probe = [&] {
    bool stored = false;
    if (!rec.values.empty()) {
      const auto* o = rec.values.back().As<OutputObject>();
      stored = o && nd->Blockstore->Has(o->Cid.cid).value_or(false);
    }
    seen.emplace_back(rec.values.size(), stored);
  };
  std::vector<files::DirEntry> inputs;
  inputs.push_back({"", std::make_shared<ProbedInput>(R"({"n": 1})", nullptr)});
  inputs.push_back({"", std::make_shared<ProbedInput>(R"({"n": 2})", probe)});
  inputs.push_back({"", std::make_shared<ProbedInput>(R"({"n": 3})", probe)});
  auto made = cmds::NewRequest(ctx, {"dag", "put"}, {}, {},
                               std::make_shared<files::SliceDirectory>(std::move(inputs)), root.get());
  ASSERT_TRUE(made.request);
  auto put = root->Subcommands.at("dag")->Subcommands.at("put");
  auto r = put->Run(*made.request, rec, cmds::Environment(env));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(rec.values.size(), 3u);
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{{1, true}, {2, true}}));
  for (const auto& v : rec.values) EXPECT_TRUE(nd->Blockstore->Has(v.As<OutputObject>()->Cid.cid).value());
}

TEST_F(DagCommandsTest, GetPrintsNodesAndValuesInside) {
  Cid inner = PutText("", R"({"leaf": "v"})");
  Cid doc = PutText("", R"({"a": {"b": [10, 20]}, "l": {"/": ")" + inner.String() + R"("}, "s": "t"})");
  EXPECT_EQ(Api("dag/get?arg=" + doc.String() + "/a/b/1").body, "20\n");
  EXPECT_EQ(Api("dag/get?arg=" + doc.String() + "/a").body, "{\"b\":[10,20]}\n");
  EXPECT_NE(Api("dag/get?arg=" + doc.String()).body.find("\"l\":{\"/\":\"" + inner.String() + "\"}"),
            std::string::npos);
  // A path through a link continues in the linked node.
  EXPECT_EQ(Api("dag/get?arg=" + doc.String() + "/l/leaf").body, "\"v\"\n");
  EXPECT_NE(Api("dag/get?arg=" + doc.String() + "/nope").status, 200);

  Cid leaf = PutObject(R"({"Data":"abc"})");
  Cid parent = PutObject(R"({"Data":"p","Links":[{"Name":"x","Hash":")" + leaf.String() + R"(","Size":5}]})");
  EXPECT_EQ(Api("dag/get?arg=" + leaf.String()).body, "{\"data\":\"YWJj\",\"links\":null}\n");
  EXPECT_EQ(Api("dag/get?arg=" + parent.String()).body,
            "{\"data\":\"cA==\",\"links\":[{\"Name\":\"x\",\"Size\":5,\"Cid\":{\"/\":\"" + leaf.String() + "\"}}]}\n");
  Cid raw = PutText("&input-enc=raw&format=raw", "plain");
  EXPECT_EQ(Api("dag/get?arg=" + raw.String()).body, "\"plain\"\n");
}

TEST_F(DagCommandsTest, ResolveNamesTheNodeAndTheRestOfThePath) {
  Cid doc = PutText("", R"({"a": {"b": 1}})");
  EXPECT_EQ(Api("dag/resolve?arg=" + doc.String() + "/a/b&encoding=text").body, doc.String() + "/a/b");
  EXPECT_EQ(Api("dag/resolve?arg=" + doc.String() + "&encoding=text").body, doc.String());
  EXPECT_EQ(Api("dag/resolve?arg=" + doc.String() + "/a/b").body,
            "{\"Cid\":{\"/\":\"" + doc.String() + "\"},\"RemPath\":\"a/b\"}\n");
  EXPECT_EQ(Api("dag/resolve?arg=" + doc.String() + "&encoding=text&cid-base=base58btc").body,
            doc.StringOfBase(mf::Multibase::kBase58BTC).value());
  // The argument's own base is kept without cid-base.
  const std::string z = doc.StringOfBase(mf::Multibase::kBase58BTC).value();
  EXPECT_EQ(Api("dag/resolve?arg=" + z + "&encoding=text").body, z);
}

}  // namespace
}  // namespace ipfs::core::commands::dagcmd
