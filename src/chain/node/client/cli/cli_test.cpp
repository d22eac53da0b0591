// The copyright command groups (not mounted by the program): their shape, checks before any
// work, the index check and pending row of copyright-create, and the unsigned transactions
// printed with the generate-only setting.
#include "chain/node/client/cli/cli.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/node/init.h"
#include "chain/node/module.h"
#include "chain/testutil/init.h"
#include "platform/testing/temp_dir.h"

namespace chain::node::client::cli {
namespace {

using nlohmann::json;
using platform::sql::Sql;

const platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    chain::testutil::InitChain();
    return chain::node::MakeCodec();
  }();
  return *cdc;
}

void Parse(const flags::Command& cmd, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
  cmd->parse(args);
}

class CopyrightCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Settings().Reset();
    flags::Settings().Set("home", home_.path.string());
    flags::Settings().Set("chain-id", "copyright");
    flags::Settings().Set("generate-only", "true");
    flags::Settings().Set("from", me_);
    flags::Settings().Set("keyring-backend", "file");  // bound by the command tree when run from one
    index_ = chain::db::IndexDbs::initDb(chain::db::MakePaths(home_.path), false);
  }
  void TearDown() override { flags::Settings().Reset(); }

  // Runs `run` and answers (result, standard output).
  template <class F>
  std::pair<platform::Result<void>, std::string> Capture(F run) {
    std::istringstream in;
    testing::internal::CaptureStdout();
    platform::Result<void> r = run(in);
    return {std::move(r), testing::internal::GetCapturedStdout()};
  }
  // The printed unsigned transaction's one message.
  static json Msg(const std::string& out) {
    auto at = out.find("{\"type\"");
    EXPECT_NE(at, std::string::npos) << out;
    auto tx = json::parse(out.substr(at == std::string::npos ? 0 : at), nullptr, false);
    EXPECT_TRUE(tx.is_object()) << out;
    return tx.is_object() ? tx["value"]["msg"][0] : json();
  }
  int64_t Rows(const std::string& hash) {
    auto r = (*index_.Bl())->Query(Sql("SELECT count(*) FROM copyright WHERE datahash = ?"), hash);
    return r ? std::get<int64_t>(r->rows[0][0]) : -1;
  }

  platform::testing::TempDir home_{"zuln-cright-cli"};
  const std::string me_ = chain::testutil::Addr(1).String();
  chain::db::IndexDbs index_;
};

TEST_F(CopyrightCliTest, GroupsAndArgumentCounts) {
  chain::node::AppModuleBasic basic;
  platform::amino::Codec& cdc = const_cast<platform::amino::Codec&>(Cdc());
  auto query = basic.GetQueryCmd(cdc);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->get_name(), "copyright");
  EXPECT_EQ(query->get_description(), "Querying commands for the copyright module");
  auto* sub = query->get_subcommand_ptr("copyright").get();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->get_description(), "copyright");
  EXPECT_THROW(Parse(basic.GetQueryCmd(cdc), {"copyright"}), CLI::ParseError);

  auto tx = basic.GetTxCmd(cdc);
  EXPECT_EQ(tx->get_description(), "copyright transaction subcommands");
  const std::pair<const char*, const char*> subs[] = {{"copyright-create", "create copyright "},
                                                      {"copyright-down", "create down "},
                                                      {"copyright-bonus", "copyright bonus "},
                                                      {"copyright-delete", "create delete "},
                                                      {"bind-account", "bind account"}};
  auto all = tx->get_subcommands({});
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i]->get_name(), subs[i].first);
    EXPECT_EQ(all[i]->get_description(), subs[i].second);
  }
  EXPECT_THROW(Parse(basic.GetTxCmd(cdc), {"copyright-down", "Qm1"}), CLI::ParseError);
  EXPECT_THROW(Parse(basic.GetTxCmd(cdc), {"bind-account", "a", "b", "c"}), CLI::ParseError);
  try {
    Parse(basic.GetTxCmd(cdc), {"copyright-dwn"});
    ADD_FAILURE() << "a misspelt sub-command must fail";
  } catch (const CLI::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("copyright-down"), std::string::npos) << e.what();
  }
}

TEST_F(CopyrightCliTest, TransactionsPrintTheUnsignedMessage) {
  const std::string other = chain::testutil::Addr(2).String(), third = chain::testutil::Addr(3).String();
  {
    auto [r, out] = Capture([&](std::istream& in) { return RunCopyrightDown(Cdc(), in, "Qm1", "5kqz"); });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(out.rfind("下载资源账号 " + me_ + "\n校验通过.....\n", 0), 0u) << out;
    auto m = Msg(out);
    EXPECT_EQ(m["type"], "copyright/MsgCopyrightDown");
    EXPECT_EQ(m["value"]["datahash_account"], me_) << m;
  }
  {
    auto [r, out] = Capture(
        [&](std::istream& in) { return RunCopyrightBonus(Cdc(), in, "Qm1", "5kqz", other, other + "-" + third); });
    ASSERT_TRUE(r) << r.error().Text();
    auto m = Msg(out)["value"];
    EXPECT_EQ(m["creator"], other) << m;
    EXPECT_EQ(m["dataAccounts"], json::array({other, third})) << m;
  }
  {
    auto [r, out] = Capture([&](std::istream& in) { return RunBindAccount(Cdc(), in, "pub", "intro"); });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(out.find("校验通过"), std::string::npos) << out;
    EXPECT_EQ(Msg(out)["value"]["creator"], me_);
  }
  // Failures come back as the command's error; a failed check prints no "校验通过".
  struct Case {
    const char* name;
    std::function<platform::Result<void>(std::istream&)> run;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"bind without id", [](std::istream& in) { return RunBindAccount(Cdc(), in, "", "x"); },
       "bind account id can not be empty"},
      {"bind without intro", [](std::istream& in) { return RunBindAccount(Cdc(), in, "x", ""); },
       "bind account intro can not be empty"},
      {"down with a bad price", [](std::istream& in) { return RunCopyrightDown(Cdc(), in, "Qm1", "kqz"); }, ""},
      {"bonus with a bad data account",
       [&](std::istream& in) { return RunCopyrightBonus(Cdc(), in, "Qm1", "5kqz", other, other + "-zuln1x"); }, ""},
      {"bonus with two coins",
       [&](std::istream& in) { return RunCopyrightBonus(Cdc(), in, "Qm1", "5kqz,1abc", other, other); }, ""},
      {"delete without datahash", [](std::istream& in) { return RunCopyrightDelete(Cdc(), in, "", "5kqz"); }, ""},
  };
  for (const auto& c : cases) {
    auto [r, out] = Capture(c.run);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(out.find("校验通过"), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().Text();
  }
}

TEST_F(CopyrightCliTest, CreateChecksTheIndexAndWritesThePendingRow) {
  const std::string files = R"({"is_dir":false,"size":"10","name":"f","content":null})";
  auto create = [&](const CreateArgs& a) {
    return Capture([&](std::istream& in) { return RunCopyrightCreate(Cdc(), in, index_, a); });
  };
  {
    auto [r, out] = create({"QmNew", "QmPre", "1", "3kqz", "title", files, "10", "1kqz"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(out.find("校验通过....."), std::string::npos) << out;
    auto m = Msg(out)["value"];
    EXPECT_EQ(m["charge_rate"], "0") << m;
    EXPECT_EQ(m["author"], "author") << m;
    auto row = (*index_.Bl())->Query(
        Sql("SELECT creator, prehash, resourceType, price, status, createTime FROM copyright WHERE datahash = ?"),
        "QmNew");
    ASSERT_TRUE(row && row->rows.size() == 1);
    EXPECT_EQ(std::get<std::string>(row->rows[0][0]), me_);
    EXPECT_EQ(std::get<std::string>(row->rows[0][1]), "QmPre");
    EXPECT_EQ(std::get<int64_t>(row->rows[0][2]), 1);
    EXPECT_EQ(std::get<std::string>(row->rows[0][3]), "3000000kqz");  // the message's price, in base units
    EXPECT_EQ(std::get<int64_t>(row->rows[0][4]), 0);
    EXPECT_FALSE(std::get<std::string>(row->rows[0][5]).empty());
  }
  // Known to the index: refused before anything is printed or written again.
  {
    auto [r, out] = create({"QmNew", "QmPre", "1", "3kqz", "title", files, "10", "1kqz"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "datahash has exist");
    EXPECT_EQ(out.find("{\"type\""), std::string::npos) << out;
    EXPECT_EQ(Rows("QmNew"), 1);
  }
  struct Case {
    const char* name;
    CreateArgs args;
    std::string error;  // prefix; empty: any
  };
  const Case cases[] = {
      {"bad amount", {"Qm2", "", "v", "x", "t", files, "10", "1kqz"}, ""},
      {"bad price", {"Qm2", "", "v", "3kqz", "t", files, "10", "1"}, ""},
      {"no files", {"Qm2", "", "v", "3kqz", "t", "", "10", "1kqz"}, "copyright files is empty"},
      {"no size", {"Qm2", "", "v", "3kqz", "t", files, "", "1kqz"}, "copyright files size is empty"},
      {"files not JSON", {"Qm2", "", "v", "3kqz", "t", "{", "10", "1kqz"}, ""},
      {"size not a number", {"Qm2", "", "v", "3kqz", "t", files, "1e3", "1kqz"}, "strconv.ParseInt"},
      // The pending row would hold a type its integer column cannot be read back as.
      {"resource type a word", {"Qm2", "", "video", "3kqz", "t", files, "10", "1kqz"},
       "resource type video is not decimal digits"},
      {"resource type negative", {"Qm2", "", "-1", "3kqz", "t", files, "10", "1kqz"}, "resource type -1 is not"},
  };
  for (const auto& c : cases) {
    auto [r, out] = create(c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().Text();
    EXPECT_EQ(Rows("Qm2"), 0) << c.name;
  }
  // An index that did not open: the count fails with the module's query error.
  auto [r, out] = Capture([&](std::istream& in) {
    return RunCopyrightCreate(Cdc(), in, chain::db::IndexDbs(), {"Qm3", "", "1", "3kqz", "t", files, "10", "1kqz"});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "query data error");
  EXPECT_NE(out.find("查询数量失败"), std::string::npos) << out;
}

}  // namespace
}  // namespace chain::node::client::cli
