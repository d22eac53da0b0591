#include "framework/x/distribution/client/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "framework/client/input/input.h"
#include "framework/x/cli_common.h"
#include "framework/types/dec_coin.h"
#include "framework/types/stand_coin_amino.h"
#include "framework/version/version.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/distribution/client/rest/rest.h"
#include "framework/x/distribution/keeper/querier.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/distribution/types/proposal.h"
#include "framework/x/distribution/types/types.h"
#include "framework/x/gov/types/types.h"
#include "platform/gotext/strconv.h"

namespace framework::x::distribution::client::cli {

namespace flags = framework::client::flags;
namespace ft = framework::types;
namespace dk = framework::x::distribution::keeper;
namespace dt = framework::x::distribution::types;
namespace utils = framework::x::auth::client::utils;
using platform::Err;
using platform::Result;

namespace {

constexpr const char* kSampleAcc = framework::x::cli::SampleAcc;
constexpr const char* kSampleVal1 = framework::x::cli::SampleVal1;
constexpr const char* kSampleVal3 = framework::x::cli::SampleVal3;
constexpr const char* kSampleRecipient = "zuln1s5afhd6gxevu37mkqcvvsj8qeylhn0rzlh954l";

using framework::x::cli::App;
using framework::x::cli::LongHelp;
using framework::x::cli::NewCmd;
using framework::x::cli::QueryAndPrint;
using framework::x::cli::QueryContext;
using framework::x::cli::StartTx;
using framework::x::cli::Text;

SendFn Broadcast() { return utils::GenerateOrBroadcastMsgs; }

}  // namespace

// ---- Groups

Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(dt::ModuleName, "Querying commands for the distribution module");
  for (auto& c : flags::GetCommands({GetCmdQueryParams(queryRoute, cdc),
                                     GetCmdQueryValidatorOutstandingRewards(queryRoute, cdc),
                                     GetCmdQueryValidatorCommission(queryRoute, cdc),
                                     GetCmdQueryValidatorSlashes(queryRoute, cdc),
                                     GetCmdQueryDelegatorRewards(queryRoute, cdc),
                                     GetCmdQueryCommunityPool(queryRoute, cdc)})) {
    cmd->add_subcommand(c);
  }
  return cmd;
}

Command GetTxCmd(const std::string& storeKey, const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(dt::ModuleName, "Distribution transactions subcommands");
  for (auto& c : flags::PostCommands({GetCmdWithdrawRewards(cdc), GetCmdSetWithdrawAddr(cdc),
                                      GetCmdWithdrawAllRewards(cdc, storeKey), GetCmdFundCommunityPool(cdc)})) {
    cmd->add_subcommand(c);
  }
  return cmd;
}

// ---- Queries

Command GetCmdQueryParams(const std::string&, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return NewCmd("params", "Query distribution params", 0, 0, "", [codec](const std::vector<std::string>&) {
    // Always the module's own route, whatever route the group was built with.
    return QueryAndPrint<dt::Params>(QueryContext(*codec), *codec, fmt::format("custom/{}/params", dt::ModuleName), {},
                                     "failed to unmarshal params");
  });
}

Command GetCmdQueryValidatorOutstandingRewards(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return NewCmd(
      "validator-outstanding-rewards",
      "Query distribution outstanding (un-withdrawn) rewards for a validator and all their delegations", 1, 1,
      LongHelp("Query distribution outstanding (un-withdrawn) rewards\nfor a validator and all their delegations.",
               "query distribution", {std::string("validator-outstanding-rewards ") + kSampleVal3}),
      [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
        auto ctx = QueryContext(*codec);
        auto valAddr = ft::ValAddressFromBech32(args[0]);
        if (!valAddr) return std::unexpected(valAddr.error());
        auto bz = codec->MarshalJSON(dk::QueryValidatorAddressParams{*valAddr});
        if (!bz) return std::unexpected(bz.error());
        return QueryAndPrint<ft::DecCoins>(ctx, *codec,
                                           fmt::format("custom/{}/validator_outstanding_rewards", queryRoute),
                                           platform::AsBytes(*bz));
      });
}

Command GetCmdQueryValidatorCommission(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return NewCmd("commission", "Query distribution validator commission", 1, 1,
                LongHelp("Query validator commission rewards from delegators to that validator.", "query distribution",
                         {std::string("commission ") + kSampleVal1}),
                [codec, queryRoute](const std::vector<std::string>& args) -> Result<void> {
                  auto ctx = QueryContext(*codec);
                  auto valAddr = ft::ValAddressFromBech32(args[0]);
                  if (!valAddr) return std::unexpected(valAddr.error());
                  auto res = QueryValidatorCommission(ctx, queryRoute, *valAddr);
                  if (!res) return std::unexpected(res.error());
                  ft::DecCoins commission;
                  if (auto d = codec->UnmarshalJSON(Text(*res), commission); !d) return d;
                  return ctx.PrintOutput(commission);
                });
}

Command GetCmdQueryValidatorSlashes(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return NewCmd("slashes", "Query distribution validator slashes", 3, 3,
                LongHelp("Query all slashes of a validator for a given block range.", "query distribution",
                         {fmt::format("slashes {} 0 100", kSampleVal1)}),
                [codec, queryRoute](const std::vector<std::string>& args) {
                  return RunQuerySlashes(queryRoute, *codec, args);
                });
}

Command GetCmdQueryDelegatorRewards(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return NewCmd(
      "rewards", "Query all distribution delegator rewards or rewards from a particular validator", 1, 2,
      LongHelp("Query all rewards earned by a delegator, optionally restrict to rewards from a single validator.",
               "query distribution",
               {std::string("rewards ") + kSampleAcc, fmt::format("rewards {} {}", kSampleAcc, kSampleVal1)}),
      [codec, queryRoute](const std::vector<std::string>& args) { return RunQueryRewards(queryRoute, *codec, args); });
}

Command GetCmdQueryCommunityPool(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return NewCmd("community-pool", "Query the amount of coins in the community pool", 0, 0,
                LongHelp("Query all coins in the community pool which is under Governance control.",
                         "query distribution", {"community-pool"}),
                [codec, queryRoute](const std::vector<std::string>&) {
                  return QueryAndPrint<ft::DecCoins>(QueryContext(*codec), *codec,
                                                     fmt::format("custom/{}/community_pool", queryRoute), {});
                });
}

Result<void> RunQuerySlashes(const std::string& queryRoute, const platform::amino::Codec& cdc,
                             const std::vector<std::string>& args) {
  auto ctx = QueryContext(cdc);
  auto valAddr = ft::ValAddressFromBech32(args.at(0));
  if (!valAddr) return std::unexpected(valAddr.error());
  auto start = platform::gotext::ParseUint(args.at(1), 10, 64);
  if (!start) return Err(fmt::format("start-height {} not a valid uint, please input a valid start-height", args[1]));
  auto end = platform::gotext::ParseUint(args.at(2), 10, 64);
  if (!end) return Err(fmt::format("end-height {} not a valid uint, please input a valid end-height", args[2]));
  auto bz = cdc.MarshalJSON(dk::QueryValidatorSlashesParams{*valAddr, *start, *end});
  if (!bz) return std::unexpected(bz.error());
  return QueryAndPrint<std::vector<dt::ValidatorSlashEvent>>(
      ctx, cdc, fmt::format("custom/{}/validator_slashes", queryRoute), platform::AsBytes(*bz));
}

// The delegator's rewards as the querier answers them, in standard coins.
struct DelegationDelegatorReward {
  ft::ValAddress ValidatorAddress;
  ft::StandardCoins Reward;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DelegationDelegatorReward",
                     a::Field(1, "validator_address", &DelegationDelegatorReward::ValidatorAddress),
                     a::Field(2, "reward", &DelegationDelegatorReward::Reward));
  }
};
struct QueryDelegatorTotalRewardsResponse {
  std::vector<DelegationDelegatorReward> Rewards;
  ft::StandardCoins Total;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryDelegatorTotalRewardsResponse",
                     a::Field(1, "rewards", &QueryDelegatorTotalRewardsResponse::Rewards),
                     a::Field(2, "total", &QueryDelegatorTotalRewardsResponse::Total));
  }
};

Result<void> RunQueryRewards(const std::string& queryRoute, const platform::amino::Codec& cdc,
                             const std::vector<std::string>& args) {
  auto ctx = QueryContext(cdc);
  if (args.size() == 2) {
    auto res = QueryDelegationRewards(ctx, queryRoute, args[0], args[1]);
    if (!res) return std::unexpected(res.error());
    ft::DecCoins result;
    if (auto d = cdc.UnmarshalJSON(Text(res->first), result); !d) {
      return Err(platform::Error::Wrap(d.error(), "failed to unmarshal response"));
    }
    return ctx.PrintOutput(result);
  }
  auto delAddr = ft::AccAddressFromBech32(args.at(0));
  if (!delAddr) return std::unexpected(delAddr.error());
  auto bz = cdc.MarshalJSON(dk::QueryDelegatorParams{*delAddr});
  if (!bz) return Err(platform::Error::Wrap(bz.error(), "failed to marshal params"));
  return QueryAndPrint<QueryDelegatorTotalRewardsResponse>(
      ctx, cdc, fmt::format("custom/{}/delegator_total_rewards", queryRoute), platform::AsBytes(*bz),
      "failed to unmarshal response");
}

// ---- Transactions

Command GetCmdWithdrawRewards(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  auto cmd = NewCmd(
      "withdraw-rewards",
      "Withdraw rewards from a given delegation address, and optionally withdraw validator commission if the "
      "delegation address given is a validator operator",
      1, 1,
      LongHelp("Withdraw rewards from a given delegation address,\nand optionally withdraw validator commission if the "
               "delegation address given is a validator operator.",
               "tx distribution",
               {fmt::format("withdraw-rewards {} --from mykey", kSampleVal1),
                fmt::format("withdraw-rewards {} --from mykey --commission", kSampleVal1)}),
      [codec](const std::vector<std::string>& args) -> Result<void> {
        auto tx = StartTx(*codec, std::cin);
        if (!tx) return std::unexpected(tx.error());
        auto valAddr = ft::ValAddressFromBech32(args[0]);
        if (!valAddr) return std::unexpected(valAddr.error());
        auto reward = std::make_shared<dt::MsgWithdrawDelegatorReward>();
        reward->DelegatorAddress = tx->ctx.GetFromAddress();
        reward->ValidatorAddress = *valAddr;
        std::vector<ft::MsgPtr> msgs{reward};
        if (flags::Settings().GetBool(flagCommission)) {
          auto commission = std::make_shared<dt::MsgWithdrawValidatorCommission>();
          commission->ValidatorAddress = *valAddr;
          msgs.push_back(commission);
        }
        return utils::GenerateOrBroadcastMsgs(tx->ctx, tx->builder, msgs);
      });
  cmd->add_flag(std::string("--") + flagCommission)->description("also withdraw validator's commission");
  flags::BindFlagsOnRun(cmd, {flagCommission});
  return cmd;
}

Command GetCmdSetWithdrawAddr(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return NewCmd("set-withdraw-addr", "change the default withdraw address for rewards associated with an address", 1, 1,
                LongHelp("Set the withdraw address for rewards associated with a delegator address.",
                         "tx distribution", {fmt::format("set-withdraw-addr {} --from mykey", kSampleAcc)}),
                [codec](const std::vector<std::string>& args) -> Result<void> {
                  auto tx = StartTx(*codec, std::cin);
                  if (!tx) return std::unexpected(tx.error());
                  auto withdrawAddr = ft::AccAddressFromBech32(args[0]);
                  if (!withdrawAddr) return std::unexpected(withdrawAddr.error());
                  auto msg = std::make_shared<dt::MsgSetWithdrawAddress>();
                  msg->DelegatorAddress = tx->ctx.GetFromAddress();
                  msg->WithdrawAddress = *withdrawAddr;
                  return utils::GenerateOrBroadcastMsgs(tx->ctx, tx->builder, {msg});
                });
}

Command GetCmdWithdrawAllRewards(const platform::amino::Codec& cdc, const std::string& queryRoute) {
  const auto* codec = &cdc;
  auto cmd = NewCmd("withdraw-all-rewards", "withdraw all delegations rewards for a delegator", 0, 0,
                    LongHelp("Withdraw all rewards for a single delegator.", "tx distribution",
                             {"withdraw-all-rewards --from mykey"}),
                    [codec, queryRoute](const std::vector<std::string>&) {
                      return RunWithdrawAllRewards(*codec, queryRoute, std::cin, Broadcast());
                    });
  flags::Int64Flag(
      cmd->add_option(std::string("--") + flagMaxMessagesPerTx, "Limit the number of messages per tx (0 for unlimited)")
          ->default_val("5"));
  flags::BindFlagsOnRun(cmd, {flagMaxMessagesPerTx});
  return cmd;
}

Command GetCmdFundCommunityPool(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return NewCmd("fund-community-pool", "Funds the community pool with the specified amount", 1, 1,
                LongHelp("Funds the community pool with the specified amount", "tx distribution",
                         {"fund-community-pool 100uatom --from mykey"}),
                [codec](const std::vector<std::string>& args) {
                  return RunFundCommunityPool(*codec, std::cin, args[0], Broadcast());
                });
}

Command GetCmdSubmitProposal(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  const std::string help = fmt::format(
      "Submit a community pool spend proposal along with an initial deposit.\n"
      "The proposal details must be supplied via a JSON file.\n\n"
      "Example:\n"
      "$ {} tx gov submit-proposal community-pool-spend <path/to/proposal.json> --from=<key_or_address>\n\n"
      "Where proposal.json contains:\n\n"
      "{{\n"
      "  \"title\": \"Community Pool Spend\",\n"
      "  \"description\": \"Pay me some Atoms!\",\n"
      "  \"recipient\": \"{}\",\n"
      "  \"amount\": [\n"
      "    {{\n"
      "      \"denom\": \"stake\",\n"
      "      \"amount\": \"10000\"\n"
      "    }}\n"
      "  ],\n"
      "  \"deposit\": [\n"
      "    {{\n"
      "      \"denom\": \"stake\",\n"
      "      \"amount\": \"10000\"\n"
      "    }}\n"
      "  ]\n"
      "}}",
      App(), kSampleRecipient);
  return NewCmd("community-pool-spend", "Submit a community pool spend proposal", 1, 1, help,
                [codec](const std::vector<std::string>& args) {
                  return RunSubmitProposal(*codec, std::cin, args[0], Broadcast());
                });
}

Result<void> RunWithdrawAllRewards(const platform::amino::Codec& cdc, const std::string& queryRoute,
                                   std::istream& input, const SendFn& send) {
  auto tx = StartTx(cdc, input);
  if (!tx) return std::unexpected(tx.error());
  if (tx->ctx.GenerateOnly) return Err(fmt::format("command disabled with the provided flag: {}", flags::FlagGenerateOnly));
  // Read before anything is queried: a negative size stops the command with nothing sent.
  const int64_t chunkSize = flags::Settings().GetInt64(flagMaxMessagesPerTx);
  if (chunkSize < 0) return Err(fmt::format("invalid --{}: {} is negative", flagMaxMessagesPerTx, chunkSize));
  auto msgs = WithdrawAllDelegatorRewards(tx->ctx, queryRoute, tx->ctx.GetFromAddress());
  if (!msgs) return std::unexpected(msgs.error());
  return splitAndApply(send, tx->ctx, tx->builder, *msgs, chunkSize);
}

Result<void> RunFundCommunityPool(const platform::amino::Codec& cdc, std::istream& input, const std::string& amount,
                                  const SendFn& send) {
  auto tx = StartTx(cdc, input);
  if (!tx) return std::unexpected(tx.error());
  auto coins = ft::ParseCoins(amount);
  if (!coins) return std::unexpected(coins.error());
  auto msg = std::make_shared<dt::MsgFundCommunityPool>();
  msg->Amount = *coins;
  msg->Depositor = tx->ctx.GetFromAddress();
  if (auto v = msg->ValidateBasic(); !v) return v;
  return send(tx->ctx, tx->builder, {msg});
}

Result<void> RunSubmitProposal(const platform::amino::Codec& cdc, std::istream& input, const std::string& path,
                               const SendFn& send) {
  auto tx = StartTx(cdc, input);
  if (!tx) return std::unexpected(tx.error());
  auto proposal = ParseCommunityPoolSpendProposalJSON(cdc, path);
  if (!proposal) return std::unexpected(proposal.error());
  auto content = std::make_shared<dt::CommunityPoolSpendProposal>(dt::NewCommunityPoolSpendProposal(
      proposal->Title, proposal->Description, proposal->Recipient, proposal->Amount));
  auto msg = std::make_shared<gov::types::MsgSubmitProposal>(
      gov::types::NewMsgSubmitProposal(content, proposal->Deposit, tx->ctx.GetFromAddress()));
  if (auto v = msg->ValidateBasic(); !v) return v;
  return send(tx->ctx, tx->builder, {msg});
}

Result<CommunityPoolSpendProposalJSON> ParseCommunityPoolSpendProposalJSON(const platform::amino::Codec& cdc,
                                                                           const std::string& path) {
  auto contents = framework::client::input::ReadFile(path);
  if (!contents) return std::unexpected(contents.error());
  CommunityPoolSpendProposalJSON proposal;
  if (auto d = cdc.UnmarshalJSON(*contents, proposal); !d) return std::unexpected(d.error());
  return proposal;
}

Result<void> splitAndApply(const SendFn& send, const CLIContext& cliCtx, const auth::types::TxBuilder& txBldr,
                           const std::vector<ft::MsgPtr>& msgs, int64_t chunkSize) {
  if (chunkSize < 0) return Err(fmt::format("invalid chunk size {}: must not be negative", chunkSize));
  if (chunkSize == 0) return send(cliCtx, txBldr, msgs);
  const auto size = static_cast<size_t>(chunkSize);
  for (size_t start = 0; start < msgs.size(); start += size) {
    const size_t end = std::min(start + size, msgs.size());
    const std::vector<ft::MsgPtr> chunk(msgs.begin() + static_cast<std::ptrdiff_t>(start),
                                        msgs.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto r = send(cliCtx, txBldr, chunk); !r) return r;
  }
  return {};
}

}  // namespace framework::x::distribution::client::cli
