// The governance client: option normalisation, the queries that rebuild deposits, votes and
// proposers from searched transactions (with a stand-in search), and the "/gov/" routes and the
// module basic served through a router without an engine.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "framework/x/bank/internal/types/types.h"
#include "framework/x/gov/client/proposal_handler.h"
#include "framework/x/gov/client/rest/rest.h"
#include "framework/x/gov/client/utils/utils.h"
#include "framework/x/gov/module.h"
#include "framework/x/testutil/init.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"

namespace framework::x::gov::client {
namespace {

using nlohmann::json;
namespace ft = framework::types;
namespace authutils = framework::x::auth::client::utils;

const platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    testutil::InitModules();
    types::InitCodec();
    types::RegisterErrors();
    auto c = framework::codec::New();
    ft::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    bank::types::RegisterCodec(*c);
    types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

framework::client::context::CLIContext Ctx() {
  framework::client::context::CLIContext ctx;
  return ctx.WithCodec(Cdc());
}

ft::AccAddress Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)); }

ft::MsgPtr Vote(uint64_t id, uint8_t voter, uint8_t option = types::VoteOption::OptionYes) {
  auto m = std::make_shared<types::MsgVote>();
  m->ProposalID = id;
  m->Voter = Acc(voter);
  m->Option = types::VoteOption{option};
  return m;
}
ft::MsgPtr Deposit(uint64_t id, uint8_t depositor, int64_t amount) {
  auto m = std::make_shared<types::MsgDeposit>();
  m->ProposalID = id;
  m->Depositor = Acc(depositor);
  m->Amount = ft::Coins{ft::NewInt64Coin("kqz", amount)};
  return m;
}
ft::MsgPtr Send(uint8_t from) {
  return std::make_shared<bank::types::MsgSend>(
      bank::types::NewMsgSend(Acc(from), Acc(99), ft::Coins{ft::NewInt64Coin("kqz", 1)}));
}

// A searched transaction carrying `msgs`, as the engine search hands it over.
ft::TxResponse Tx(std::vector<ft::MsgPtr> msgs) {
  auto tx = auth::types::NewStdTx(std::move(msgs), auth::types::NewStdFee(200000, {}), {}, "");
  ft::TxResponse r;
  r.Tx = *Cdc().MarshalJSON(tx);
  return r;
}

// A stand-in search over a fixed list of transactions, 30 to a page, that records its calls.
// Like the engine it reports the total and refuses a page past the last one.
struct FakeSearch {
  std::vector<ft::TxResponse> txs;
  std::vector<std::pair<std::vector<std::string>, int>> calls;  // conditions, page
  std::optional<platform::Error> fail;

  utils::TxSearch Fn() {
    return [this](const framework::client::context::CLIContext&, const std::vector<std::string>& events, int page,
                  int limit) -> platform::Result<authutils::SearchTxsResult> {
      calls.emplace_back(events, page);
      if (fail) return std::unexpected(*fail);
      EXPECT_EQ(limit, 30);
      const int pages = txs.empty() ? 1 : int((txs.size() - 1) / 30) + 1;
      if (page < 1 || page > pages) {
        return platform::Err(fmt::format("page should be within [0, {}] range, given {}", pages, page));
      }
      authutils::SearchTxsResult out;
      for (size_t i = size_t(page - 1) * 30; i < txs.size() && i < size_t(page) * 30; ++i) out.Txs.push_back(txs[i]);
      out.Count = int64_t(out.Txs.size());
      out.TotalCount = int64_t(txs.size());
      return out;
    };
  }
};

std::vector<uint8_t> VotersOf(const std::string& jsonText) {
  std::vector<uint8_t> out;
  for (const auto& v : json::parse(jsonText)) {
    auto addr = ft::AccAddressFromBech32(v["voter"].get<std::string>());
    EXPECT_TRUE(addr);
    out.push_back(addr ? addr->Bytes()[0] : 0);
  }
  return out;
}

TEST(GovNormalizeTest, OptionsKindsAndStatuses) {
  const std::pair<const char*, const char*> options[] = {
      {"Yes", "Yes"},         {"yes", "Yes"},           {"YES", ""},          {"Abstain", "Abstain"},
      {"abstain", "Abstain"}, {"No", "No"},             {"no", "No"},         {"NoWithVeto", "NoWithVeto"},
      {"no_with_veto", "NoWithVeto"}, {"no_with_veto ", ""}, {"maybe", ""}, {"", ""}};
  for (const auto& [in, want] : options) EXPECT_EQ(utils::NormalizeVoteOption(in), want) << in;
  EXPECT_EQ(utils::NormalizeProposalType("text"), "Text");
  EXPECT_EQ(utils::NormalizeProposalType("ParameterChange"), "");
  const std::pair<const char*, const char*> statuses[] = {
      {"deposit_period", "DepositPeriod"}, {"VotingPeriod", "VotingPeriod"}, {"passed", "Passed"},
      {"Rejected", "Rejected"},            {"failed", ""},                   {"Failed", ""}};
  for (const auto& [in, want] : statuses) EXPECT_EQ(utils::NormalizeProposalStatus(in), want) << in;
}

// 25 votes in 25 transactions: pages of the vote list cut from one short search page.
TEST(GovTxQueryTest, VotesArePagedOverTheCollectedList) {
  FakeSearch search;
  for (uint8_t i = 1; i <= 25; ++i) search.txs.push_back(Tx({Vote(7, i)}));
  struct Case {
    int64_t page, limit;
    std::vector<uint8_t> want;
  };
  auto range = [](uint8_t from, uint8_t to) {
    std::vector<uint8_t> v;
    for (uint8_t i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  const Case cases[] = {{2, 10, range(11, 20)}, {3, 10, range(21, 25)}, {4, 10, {}},
                        {1, 0, range(1, 25)},   {0, 10, {}},            {1, -1, {}}};
  for (const auto& c : cases) {
    search.calls.clear();
    auto got = utils::QueryVotesByTxQuery(Ctx(), {7, c.page, c.limit}, search.Fn());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(VotersOf(*got), c.want) << "page " << c.page << " limit " << c.limit;
    // A short first page ends the collecting whatever was asked.
    EXPECT_LE(search.calls.size(), 1u);
  }
  ASSERT_TRUE(utils::QueryVotesByTxQuery(Ctx(), {7, 1, 5}, search.Fn()));
  ASSERT_FALSE(search.calls.empty());
  EXPECT_EQ(search.calls.back().first,
            (std::vector<std::string>{"message.action='vote'", "proposal_vote.proposal_id='7'"}));
}

TEST(GovTxQueryTest, VotesCollectOverFullPagesUntilEnoughOrAShortPage) {
  FakeSearch search;
  // 65 transactions: other messages are skipped, a transaction may carry two votes.
  for (uint8_t i = 1; i <= 65; ++i) {
    search.txs.push_back(i == 2 ? Tx({Send(1), Vote(7, 2), Vote(7, 200)}) : Tx({Vote(7, i)}));
  }
  auto all = utils::QueryVotesByTxQuery(Ctx(), {7, 1, 0}, search.Fn());
  ASSERT_TRUE(all) << all.error().Text();
  auto voters = VotersOf(*all);
  ASSERT_EQ(voters.size(), 66u);
  EXPECT_EQ(voters[1], 2);
  EXPECT_EQ(voters[2], 200);
  ASSERT_EQ(search.calls.size(), 3u);  // 30, 30, then the short page of 5
  EXPECT_EQ(search.calls[2].second, 3);

  // Ten votes are found on the first page: the second is never asked for.
  search.calls.clear();
  auto first = utils::QueryVotesByTxQuery(Ctx(), {7, 1, 10}, search.Fn());
  ASSERT_TRUE(first);
  EXPECT_EQ(VotersOf(*first).size(), 10u);
  EXPECT_EQ(search.calls.size(), 1u);
}

// Vote transactions that fill whole search pages: the page after the last is never asked for,
// since the engine refuses it and the votes found would be lost to that failure.
TEST(GovTxQueryTest, VotesFillingWholePagesEndWithTheLastPage) {
  struct Case {
    int txs;
    int64_t page, limit;
    size_t wantVotes, wantCalls;
  };
  const Case cases[] = {{30, 1, 0, 30, 1}, {30, 1, 100, 30, 1}, {60, 1, 0, 60, 2},
                        {60, 3, 25, 10, 2}, {60, 4, 25, 0, 2},  {0, 1, 10, 0, 1}};
  for (const auto& c : cases) {
    FakeSearch search;
    for (int i = 1; i <= c.txs; ++i) search.txs.push_back(Tx({Vote(7, uint8_t(i))}));
    auto got = utils::QueryVotesByTxQuery(Ctx(), {7, c.page, c.limit}, search.Fn());
    ASSERT_TRUE(got) << c.txs << " transactions, page " << c.page << ": " << got.error().Text();
    EXPECT_EQ(VotersOf(*got).size(), c.wantVotes) << c.txs << " transactions, page " << c.page;
    EXPECT_EQ(search.calls.size(), c.wantCalls) << c.txs << " transactions, page " << c.page;
  }
}

TEST(GovTxQueryTest, DepositsComeFromTheFirstPageOnly) {
  FakeSearch search;
  search.txs.push_back(Tx({Deposit(3, 1, 10), Deposit(3, 2, 20)}));
  for (uint8_t i = 3; i <= 31; ++i) search.txs.push_back(Tx({Deposit(3, i, i)}));
  auto got = utils::QueryDepositsByTxQuery(Ctx(), {3}, search.Fn());
  ASSERT_TRUE(got) << got.error().Text();
  auto list = json::parse(*got);
  ASSERT_EQ(list.size(), 31u);  // 30 transactions, the first with two deposits
  EXPECT_EQ(list[0]["proposal_id"], "3");
  EXPECT_EQ(list[1]["amount"][0]["amount"], "20");
  EXPECT_EQ(search.calls.size(), 1u);
  EXPECT_EQ(search.calls[0].first,
            (std::vector<std::string>{"message.action='deposit'", "proposal_deposit.proposal_id='3'"}));

  FakeSearch none;
  auto empty = utils::QueryDepositsByTxQuery(Ctx(), {3}, none.Fn());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(json::parse(*empty).empty());
}

TEST(GovTxQueryTest, SingleRecordsAndTheirMissingErrors) {
  FakeSearch search;
  search.txs.push_back(Tx({Send(1), Deposit(4, 5, 7), Deposit(4, 5, 8)}));
  search.txs.push_back(Tx({Vote(4, 5, types::VoteOption::OptionNo), Vote(4, 5)}));
  auto submit = std::make_shared<types::MsgSubmitProposal>(
      types::NewMsgSubmitProposal(types::NewTextProposal("t", "d"), {}, Acc(9)));
  search.txs.push_back(Tx({submit}));

  auto dep = utils::QueryDepositByTxQuery(Ctx(), {4, Acc(5)}, search.Fn());
  ASSERT_TRUE(dep) << dep.error().Text();
  EXPECT_EQ(json::parse(*dep)["amount"][0]["amount"], "7");
  EXPECT_EQ(search.calls.back().first.back(), "message.sender='" + Acc(5).String() + "'");
  auto vote = utils::QueryVoteByTxQuery(Ctx(), {4, Acc(5)}, search.Fn());
  ASSERT_TRUE(vote);
  EXPECT_EQ(json::parse(*vote)["option"], "No");
  auto proposer = utils::QueryProposerByTxQuery(Ctx(), 4, search.Fn());
  ASSERT_TRUE(proposer);
  EXPECT_EQ(proposer->Proposer_, Acc(9).String());
  EXPECT_EQ(proposer->String(), "Proposal with ID 4 was proposed by " + Acc(9).String());
  EXPECT_EQ(*Cdc().MarshalJSON(*proposer), R"({"proposal_id":"4","proposer":")" + Acc(9).String() + R"("})");
  EXPECT_EQ(search.calls.back().first,
            (std::vector<std::string>{"message.action='submit_proposal'", "submit_proposal.proposal_id='4'"}));

  FakeSearch none;
  EXPECT_EQ(utils::QueryDepositByTxQuery(Ctx(), {4, Acc(5)}, none.Fn()).error().Text(),
            "address '" + Acc(5).String() + "' did not deposit to proposalID 4");
  EXPECT_EQ(utils::QueryVoteByTxQuery(Ctx(), {4, Acc(5)}, none.Fn()).error().Text(),
            "address '" + Acc(5).String() + "' did not vote on proposalID 4");
  EXPECT_EQ(utils::QueryProposerByTxQuery(Ctx(), 4, none.Fn()).error().Text(),
            "failed to find the proposer for proposalID 4");

  FakeSearch broken;
  broken.fail = platform::Error("search failed badly");
  EXPECT_EQ(utils::QueryVotesByTxQuery(Ctx(), {4, 1, 10}, broken.Fn()).error().Text(), "search failed badly");
  EXPECT_EQ(utils::QueryProposerByTxQuery(Ctx(), 4, broken.Fn()).error().Text(), "search failed badly");
}

// ---- Routes

class GovRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ph = NewProposalHandler(nullptr, [this](const framework::client::context::CLIContext&) {
      ++built_;
      return rest::ProposalRESTHandler{"param_change", [](platform::http::Request&, platform::http::ResponseWriter& w) {
                                         w.WriteHeader(299);
                                       }};
    });
    module_ = std::make_unique<AppModuleBasic>(NewAppModuleBasic({ph}));
    module_->RegisterRESTRoutes(Ctx(), router_);
  }

  std::pair<int, std::string> Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    platform::http::Request r;
    r.method = method;
    EXPECT_TRUE(r.SetTarget(target)) << target;
    r.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
    platform::http::ResponseRecorder w;
    router_.ServeHTTP(r, w);
    std::string error = w.Body();
    auto j = json::parse(w.Body(), nullptr, false);
    if (j.is_object() && j.contains("error")) error = j["error"].get<std::string>();
    return {w.Code(), error};
  }

  static json Base(const std::string& from) {
    return json{{"from", from}, {"chain_id", "copyright"}, {"account_number", "1"}, {"sequence", "2"}};
  }

  int built_ = 0;
  std::unique_ptr<AppModuleBasic> module_;
  platform::http::Router router_;
};

TEST_F(GovRoutesTest, ChecksBeforeTheChainAnswerTheirStatus) {
  const std::string me = Acc(1).String();
  const std::string deposit =
      json{{"base_req", Base(me)}, {"depositor", me}, {"amount", {{{"denom", "kqz"}, {"amount", "5"}}}}}.dump();
  auto vote = [&](const std::string& option) {
    return json{{"base_req", Base(me)}, {"voter", me}, {"option", option}}.dump();
  };
  auto proposal = [&](const std::string& kind) {
    return json{{"base_req", Base(me)}, {"title", "t"},  {"description", "d"},
                {"proposal_type", kind}, {"proposer", me}, {"initial_deposit", json::array()}}
        .dump();
  };
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;  // prefix; empty: not checked
  };
  const Case cases[] = {
      {"id not a number", "GET", "/gov/proposals/abc", "", 400, "'abc' is not a valid uint64"},
      {"tally id not a number", "GET", "/gov/proposals/-1/tally", "", 400, "'-1' is not a valid uint64"},
      {"deposit of a bad address", "GET", "/gov/proposals/1/deposits/zuln1bad", "", 400, "decoding bech32 failed"},
      {"vote of another prefix", "GET", "/gov/proposals/1/votes/" + ft::ValAddress(platform::Bytes(20, 1)).String(), "", 400,
       ""},
      {"votes with page 0", "GET", "/gov/proposals/1/votes?page=0", "", 400, "page must greater than 0"},
      {"proposals with a bad voter", "GET", "/gov/proposals?voter=nope", "", 400, ""},
      {"bad height", "GET", "/gov/proposals/1?height=-2", "", 400, "height must be equal or greater than zero"},
      {"parameters without engine", "GET", "/gov/parameters/tallying", "", 404, "no RPC client defined"},
      {"proposal without engine", "GET", "/gov/proposals/1", "", 500, "no RPC client defined"},
      {"proposals without engine, any status", "GET", "/gov/proposals?status=failed", "", 500, "no RPC client defined"},
      {"deposits without engine", "GET", "/gov/proposals/1/deposits", "", 500, "no RPC client defined"},
      {"proposer without engine", "GET", "/gov/proposals/1/proposer", "", 500, "no RPC client defined"},
      {"vote option maybe", "POST", "/gov/proposals/1/votes", vote("maybe"), 400, "'' is not a valid vote option"},
      {"vote option YES", "POST", "/gov/proposals/1/votes", vote("YES"), 400, "'' is not a valid vote option"},
      {"vote not JSON", "POST", "/gov/proposals/1/votes", "x", 400, "failed to decode JSON payload: "},
      {"vote on a bad id", "POST", "/gov/proposals/x/votes", vote("yes"), 400, "'x' is not a valid uint64"},
      {"parameter change proposal", "POST", "/gov/proposals", proposal("ParameterChange"), 400, "missing content"},
      {"deposit by nobody", "POST", "/gov/proposals/1/deposits",
       json{{"base_req", Base(me)}, {"amount", {{{"denom", "kqz"}, {"amount", "5"}}}}}.dump(), 400, ""},
      {"base request without from", "POST", "/gov/proposals/1/deposits",
       json{{"base_req", {{"chain_id", "copyright"}}}, {"depositor", me}}.dump(), 401, "invalid from address"},
      {"plugged-in kind", "POST", "/gov/proposals/param_change", "", 299, ""},
      {"plugged-in kind by GET", "GET", "/gov/proposals/param_change", "", 400, "'param_change' is not a valid uint64"},
  };
  for (const auto& c : cases) {
    auto [status, error] = Serve(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.name << ": " << error;
    if (!c.error.empty()) { EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error; }
  }
  EXPECT_EQ(built_, 1);  // each proposal route is built once, at registration
}

TEST_F(GovRoutesTest, TransactionRoutesAnswerTheUnsignedTransaction) {
  const std::string me = Acc(1).String();
  struct Case {
    std::string target, body, type;
  };
  const Case cases[] = {
      {"/gov/proposals",
       json{{"base_req", Base(me)}, {"title", "t"},  {"description", "d"},
            {"proposal_type", "text"}, {"proposer", me}, {"initial_deposit", json::array()}}
           .dump(),
       "framework/MsgSubmitProposal"},
      {"/gov/proposals/12/deposits",
       json{{"base_req", Base(me)}, {"depositor", me}, {"amount", {{{"denom", "kqz"}, {"amount", "5"}}}}}.dump(),
       "framework/MsgDeposit"},
      {"/gov/proposals/12/votes", json{{"base_req", Base(me)}, {"voter", me}, {"option", "no_with_veto"}}.dump(),
       "framework/MsgVote"},
  };
  for (const auto& c : cases) {
    platform::http::Request r;
    r.method = "POST";
    ASSERT_TRUE(r.SetTarget(c.target));
    r.SetBody(std::make_unique<platform::http::StringBodyReader>(c.body));
    platform::http::ResponseRecorder w;
    router_.ServeHTTP(r, w);
    ASSERT_EQ(w.Code(), 200) << c.target << ": " << w.Body();
    auto tx = json::parse(w.Body());
    const auto& msg = tx["value"]["msg"][0];
    EXPECT_EQ(msg["type"], c.type) << w.Body();
    EXPECT_TRUE(tx["value"]["signatures"].is_null()) << w.Body();
    if (c.type == "framework/MsgVote") {
      EXPECT_EQ(msg["value"]["option"], "NoWithVeto");
      EXPECT_EQ(msg["value"]["proposal_id"], "12");
    }
  }
}

TEST(GovModuleTest, BasicFormNameAndGenesis) {
  (void)Cdc();
  AppModuleBasic basic;
  EXPECT_EQ(basic.Name(), "gov");
  auto def = basic.DefaultGenesis();
  EXPECT_TRUE(basic.ValidateGenesis(def)) << def;
  auto bad = basic.ValidateGenesis("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal gov genesis state: ", 0), 0u) << bad.error().Text();
  EXPECT_NE(bad.error().Cause(), nullptr);
  // A genesis whose checks fail (a tally threshold above one) decodes but does not validate.
  auto gs = json::parse(def);
  gs["tally_params"]["threshold"] = "1.500000000000000000";
  EXPECT_FALSE(basic.ValidateGenesis(gs.dump()));
}

}  // namespace
}  // namespace framework::x::gov::client
