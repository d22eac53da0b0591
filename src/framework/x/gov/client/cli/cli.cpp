#include "framework/x/gov/client/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "framework/client/input/input.h"
#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/cli_common.h"
#include "framework/x/gov/client/utils/utils.h"
#include "platform/gotext/strconv.h"
#include "platform/json/record.h"

namespace framework::x::gov::client::cli {

namespace flags = framework::client::flags;
namespace ft = framework::types;
namespace gu = framework::x::gov::client::utils;
namespace xc = framework::x::cli;
using framework::client::context::CLIContext;
using platform::Err;
using platform::Result;

namespace {

// Positional words these commands take and ignore.
constexpr size_t kAnyArgs = 1 << 20;

// The proposal record as a file gives it: no keys of its own, so the field names are the keys.
struct ProposalFile {
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("cli.proposal", j::Field("Title", &ProposalFile::title), j::Field("Description", &ProposalFile::description),
                     j::Field("Type", &ProposalFile::type), j::Field("Deposit", &ProposalFile::deposit));
  }
  std::string title, description, type, deposit;
};

std::string Setting(const char* name) { return flags::Settings().GetString(name); }

// The three failures of a proposal id, each command with its own text.
Result<uint64_t> ParseIDUint(const std::string& arg) {
  auto id = platform::gotext::ParseUint(arg, 10, 64);
  if (!id) return Err(fmt::format("proposal-id {} not a valid uint, please input a valid proposal-id", arg));
  return *id;
}
Result<uint64_t> ParseIDInt(const std::string& arg) {
  auto id = platform::gotext::ParseUint(arg, 10, 64);
  if (!id) return Err(fmt::format("proposal-id {} not a valid int, please input a valid proposal-id", arg));
  return *id;
}

template <class T>
Result<platform::Bytes> Encode(const platform::amino::Codec& cdc, const T& v) {
  auto bz = cdc.MarshalJSON(v);
  if (!bz) return std::unexpected(bz.error());
  return platform::ToBytes(*bz);
}

template <class T>
Result<T> Decode(const platform::amino::Codec& cdc, std::string_view text) {
  T out;
  if (auto r = cdc.UnmarshalJSON(text, out); !r) return std::unexpected(r.error());
  return out;
}

std::string Path(const std::string& route, std::string_view what) { return fmt::format("custom/{}/{}", route, what); }

// The proposal of `id`, decoded; a failed look-up reads "<fetchPrefix> <id>: <error>".
Result<types::Proposal> FetchProposal(const CLIContext& ctx, const platform::amino::Codec& cdc, uint64_t id,
                                      const std::string& queryRoute, std::string_view fetchPrefix) {
  auto res = gu::QueryProposalByID(id, ctx, queryRoute);
  if (!res) return Err(fmt::format("{} {}: {}", fetchPrefix, id, res.error().Text()));
  return Decode<types::Proposal>(cdc, xc::Text(*res));
}

bool StoreStillHolds(const types::Proposal& p) {
  return p.Status.value == types::ProposalStatus::StatusDepositPeriod ||
         p.Status.value == types::ProposalStatus::StatusVotingPeriod;
}

std::string FindIDHint() { return fmt::format("You can find the proposal-id by running \"{} query gov proposals\".", xc::App()); }

template <class M>
Result<void> SendOne(const platform::amino::Codec& cdc, Result<M> (*build)(const ft::AccAddress&, const std::vector<std::string>&),
                     const std::vector<std::string>& args) {
  auto tx = xc::StartTx(cdc, std::cin);
  if (!tx) return std::unexpected(tx.error());
  auto msg = build(tx->ctx.GetFromAddress(), args);
  if (!msg) return std::unexpected(msg.error());
  return auth::client::utils::GenerateOrBroadcastMsgs(tx->ctx, tx->builder, {std::make_shared<M>(std::move(*msg))});
}

}  // namespace

// ---- Groups

Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(types::ModuleName, "Querying commands for the governance module");
  for (auto& c : flags::GetCommands({
           GetCmdQueryProposal(queryRoute, cdc),
           GetCmdQueryProposals(queryRoute, cdc),
           GetCmdQueryVote(queryRoute, cdc),
           GetCmdQueryVotes(queryRoute, cdc),
           GetCmdQueryParam(queryRoute, cdc),
           GetCmdQueryParams(queryRoute, cdc),
           GetCmdQueryProposer(queryRoute, cdc),
           GetCmdQueryDeposit(queryRoute, cdc),
           GetCmdQueryDeposits(queryRoute, cdc),
           GetCmdQueryTally(queryRoute, cdc),
       })) {
    cmd->add_subcommand(c);
  }
  return cmd;
}

Command GetTxCmd(const std::string&, const platform::amino::Codec& cdc, std::vector<Command> pcmds) {
  auto cmd = flags::NewGroupCommand(types::ModuleName, "Governance transactions subcommands");
  auto submit = GetCmdSubmitProposal(cdc);
  for (auto& p : flags::PostCommands(std::move(pcmds))) submit->add_subcommand(p);
  for (auto& c : flags::PostCommands({GetCmdDeposit(cdc), GetCmdVote(cdc), submit})) cmd->add_subcommand(c);
  return cmd;
}

// ---- Queries

Command GetCmdQueryProposal(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd(
      "proposal [proposal-id]", "Query details of a single proposal", 1, 1,
      xc::LongHelp("Query details for a proposal. " + FindIDHint(), "query gov", {"proposal 1"}),
      [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
        auto ctx = xc::QueryContext(*codec);
        auto id = ParseIDUint(args[0]);
        if (!id) return std::unexpected(id.error());
        auto res = gu::QueryProposalByID(*id, ctx, queryRoute);
        if (!res) return std::unexpected(res.error());
        auto p = Decode<types::Proposal>(*codec, xc::Text(*res));
        if (!p) return std::unexpected(p.error());
        return ctx.PrintOutput(*p);
      });
}

Command GetCmdQueryProposals(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  auto cmd = xc::NewCmd(
      "proposals", "Query proposals with optional filters", 0, kAnyArgs,
      xc::LongHelp("Query for a all paginated proposals that match optional filters:", "query gov",
                   {fmt::format("proposals --depositor {}", xc::SampleAcc),
                    fmt::format("proposals --voter {}", xc::SampleAcc),
                    "proposals --status (DepositPeriod|VotingPeriod|Passed|Rejected)", "proposals --page=2 --limit=100"}),
      [codec, queryRoute](const std::vector<std::string>&) -> Result<void> {
        const std::string bechDepositorAddr = Setting(flagDepositor);
        const std::string bechVoterAddr = Setting(flagVoter);
        const std::string strProposalStatus = Setting(flagStatus);
        const int64_t page = flags::Settings().GetInt64(flagPage);
        const int64_t limit = flags::Settings().GetInt64(flagNumLimit);

        types::QueryProposalsParams params;
        params.Page = page;
        params.Limit = limit;
        if (!bechDepositorAddr.empty()) {
          auto a = ft::AccAddressFromBech32(bechDepositorAddr);
          if (!a) return std::unexpected(a.error());
          params.Depositor = *a;
        }
        if (!bechVoterAddr.empty()) {
          auto a = ft::AccAddressFromBech32(bechVoterAddr);
          if (!a) return std::unexpected(a.error());
          params.Voter = *a;
        }
        if (!strProposalStatus.empty()) {
          auto st = types::ProposalStatusFromString(gu::NormalizeProposalStatus(strProposalStatus));
          if (!st) return std::unexpected(st.error());
          params.ProposalStatus = *st;
        }
        auto bz = Encode(*codec, params);
        if (!bz) return std::unexpected(bz.error());
        auto ctx = xc::QueryContext(*codec);
        auto res = ctx.QueryWithData(Path(queryRoute, "proposals"), *bz);
        if (!res) return std::unexpected(res.error());
        auto matching = Decode<std::vector<types::Proposal>>(*codec, xc::Text(res->value));
        if (!matching) return std::unexpected(matching.error());
        if (matching->empty()) return Err("no matching proposals found");
        return ctx.PrintOutput(*matching);
      });
  flags::Int64Flag(cmd->add_option(std::string("--") + flagPage, "pagination page of proposals to to query for")->default_val("1"));
  flags::Int64Flag(
      cmd->add_option(std::string("--") + flagNumLimit, "pagination limit of proposals to query for")->default_val("100"));
  cmd->add_option(std::string("--") + flagDepositor, "(optional) filter by proposals deposited on by depositor")
      ->default_str("");
  cmd->add_option(std::string("--") + flagVoter, "(optional) filter by proposals voted on by voted")->default_str("");
  cmd->add_option(std::string("--") + flagStatus,
                  "(optional) filter proposals by proposal status, status: deposit_period/voting_period/passed/rejected")
      ->default_str("");
  flags::BindFlagsOnRun(cmd, {flagPage, flagNumLimit, flagDepositor, flagVoter, flagStatus});
  return cmd;
}

Command GetCmdQueryVote(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd(
      "vote [proposal-id] [voter-addr]", "Query details of a single vote", 2, 2,
      xc::LongHelp("Query details for a single vote on a proposal given its identifier.", "query gov",
                   {fmt::format("vote 1 {}", xc::SampleAcc)}),
      [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
        auto ctx = xc::QueryContext(*codec);
        auto id = ParseIDInt(args[0]);
        if (!id) return std::unexpected(id.error());
        if (auto p = gu::QueryProposalByID(*id, ctx, queryRoute); !p) {
          return Err(fmt::format("failed to fetch proposal-id {}: {}", *id, p.error().Text()));
        }
        auto voter = ft::AccAddressFromBech32(args[1]);
        if (!voter) return std::unexpected(voter.error());
        const types::QueryVoteParams params{*id, *voter};
        auto bz = Encode(*codec, params);
        if (!bz) return std::unexpected(bz.error());
        auto res = ctx.QueryWithData(Path(queryRoute, "vote"), *bz);
        if (!res) return std::unexpected(res.error());
        // An answer that does not decode counts as no vote: the transactions are searched instead.
        types::Vote vote;
        (void)codec->UnmarshalJSON(xc::Text(res->value), vote);
        if (vote.Empty()) {
          auto found = gu::QueryVoteByTxQuery(ctx, params);
          if (!found) return std::unexpected(found.error());
          auto v = Decode<types::Vote>(*codec, *found);
          if (!v) return std::unexpected(v.error());
          vote = std::move(*v);
        }
        return ctx.PrintOutput(vote);
      });
}

Command GetCmdQueryVotes(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  auto cmd = xc::NewCmd(
      "votes [proposal-id]", "Query votes on a proposal", 1, 1,
      xc::LongHelp("Query vote details for a single proposal by its identifier.", "query gov",
                   {"votes 1", "votes 1 --page=2 --limit=100"}),
      [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
        auto ctx = xc::QueryContext(*codec);
        auto id = ParseIDInt(args[0]);
        if (!id) return std::unexpected(id.error());
        const types::QueryProposalVotesParams params{*id, flags::Settings().GetInt64(flagPage),
                                                     flags::Settings().GetInt64(flagNumLimit)};
        auto bz = Encode(*codec, params);
        if (!bz) return std::unexpected(bz.error());
        auto p = FetchProposal(ctx, *codec, *id, queryRoute, "failed to fetch proposal-id");
        if (!p) return std::unexpected(p.error());
        std::string answer;
        if (StoreStillHolds(*p)) {
          auto res = ctx.QueryWithData(Path(queryRoute, "votes"), *bz);
          if (!res) return std::unexpected(res.error());
          answer.assign(xc::Text(res->value));
        } else {
          // A finished proposal's votes are gone from the store; its transactions still hold them.
          auto found = gu::QueryVotesByTxQuery(ctx, params);
          if (!found) return std::unexpected(found.error());
          answer = std::move(*found);
        }
        auto votes = Decode<std::vector<types::Vote>>(*codec, answer);
        if (!votes) return std::unexpected(votes.error());
        return ctx.PrintOutput(*votes);
      });
  flags::Int64Flag(cmd->add_option(std::string("--") + flagPage, "pagination page of votes to to query for")->default_val("1"));
  flags::Int64Flag(
      cmd->add_option(std::string("--") + flagNumLimit, "pagination limit of votes to query for")->default_val("100"));
  flags::BindFlagsOnRun(cmd, {flagPage, flagNumLimit});
  return cmd;
}

Command GetCmdQueryParams(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd(
      "params", "Query the parameters of the governance process", 0, 0,
      xc::LongHelp("Query the all the parameters for the governance process.", "query gov", {"params"}),
      [codec, queryRoute](const std::vector<std::string>&) -> Result<void> {
        auto ctx = xc::QueryContext(*codec);
        auto tp = ctx.QueryWithData(Path(queryRoute, "params/tallying"), {});
        if (!tp) return std::unexpected(tp.error());
        auto dp = ctx.QueryWithData(Path(queryRoute, "params/deposit"), {});
        if (!dp) return std::unexpected(dp.error());
        auto vp = ctx.QueryWithData(Path(queryRoute, "params/voting"), {});
        if (!vp) return std::unexpected(vp.error());
        auto tallyParams = Decode<types::TallyParams>(*codec, xc::Text(tp->value));
        if (!tallyParams) return std::unexpected(tallyParams.error());
        auto depositParams = Decode<types::DepositParams>(*codec, xc::Text(dp->value));
        if (!depositParams) return std::unexpected(depositParams.error());
        auto votingParams = Decode<types::VotingParams>(*codec, xc::Text(vp->value));
        if (!votingParams) return std::unexpected(votingParams.error());
        return ctx.PrintOutput(types::Params{*votingParams, *tallyParams, *depositParams});
      });
}

Command GetCmdQueryParam(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd(
      "param [param-type]", "Query the parameters (voting|tallying|deposit) of the governance process", 1, 1,
      xc::LongHelp("Query the all the parameters for the governance process.", "query gov",
                   {"param voting", "param tallying", "param deposit"}),
      [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
        auto ctx = xc::QueryContext(*codec);
        // The node is asked first: it refuses a kind it does not know with its own error.
        auto res = ctx.QueryWithData(Path(queryRoute, "params/" + args[0]), {});
        if (!res) return std::unexpected(res.error());
        const auto text = xc::Text(res->value);
        if (args[0] == "voting") {
          auto v = Decode<types::VotingParams>(*codec, text);
          if (!v) return std::unexpected(v.error());
          return ctx.PrintOutput(*v);
        }
        if (args[0] == "tallying") {
          auto v = Decode<types::TallyParams>(*codec, text);
          if (!v) return std::unexpected(v.error());
          return ctx.PrintOutput(*v);
        }
        if (args[0] == "deposit") {
          auto v = Decode<types::DepositParams>(*codec, text);
          if (!v) return std::unexpected(v.error());
          return ctx.PrintOutput(*v);
        }
        return Err(fmt::format("argument must be one of (voting|tallying|deposit), was {}", args[0]));
      });
}

Command GetCmdQueryProposer(const std::string&, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd("proposer [proposal-id]", "Query the proposer of a governance proposal", 1, 1,
                      xc::LongHelp("Query which address proposed a proposal with a given ID.", "query gov",
                                   {"proposer 1"}),
                      [codec](const std::vector<std::string>& args) -> Result<void> {
                        auto ctx = xc::QueryContext(*codec);
                        auto id = platform::gotext::ParseUint(args[0], 10, 64);
                        if (!id) return Err(fmt::format("proposal-id {} is not a valid uint", args[0]));
                        auto prop = gu::QueryProposerByTxQuery(ctx, *id);
                        if (!prop) return std::unexpected(prop.error());
                        return ctx.PrintOutput(*prop);
                      });
}

Command GetCmdQueryDeposit(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd(
      "deposit [proposal-id] [depositer-addr]", "Query details of a deposit", 2, 2,
      xc::LongHelp("Query details for a single proposal deposit on a proposal by its identifier.", "query gov",
                   {fmt::format("deposit 1 {}", xc::SampleAcc)}),
      [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
        auto ctx = xc::QueryContext(*codec);
        auto id = ParseIDUint(args[0]);
        if (!id) return std::unexpected(id.error());
        if (auto p = gu::QueryProposalByID(*id, ctx, queryRoute); !p) {
          return Err(fmt::format("failed to fetch proposal-id {}: {}", *id, p.error().Text()));
        }
        auto depositor = ft::AccAddressFromBech32(args[1]);
        if (!depositor) return std::unexpected(depositor.error());
        const types::QueryDepositParams params{*id, *depositor};
        auto bz = Encode(*codec, params);
        if (!bz) return std::unexpected(bz.error());
        auto res = ctx.QueryWithData(Path(queryRoute, "deposit"), *bz);
        if (!res) return std::unexpected(res.error());
        auto deposit = Decode<types::Deposit>(*codec, xc::Text(res->value));
        if (!deposit) return std::unexpected(deposit.error());
        if (deposit->Empty()) {
          auto found = gu::QueryDepositByTxQuery(ctx, params);
          if (!found) return std::unexpected(found.error());
          deposit = Decode<types::Deposit>(*codec, *found);
          if (!deposit) return std::unexpected(deposit.error());
        }
        return ctx.PrintOutput(*deposit);
      });
}

Command GetCmdQueryDeposits(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd(
      "deposits [proposal-id]", "Query deposits on a proposal", 1, 1,
      xc::LongHelp("Query details for all deposits on a proposal.\n" + FindIDHint(), "query gov", {"deposits 1"}),
      [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
        auto ctx = xc::QueryContext(*codec);
        auto id = ParseIDUint(args[0]);
        if (!id) return std::unexpected(id.error());
        const types::QueryProposalParams params{*id};
        auto bz = Encode(*codec, params);
        if (!bz) return std::unexpected(bz.error());
        auto p = FetchProposal(ctx, *codec, *id, queryRoute, "failed to fetch proposal with id");
        if (!p) return std::unexpected(p.error());
        std::string answer;
        if (StoreStillHolds(*p)) {
          auto res = ctx.QueryWithData(Path(queryRoute, "deposits"), *bz);
          if (!res) return std::unexpected(res.error());
          answer.assign(xc::Text(res->value));
        } else {
          auto found = gu::QueryDepositsByTxQuery(ctx, params);
          if (!found) return std::unexpected(found.error());
          answer = std::move(*found);
        }
        auto deposits = Decode<std::vector<types::Deposit>>(*codec, answer);
        if (!deposits) return std::unexpected(deposits.error());
        return ctx.PrintOutput(*deposits);
      });
}

Command GetCmdQueryTally(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd(
      "tally [proposal-id]", "Get the tally of a proposal vote", 1, 1,
      xc::LongHelp("Query tally of votes on a proposal. " + FindIDHint(), "query gov", {"tally 1"}),
      [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
        auto ctx = xc::QueryContext(*codec);
        auto id = ParseIDInt(args[0]);
        if (!id) return std::unexpected(id.error());
        if (auto p = gu::QueryProposalByID(*id, ctx, queryRoute); !p) {
          return Err(fmt::format("failed to fetch proposal-id {}: {}", *id, p.error().Text()));
        }
        auto bz = Encode(*codec, types::QueryProposalParams{*id});
        if (!bz) return std::unexpected(bz.error());
        auto res = ctx.QueryWithData(Path(queryRoute, "tally"), *bz);
        if (!res) return std::unexpected(res.error());
        auto tally = Decode<types::TallyResult>(*codec, xc::Text(res->value));
        if (!tally) return std::unexpected(tally.error());
        return ctx.PrintOutput(*tally);
      });
}

// ---- Transactions

Result<proposal> parseSubmitProposalFlags() {
  const std::string proposalFile = Setting(FlagProposal);
  if (proposalFile.empty()) {
    return proposal{Setting(FlagTitle), Setting(FlagDescription), gu::NormalizeProposalType(Setting(flagProposalType)),
                    Setting(FlagDeposit)};
  }
  for (const char* flag : ProposalFlags) {
    if (!Setting(flag).empty()) return Err(fmt::format("--{} flag provided alongside --proposal, which is a noop", flag));
  }
  auto contents = framework::client::input::ReadFile(proposalFile);
  if (!contents) return std::unexpected(contents.error());
  ProposalFile file;
  if (auto r = platform::json::Unmarshal(*contents, file); !r) return std::unexpected(r.error());
  return proposal{file.title, file.description, file.type, file.deposit};
}

types::ContentPtr ContentFromProposalType(const std::string& title, const std::string& desc, std::string_view ptype) {
  if (ptype == types::ProposalTypeText) return types::NewTextProposal(title, desc);
  return nullptr;
}

Result<types::MsgSubmitProposal> BuildSubmitProposalMsg(const ft::AccAddress& from) {
  auto p = parseSubmitProposalFlags();
  if (!p) return std::unexpected(p.error());
  auto amount = ft::ParseCoins(p->Deposit);
  if (!amount) return std::unexpected(amount.error());
  auto msg = types::NewMsgSubmitProposal(ContentFromProposalType(p->Title, p->Description, p->Type), *amount, from);
  if (auto r = msg.ValidateBasic(); !r) return std::unexpected(r.error());
  return msg;
}

Result<types::MsgDeposit> BuildDepositMsg(const ft::AccAddress& from, const std::vector<std::string>& args) {
  auto id = ParseIDUint(args.at(0));
  if (!id) return std::unexpected(id.error());
  auto amount = ft::ParseCoins(args.at(1));
  if (!amount) return std::unexpected(amount.error());
  types::MsgDeposit msg;
  msg.ProposalID = *id;
  msg.Depositor = from;
  msg.Amount = *amount;
  if (auto r = msg.ValidateBasic(); !r) return std::unexpected(r.error());
  return msg;
}

Result<types::MsgVote> BuildVoteMsg(const ft::AccAddress& from, const std::vector<std::string>& args) {
  auto id = ParseIDInt(args.at(0));
  if (!id) return std::unexpected(id.error());
  auto option = types::VoteOptionFromString(gu::NormalizeVoteOption(args.at(1)));
  if (!option) return std::unexpected(option.error());
  types::MsgVote msg;
  msg.ProposalID = *id;
  msg.Voter = from;
  msg.Option = *option;
  if (auto r = msg.ValidateBasic(); !r) return std::unexpected(r.error());
  return msg;
}

Command GetCmdSubmitProposal(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  const std::string app = xc::App();
  auto cmd = std::make_shared<CLI::App>("Submit a proposal along with an initial deposit", "submit-proposal");
  cmd->footer(fmt::format(
      "Submit a proposal along with an initial deposit.\n"
      "Proposal title, description, type and deposit can be given directly or through a proposal JSON file.\n\n"
      "Example:\n"
      "$ {0} tx gov submit-proposal --proposal=\"path/to/proposal.json\" --from mykey\n\n"
      "Where proposal.json contains:\n\n"
      "{{\n"
      "  \"title\": \"Test Proposal\",\n"
      "  \"description\": \"My awesome proposal\",\n"
      "  \"type\": \"Text\",\n"
      "  \"deposit\": \"10test\"\n"
      "}}\n\n"
      "Which is equivalent to:\n\n"
      "$ {0} tx gov submit-proposal --title=\"Test Proposal\" --description=\"My awesome proposal\" --type=\"Text\" "
      "--deposit=\"10test\" --from mykey",
      app));
  auto ignored = std::make_shared<std::vector<std::string>>();
  cmd->add_option("args", *ignored)->expected(0, static_cast<int>(kAnyArgs));
  cmd->add_option(std::string("--") + FlagTitle, "title of proposal")->default_str("");
  cmd->add_option(std::string("--") + FlagDescription, "description of proposal")->default_str("");
  cmd->add_option(std::string("--") + flagProposalType,
                  "proposalType of proposal, types: text/parameter_change/software_upgrade")
      ->default_str("");
  cmd->add_option(std::string("--") + FlagDeposit, "deposit of proposal")->default_str("");
  cmd->add_option(std::string("--") + FlagProposal,
                  "proposal file path (if this path is given, other proposal flags are ignored)")
      ->default_str("");
  flags::BindFlagsOnRun(cmd, {FlagTitle, FlagDescription, flagProposalType, FlagDeposit, FlagProposal});
  CLI::App* self = cmd.get();
  cmd->callback([codec, self, ignored] {
    // A proposal kind's own command ran instead.
    if (!self->get_subcommands().empty()) return;
    flags::RaiseCommandFailure([&]() -> Result<void> {
      auto tx = xc::StartTx(*codec, std::cin);
      if (!tx) return std::unexpected(tx.error());
      auto msg = BuildSubmitProposalMsg(tx->ctx.GetFromAddress());
      if (!msg) return std::unexpected(msg.error());
      return auth::client::utils::GenerateOrBroadcastMsgs(tx->ctx, tx->builder,
                                                          {std::make_shared<types::MsgSubmitProposal>(std::move(*msg))});
    }());
  });
  return cmd;
}

Command GetCmdDeposit(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd("deposit [proposal-id] [deposit]", "Deposit tokens for an active proposal", 2, 2,
                    xc::LongHelp("Submit a deposit for an active proposal. " + FindIDHint(), "tx gov",
                                 {"deposit 1 10stake --from mykey"}),
                    [codec](const std::vector<std::string>& args) {
                      return SendOne<types::MsgDeposit>(*codec, &BuildDepositMsg, args);
                    });
}

Command GetCmdVote(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd("vote [proposal-id] [option]", "Vote for an active proposal, options: yes/no/no_with_veto/abstain",
                    2, 2,
                    xc::LongHelp("Submit a vote for an active proposal. " + FindIDHint(), "tx gov",
                                 {"vote 1 yes --from mykey"}),
                    [codec](const std::vector<std::string>& args) {
                      return SendOne<types::MsgVote>(*codec, &BuildVoteMsg, args);
                    });
}

}  // namespace framework::x::gov::client::cli
