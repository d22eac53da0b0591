#include "ipfs/core/commands/cmdenv/cmdenv.h"

#include <gtest/gtest.h>

#include "ipfs/commands/context.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"

namespace ipfs::core::commands::cmdenv {
namespace {

namespace mf = platform::multiformats;

const char* kV0 = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";

cmds::Request Req(std::map<std::string, cmds::Value> opts) {
  cmds::Request r;
  r.Path = {"pin", "ls"};
  for (auto& [k, v] : opts) r.Options[k] = v;
  return r;
}

TEST(CmdEnv, CidBaseOfARequest) {
  struct Row {
    std::map<std::string, cmds::Value> opts;
    bool autoUpgrade;
    CidEncoder want;
  };
  const std::vector<Row> rows = {
      {{}, true, {mf::Multibase::kBase32, false}},
      {{{"cid-base", cmds::Value(std::string())}}, true, {mf::Multibase::kBase32, false}},
      {{{"cid-base", cmds::Value(std::string("b"))}}, true, {mf::Multibase::kBase32, true}},
      {{{"cid-base", cmds::Value(std::string("base32"))}}, true, {mf::Multibase::kBase32, true}},
      {{{"cid-base", cmds::Value(std::string("base32"))}}, false, {mf::Multibase::kBase32, false}},
      {{{"cid-base", cmds::Value(std::string("base58btc"))}, {"upgrade-cidv0-in-output", cmds::Value(false)}},
       true,
       {mf::Multibase::kBase58BTC, false}},
      {{{"upgrade-cidv0-in-output", cmds::Value(true)}}, false, {mf::Multibase::kBase32, true}},
  };
  for (const auto& row : rows) {
    auto got = getCidBase(Req(row.opts), row.autoUpgrade);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, row.want);
  }
  EXPECT_EQ(getCidBase(Req({{"cid-base", cmds::Value(std::string("base99"))}}), true).error().Text(),
            "Unsupported multibase encoding: base99");

  auto v0 = platform::cid::Decode(kV0).value();
  EXPECT_EQ((CidEncoder{}).Encode(v0), kV0);
  const std::string up = CidEncoder{mf::Multibase::kBase32, true}.Encode(v0);
  EXPECT_EQ(up.front(), 'b');
  EXPECT_EQ(platform::cid::Decode(up).value().Version(), 1u);
  EXPECT_EQ((CidEncoder{mf::Multibase::kBase58BTC, false}).Encode(v0.ToV1()).front(), 'z');
}

TEST(CmdEnv, EncoderFromAPath) {
  auto v0 = platform::cid::Decode(kV0).value();
  const std::string v1z = v0.ToV1().StringOfBase(mf::Multibase::kBase58BTC).value();
  EXPECT_EQ(CidEncoderFromPath(std::string("/ipfs/") + kV0 + "/a/b").value(), CidEncoder{});
  EXPECT_EQ(CidEncoderFromPath(v1z + "/x").value(), (CidEncoder{mf::Multibase::kBase58BTC, true}));
  EXPECT_EQ(CidEncoderFromPath("/ipfs/" + v1z).value(), (CidEncoder{mf::Multibase::kBase58BTC, true}));
  for (const char* bad : {"/ipfs", "/ipns/name.example/x", "nocid", ""}) {
    EXPECT_EQ(CidEncoderFromPath(bad).error().Text(), std::string("no cid in path: ") + bad);
  }
}

TEST(CmdEnv, EnvironmentMustBeTheCommandContext) {
  EXPECT_EQ(GetNode(cmds::Environment(42)).error().Text(),
            "expected env to be of type *commands.Context, got int");
  EXPECT_EQ(GetConfigRoot(cmds::Environment()).error().Text(),
            "expected env to be of type *commands.Context, got <nil>");
  auto c = std::make_shared<ipfs::commands::Context>();
  c->ConfigRoot = "/tmp/repo";
  EXPECT_EQ(GetConfigRoot(cmds::Environment(c)).value(), "/tmp/repo");
}

TEST(CmdEnv, OfflineAndTheDeprecatedLocalOption) {
  auto node = core::node::NewNode(platform::concurrency::Background(), core::node::BuildCfg{});
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  auto c = std::make_shared<ipfs::commands::Context>();
  auto n = *node;
  c->SetConstructNode([n]() -> Result<std::shared_ptr<core::node::IpfsNode>> { return n; });
  cmds::Environment env(c);
  struct Row {
    std::map<std::string, cmds::Value> opts;
    bool offline;
  };
  for (const auto& row : std::vector<Row>{{{}, false},
                                          {{{"offline", cmds::Value(true)}}, true},
                                          {{{"local", cmds::Value(true)}}, true},
                                          {{{"local", cmds::Value(false)}}, false},
                                          {{{"offline", cmds::Value(true)}, {"local", cmds::Value(true)}}, true}}) {
    auto api = GetApi(env, Req(row.opts));
    ASSERT_TRUE(api.has_value()) << api.error().Text();
    EXPECT_EQ((*api)->Settings().Offline, row.offline);
  }
  ASSERT_TRUE(n->Close().has_value());
}

TEST(CmdEnv, FileArguments) {
  std::vector<files::DirEntry> entries;
  entries.push_back({"a.txt", files::ReaderFile::FromString("abc")});
  entries.push_back({"dir", std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{})});
  files::SliceDirectory d(std::move(entries));
  auto it = d.Entries();
  EXPECT_TRUE(GetFileArg(*it).has_value());
  EXPECT_EQ(GetFileArg(*it).error().Text(), "file argument was nil");
  EXPECT_EQ(GetFileArg(*it).error().Text(), "expected a file argument");
}

}  // namespace
}  // namespace ipfs::core::commands::cmdenv
