#include "framework/x/bank/client/cli/tx.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "framework/client/context/context.h"
#include "framework/types/coin.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/bank/internal/types/types.h"

namespace framework::x::bank::client::cli {

namespace flags = framework::client::flags;
namespace ft = framework::types;
namespace utils = framework::x::auth::client::utils;

flags::Command GetTxCmd(const platform::amino::Codec& cdc) {
  auto txCmd = flags::NewGroupCommand("bank", "Bank transaction subcommands");
  auto send = flags::PostCommands({SendTxCmd(cdc)});
  txCmd->add_subcommand(send.front());
  return txCmd;
}

flags::Command SendTxCmd(const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("Create and sign a send tx", "send");
  auto args = std::make_shared<std::vector<std::string>>();
  cmd->add_option("args", *args, "[from_key_or_address] [to_address] [amount]")->expected(3)->required();
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([codec, args] {
    flags::RaiseCommandFailure(RunSend(*codec, std::cin, (*args)[0], (*args)[1], (*args)[2]));
  });
  return cmd;
}

platform::Result<void> RunSend(const platform::amino::Codec& cdc, std::istream& input, const std::string& from,
                               const std::string& to, const std::string& amount) {
  std::cerr << "prepare transaction msg\n\n";
  auto txBldr = auth::types::NewTxBuilderFromCLI(input);
  if (!txBldr) return std::unexpected(txBldr.error());
  auto builder = txBldr->WithTxEncoder(utils::GetTxEncoder(cdc));
  auto cliCtx = framework::client::context::NewCLIContextWithInputAndFrom(input, from).WithCodec(cdc);
  auto toAddr = ft::AccAddressFromBech32(to);
  if (!toAddr) return std::unexpected(toAddr.error());
  auto coins = ft::ParseCoins(amount);
  if (!coins) return std::unexpected(coins.error());
  auto msg = std::make_shared<types::MsgSend>(types::NewMsgSend(cliCtx.GetFromAddress(), *toAddr, *coins));
  return utils::GenerateOrBroadcastMsgs(cliCtx, builder, {msg});
}

}  // namespace framework::x::bank::client::cli
