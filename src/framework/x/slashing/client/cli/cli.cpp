#include "framework/x/slashing/client/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>

#include "framework/client/context/context.h"
#include "framework/types/address.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/slashing/types/types.h"

namespace framework::x::slashing::client::cli {

namespace flags = framework::client::flags;
namespace ft = framework::types;
namespace utils = framework::x::auth::client::utils;
using framework::client::context::CLIContext;
using platform::Err;
using platform::Result;

flags::Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand("slashing", "Querying commands for the slashing module");
  for (auto& sub : flags::GetCommands({GetCmdQuerySigningInfo(queryRoute, cdc), GetCmdQueryParams(cdc)})) {
    cmd->add_subcommand(sub);
  }
  return cmd;
}

flags::Command GetTxCmd(const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand("slashing", "Slashing transactions subcommands");
  for (auto& sub : flags::PostCommands({GetCmdUnjail(cdc)})) cmd->add_subcommand(sub);
  return cmd;
}

flags::Command GetCmdQuerySigningInfo(const std::string& storeName, const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("Query a validator's signing information", "signing-info");
  cmd->footer(
      "Use a validators' consensus public key to find the signing-info for that validator:\n\n"
      "$ zulncli query slashing signing-info zulnvalconspub1zcjduepqfhvwcmt7p06fvdgexxhmz0l8c7sgswl7ulv7aulk364x4g5xsw7sr0k2g5");
  auto arg = std::make_shared<std::string>();
  cmd->add_option("validator-conspub", *arg)->required();
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([storeName, codec, arg] { flags::RaiseCommandFailure(RunQuerySigningInfo(storeName, *codec, *arg)); });
  return cmd;
}

flags::Command GetCmdQueryParams(const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("Query the current slashing parameters", "params");
  cmd->footer("Query genesis parameters for the slashing module:\n\n$ zulncli query slashing params");
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([codec] { flags::RaiseCommandFailure(RunQueryParams(*codec)); });
  return cmd;
}

flags::Command GetCmdUnjail(const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("unjail validator previously jailed for downtime", "unjail");
  cmd->footer("unjail a jailed validator:\n\n$ zulncli tx slashing unjail --from mykey");
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([codec] { flags::RaiseCommandFailure(RunUnjail(*codec, std::cin)); });
  return cmd;
}

Result<void> RunQuerySigningInfo(const std::string& storeName, const platform::amino::Codec& cdc,
                                 const std::string& consPub) {
  CLIContext cliCtx = framework::client::context::NewCLIContext().WithCodec(cdc);
  auto pk = ft::GetPubKeyFromBech32(ft::Bech32PubKeyTypeConsPub, consPub);
  if (!pk) return std::unexpected(pk.error());
  const auto raw = (*pk)->Address();
  const ft::ConsAddress consAddr(platform::Bytes(raw.begin(), raw.end()));
  auto res = cliCtx.QueryStore(types::GetValidatorSigningInfoKey(consAddr), storeName);
  if (!res) return std::unexpected(res.error());
  if (res->value.empty()) return Err(fmt::format("validator {} not found in slashing store", consAddr.String()));
  types::ValidatorSigningInfo signingInfo;
  if (auto d = cdc.UnmarshalBinaryLengthPrefixed(res->value, signingInfo); !d) return std::unexpected(d.error());
  return cliCtx.PrintOutput(signingInfo);
}

Result<void> RunQueryParams(const platform::amino::Codec& cdc) {
  CLIContext cliCtx = framework::client::context::NewCLIContext().WithCodec(cdc);
  auto res = cliCtx.Query(fmt::format("custom/{}/parameters", types::QuerierRoute));
  if (!res) return std::unexpected(res.error());
  types::Params params;
  std::string_view text(reinterpret_cast<const char*>(res->value.data()), res->value.size());
  if (auto d = cdc.UnmarshalJSON(text, params); !d) return std::unexpected(d.error());
  return cliCtx.PrintOutput(params);
}

Result<void> RunUnjail(const platform::amino::Codec& cdc, std::istream& input) {
  auto txBldr = auth::types::NewTxBuilderFromCLI(input);
  if (!txBldr) return std::unexpected(txBldr.error());
  auto builder = txBldr->WithTxEncoder(utils::GetTxEncoder(cdc));
  CLIContext cliCtx = framework::client::context::NewCLIContextWithInput(input).WithCodec(cdc);
  const auto& from = cliCtx.GetFromAddress();
  const ft::ValAddress valAddr(platform::Bytes(from.Bytes().begin(), from.Bytes().end()));
  auto msg = std::make_shared<types::MsgUnjail>(types::NewMsgUnjail(valAddr));
  return utils::GenerateOrBroadcastMsgs(cliCtx, builder, {msg});
}

}  // namespace framework::x::slashing::client::cli
