#include "framework/x/upgrade/client/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>

#include "engine/rpc/client/http.h"
#include "framework/client/context/context.h"
#include "framework/types/coin.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/gov/types/types.h"
#include "framework/x/upgrade/types/types.h"

namespace framework::x::upgrade::client::cli {

namespace flags = framework::client::flags;
namespace utils = framework::x::auth::client::utils;
using framework::client::context::CLIContext;
using platform::Err;
using platform::Result;

namespace {

std::string Path(const std::string& storeName, const char* query) {
  return fmt::format("custom/{}/{}", storeName, query);
}

}  // namespace

Command GetQueryCmd(const std::string& storeName, const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(types::ModuleName, "Querying commands for the upgrade module");
  for (auto& c : flags::GetCommands({GetCurrentPlanCmd(storeName, cdc), GetAppliedHeightCmd(storeName, cdc)})) {
    cmd->add_subcommand(c);
  }
  return cmd;
}

Command GetCurrentPlanCmd(const std::string& storeName, const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("get upgrade plan (if one exists)", "plan");
  cmd->footer("Gets the currently scheduled upgrade plan, if one exists");
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([storeName, codec] { flags::RaiseCommandFailure(RunCurrentPlan(storeName, *codec)); });
  return cmd;
}

Command GetAppliedHeightCmd(const std::string& storeName, const platform::amino::Codec& cdc) {
  auto cmd =
      std::make_shared<CLI::App>("block header for height at which a completed upgrade was applied", "applied");
  cmd->footer(
      "If upgrade-name was previously executed on the chain, this returns the header for the block at which it was "
      "applied.\nThis helps a client determine which binary was valid over a given range of blocks, as well as more "
      "context to understand past migrations.");
  auto name = std::make_shared<std::string>();
  cmd->add_option("upgrade-name", *name)->required();
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([storeName, codec, name] { flags::RaiseCommandFailure(RunAppliedHeight(storeName, *codec, *name)); });
  return cmd;
}

Command GetTxCmd(const platform::amino::Codec&) {
  return flags::NewGroupCommand(types::ModuleName, "Upgrade transaction subcommands");
}

Command GetCmdSubmitUpgradeProposal(const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("Submit a software upgrade proposal", "software-upgrade");
  cmd->footer(
      "Usage: software-upgrade [name] (--upgrade-height [height] | --upgrade-time [time]) (--upgrade-info [info]) "
      "[flags]\n\n"
      "Submit a software upgrade along with an initial deposit.\n"
      "Please specify a unique name and height OR time for the upgrade to take effect.\n"
      "You may include info to reference a binary download link, in a format compatible with: "
      "the upgrade runner of your deployment");
  auto name = std::make_shared<std::string>();
  cmd->add_option("name", *name)->required();
  cmd->add_option(std::string("--") + FlagTitle, "title of proposal");
  cmd->add_option(std::string("--") + FlagDescription, "description of proposal");
  cmd->add_option(std::string("--") + FlagDeposit, "deposit of proposal");
  flags::Int64Flag(cmd->add_option(std::string("--") + FlagUpgradeHeight,
                                   "The height at which the upgrade must happen (not to be used together with --upgrade-time)")
                       ->default_val("0"));
  const auto example = platform::gotext::Time::Date(2006, 1, 2, 15, 4, 5, 0).Format(TimeFormat);
  const std::string timeHelp = fmt::format("The time at which the upgrade must happen (ex. {}) (not to be used together with "
                              "--upgrade-height)",
                              example);
  cmd->add_option(std::string("--") + FlagUpgradeTime)->description(timeHelp);
  cmd->add_option(std::string("--") + FlagUpgradeInfo, "Optional info for the planned upgrade such as commit hash, etc.");
  flags::BindFlagsOnRun(cmd, {FlagTitle, FlagDescription, FlagDeposit, FlagUpgradeHeight, FlagUpgradeTime, FlagUpgradeInfo});
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([codec, name] {
    flags::RaiseCommandFailure(RunSubmitUpgradeProposal(*codec, std::cin, *name));
  });
  return cmd;
}

Result<void> RunCurrentPlan(const std::string& storeName, const platform::amino::Codec& cdc) {
  CLIContext ctx = framework::client::context::NewCLIContext().WithCodec(cdc);
  auto res = ctx.QueryWithData(Path(storeName, types::QueryCurrent), {});
  if (!res) return std::unexpected(res.error());
  if (res->value.empty()) return Err("no upgrade scheduled");
  types::Plan plan;
  std::string_view text(reinterpret_cast<const char*>(res->value.data()), res->value.size());
  if (auto d = cdc.UnmarshalJSON(text, plan); !d) return std::unexpected(d.error());
  return ctx.PrintOutput(plan);
}

Result<void> RunAppliedHeight(const std::string& storeName, const platform::amino::Codec& cdc,
                              const std::string& name) {
  CLIContext ctx = framework::client::context::NewCLIContext().WithCodec(cdc);
  auto bz = cdc.MarshalJSON(types::QueryAppliedParams{name});
  if (!bz) return std::unexpected(bz.error());
  auto res = ctx.QueryWithData(Path(storeName, types::QueryApplied), platform::AsBytes(*bz));
  if (!res) return std::unexpected(res.error());
  if (res->value.empty()) return Err("no upgrade found");
  if (res->value.size() != 8) return Err("unknown format for applied-upgrade");
  uint64_t u = 0;
  for (uint8_t b : res->value) u = (u << 8) | b;
  const auto applied = static_cast<int64_t>(u);
  auto node = ctx.GetNode();
  if (!node) return std::unexpected(node.error());
  auto info = (*node)->BlockchainInfo(applied, applied);
  if (!info) return std::unexpected(info.error());
  if ((*info)->BlockMetas.empty()) return Err(fmt::format("no headers returned for height {}", applied));
  auto out = cdc.MarshalJSONIndent((*info)->BlockMetas.front(), "", "  ");
  if (!out) return std::unexpected(out.error());
  std::cout << *out << "\n";
  return {};
}

Result<void> RunSubmitUpgradeProposal(const platform::amino::Codec& cdc, std::istream& input,
                                      const std::string& name) {
  auto& settings = flags::Settings();
  const std::string title = settings.GetString(FlagTitle);
  const std::string description = settings.GetString(FlagDescription);
  const int64_t height = settings.GetInt64(FlagUpgradeHeight);
  const std::string timeText = settings.GetString(FlagUpgradeTime);
  if (height != 0 && !timeText.empty()) return Err("only one of --upgrade-time or --upgrade-height should be specified");
  platform::gotext::Time upgradeTime;
  if (!timeText.empty()) {
    auto t = platform::gotext::Time::Parse(TimeFormat, timeText);
    if (!t) return std::unexpected(t.error());
    upgradeTime = *t;
  }
  auto content = std::make_shared<types::SoftwareUpgradeProposal>();
  content->Title = title;
  content->Description = description;
  content->Plan_ = types::Plan{name, upgradeTime, height, settings.GetString(FlagUpgradeInfo)};

  auto txBldr = auth::types::NewTxBuilderFromCLI(input);
  if (!txBldr) return std::unexpected(txBldr.error());
  auto builder = txBldr->WithTxEncoder(utils::GetTxEncoder(cdc));
  CLIContext ctx = framework::client::context::NewCLIContextWithInput(input).WithCodec(cdc);
  auto deposit = framework::types::ParseCoins(settings.GetString(FlagDeposit));
  if (!deposit) return std::unexpected(deposit.error());
  auto msg = std::make_shared<gov::types::MsgSubmitProposal>(
      gov::types::NewMsgSubmitProposal(content, *deposit, ctx.GetFromAddress()));
  if (auto v = msg->ValidateBasic(); !v) return v;
  return utils::GenerateOrBroadcastMsgs(ctx, builder, {msg});
}

}  // namespace framework::x::upgrade::client::cli
