#include "framework/x/mint/client/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "framework/client/context/context.h"
#include "framework/x/mint/types/types.h"

namespace framework::x::mint::client::cli {

namespace flags = framework::client::flags;
using flags::Command;

namespace {

// One query without data, its answer decoded as T and printed.
template <class T>
Command QueryCmd(const platform::amino::Codec& cdc, const char* use, const char* shortText, const char* query) {
  auto cmd = std::make_shared<CLI::App>(shortText, use);
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([codec, query] {
    auto run = [&]() -> platform::Result<void> {
      auto ctx = framework::client::context::NewCLIContext().WithCodec(*codec);
      auto res = ctx.Query(fmt::format("custom/{}/{}", types::QuerierRoute, query));
      if (!res) return std::unexpected(res.error());
      T value;
      std::string_view text(reinterpret_cast<const char*>(res->value.data()), res->value.size());
      if (auto d = codec->UnmarshalJSON(text, value); !d) return d;
      return ctx.PrintOutput(value);
    };
    flags::RaiseCommandFailure(run());
  });
  return cmd;
}

}  // namespace

Command GetQueryCmd(const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(types::ModuleName, "Querying commands for the minting module");
  for (auto& c : flags::GetCommands(
           {GetCmdQueryParams(cdc), GetCmdQueryInflation(cdc), GetCmdQueryAnnualProvisions(cdc)})) {
    cmd->add_subcommand(c);
  }
  return cmd;
}

Command GetCmdQueryParams(const platform::amino::Codec& cdc) {
  return QueryCmd<types::Params>(cdc, "params", "Query the current minting parameters", types::QueryParameters);
}

Command GetCmdQueryInflation(const platform::amino::Codec& cdc) {
  return QueryCmd<framework::types::Dec>(cdc, "inflation", "Query the current minting inflation value",
                                         types::QueryInflation);
}

Command GetCmdQueryAnnualProvisions(const platform::amino::Codec& cdc) {
  return QueryCmd<framework::types::Dec>(cdc, "annual-provisions", "Query the current minting annual provisions value",
                                         types::QueryAnnualProvisions);
}

}  // namespace framework::x::mint::client::cli
