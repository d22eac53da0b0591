// The parameter-change proposal's command and route: the file's changes keep their raw JSON, the
// checks come in order and nothing is built from a file that cannot be read.
#include "framework/x/params/client/proposal_handler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "framework/codec/codec.h"
#include "framework/x/gov/types/types.h"
#include "framework/x/testutil/cli.h"
#include "framework/x/testutil/init.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::params::client {
namespace {

using nlohmann::json;
namespace flags = framework::client::flags;
namespace ft = framework::types;

platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    testutil::InitModules();
    gov::types::InitCodec();
    gov::types::RegisterErrors();
    types::RegisterProposalKind();
    InitProposalHandler();
    auto c = framework::codec::New();
    ft::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    gov::types::RegisterCodec(*c);
    types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

std::string Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)).String(); }

class ParamChangeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Settings().Reset();
    Cdc();
    flags::Settings().Set("home", home_.path.string());
    flags::Settings().Set("chain-id", "copyright");
    flags::Settings().Set("generate-only", "true");
    flags::Settings().Set("from", Acc(7));
  }
  void TearDown() override { flags::Settings().Reset(); }
  std::string File(const std::string& name, const std::string& contents) {
    auto p = (home_.path / name).string();
    std::ofstream(p) << contents;
    return p;
  }
  platform::testing::TempDir home_{"zuln-param-change"};
};

TEST_F(ParamChangeClientTest, CommandReadsTheFileAndChecksInOrder) {
  testutil::ListeningNode node;
  const std::string good = R"({"title":"Staking Param Change","description":"Update max validators","changes":[
      {"subspace":"staking","key":"MaxValidators","value":105},{"subspace":"staking","key":"BondDenom","value":"abc"}],
      "deposit":[{"denom":"kqz","amount":"10000"}]})";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string want;  // prefix of the failure; "" passes
  };
  const std::string missing = (home_.path / "none.json").string();
  for (const auto& c : std::vector<Case>{
           {"no file argument", {}, "parse: "},
           {"two files", {"a", "b"}, "parse: "},
           {"a missing file", {missing}, "open " + missing + ": no such file or directory"},
           {"no changes", {File("empty.json", R"({"title":"t","description":"d","changes":[]})")},
            "submitted parameter changes are empty"},
           {"no subspace nor key", {File("nosub.json", R"({"title":"t","description":"d","changes":[{"value":1}]})")},
            "parameter subspace is empty"},
           {"a blank title", {File("blank.json", R"({"title":"  ","description":"d","changes":[{"value":1}]})")},
            "invalid proposal content: proposal title cannot be blank"},
       }) {
    testing::internal::CaptureStdout();
    const std::string got = testutil::RunCommand(flags::PostCommands({GetCmdSubmitProposal(Cdc())}).front(), c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
    EXPECT_EQ(out, "") << c.what;
  }
  EXPECT_EQ(node.Connections(), 0);

  testing::internal::CaptureStdout();
  const std::string got =
      testutil::RunCommand(flags::PostCommands({GetCmdSubmitProposal(Cdc())}).front(), {File("good.json", good)});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(got, "");
  const auto msg = json::parse(out)["value"]["msg"][0]["value"];
  EXPECT_EQ(msg["content"]["type"], "framework/ParameterChangeProposal");
  // Raw JSON kept as text: the number without quotes, the string with them.
  EXPECT_EQ(msg["content"]["value"]["changes"][0]["value"], "105");
  EXPECT_EQ(msg["content"]["value"]["changes"][1]["value"], "\"abc\"");
  EXPECT_EQ(msg["proposer"], Acc(7));
}

// The signer and generate-only typed on the command are the ones it reads, with another command
// built after it.
TEST_F(ParamChangeClientTest, TypedSignerIsTheProposer) {
  flags::Settings().Reset();
  flags::Settings().Set("home", home_.path.string());
  flags::Settings().Set("chain-id", "copyright");
  auto cmd = flags::PostCommands({GetCmdSubmitProposal(Cdc())}).front();
  flags::PostCommands({GetCmdSubmitProposal(Cdc())});
  const std::string file =
      File("p.json", R"({"title":"t","description":"d","changes":[{"subspace":"staking","key":"MaxValidators","value":3}]})");
  testing::internal::CaptureStdout();
  const std::string got = testutil::RunCommand(cmd, {file, "--from", Acc(3), "--generate-only"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(got, "");
  EXPECT_EQ(json::parse(out)["value"]["msg"][0]["value"]["proposer"], Acc(3));
}

TEST_F(ParamChangeClientTest, RouteAnswersTheUnsignedProposal) {
  framework::client::context::CLIContext ctx;
  ctx = ctx.WithCodec(Cdc());
  auto rh = ProposalHandler().RESTHandler(ctx);
  EXPECT_EQ(rh.SubRoute, "param_change");
  auto serve = [&](const std::string& body) {
    platform::http::Request r;
    r.method = "POST";
    EXPECT_TRUE(r.SetTarget("/gov/proposals/param_change"));
    r.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
    platform::http::ResponseRecorder w;
    rh.Handler(r, w);
    return std::make_pair(w.Code(), w.Body());
  };
  const json base = {{"from", Acc(3)}, {"chain_id", "copyright"}, {"account_number", "1"}, {"sequence", "2"}};
  json req = {{"base_req", base},
              {"title", "t"},
              {"description", "d"},
              {"changes", {{{"subspace", "staking"}, {"key", "MaxValidators"}, {"value", 105}}}},
              {"proposer", Acc(3)},
              {"deposit", {{{"denom", "kqz"}, {"amount", "10"}}}}};
  auto [status, body] = serve(req.dump());
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body)["value"]["msg"][0]["value"]["content"]["value"]["changes"][0]["value"], "105");
  req["changes"] = json::array();
  auto [s2, b2] = serve(req.dump());
  EXPECT_EQ(s2, 400);
  EXPECT_NE(b2.find("submitted parameter changes are empty"), std::string::npos) << b2;
  auto [s3, b3] = serve("{not json");
  EXPECT_EQ(s3, 400);
  EXPECT_NE(b3.find("failed to decode JSON payload"), std::string::npos) << b3;
}

}  // namespace
}  // namespace framework::x::params::client
