#include "framework/x/crisis/client/cli/cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "framework/client/context/context.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/crisis/crisis.h"

namespace framework::x::crisis::client::cli {

namespace flags = framework::client::flags;
namespace utils = framework::x::auth::client::utils;

flags::Command GetTxCmd(const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(ModuleName, "Crisis transactions subcommands");
  cmd->add_subcommand(flags::PostCommands({GetCmdInvariantBroken(cdc)}).front());
  return cmd;
}

flags::Command GetCmdInvariantBroken(const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("submit proof that an invariant broken to halt the chain", "invariant-broken");
  auto args = std::make_shared<std::vector<std::string>>();
  cmd->add_option("args", *args, "[module-name] [invariant-route]")->expected(2)->required();
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([codec, args] {
    auto run = [&]() -> platform::Result<void> {
      auto txBldr = auth::types::NewTxBuilderFromCLI(std::cin);
      if (!txBldr) return std::unexpected(txBldr.error());
      auto builder = txBldr->WithTxEncoder(utils::GetTxEncoder(*codec));
      auto ctx = framework::client::context::NewCLIContextWithInput(std::cin).WithCodec(*codec);
      auto msg = std::make_shared<MsgVerifyInvariant>(
          NewMsgVerifyInvariant(ctx.GetFromAddress(), (*args)[0], (*args)[1]));
      return utils::GenerateOrBroadcastMsgs(ctx, builder, {msg});
    };
    flags::RaiseCommandFailure(run());
  });
  return cmd;
}

}  // namespace framework::x::crisis::client::cli
