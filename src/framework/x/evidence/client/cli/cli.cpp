#include "framework/x/evidence/client/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "framework/client/context/context.h"
#include "framework/version/version.h"
#include "framework/x/evidence/types/types.h"
#include "platform/encoding/hex.h"

namespace framework::x::evidence::client::cli {

namespace flags = framework::client::flags;
using framework::client::context::CLIContext;
using platform::Err;
using platform::Result;

namespace {

std::string_view Text(const platform::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

template <class P>
Result<CLIContext::QueryResult> QueryWithParams(const CLIContext& ctx, const std::string& path, const P& params) {
  auto bz = ctx.Codec->MarshalJSON(params);
  if (!bz) return Err(platform::Error::Wrap(bz.error(), "failed to marshal query params"));
  return ctx.QueryWithData(path, platform::AsBytes(*bz));
}

}  // namespace

Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("Query for evidence by hash or for all (paginated) submitted evidence",
                                        types::ModuleName);
  const std::string app = framework::version::NewInfo().ClientName;
  cmd->footer(fmt::format(
      "Query for specific submitted evidence by hash or query for all (paginated) evidence:\n\n"
      "Example:\n"
      "$ {0} query {1} DF0C23E8634E480F84B9D5674A7CDC9816466DEC28A3358F73260F68D28D7660\n"
      "$ {0} query {1} --page=2 --limit=50",
      app, types::ModuleName));
  auto hash = std::make_shared<std::vector<std::string>>();
  cmd->add_option("hash", *hash)->expected(0, 1);
  flags::Int64Flag(cmd->add_option(std::string("--") + FlagPage, "pagination page of evidence to to query for")->default_val("1"));
  flags::Int64Flag(
      cmd->add_option(std::string("--") + FlagLimit, "pagination limit of evidence to query for")->default_val("100"));
  cmd->add_subcommand(flags::GetCommands({QueryParamsCmd(cdc)}).front());
  flags::GetCommands({cmd});
  flags::BindFlagsOnRun(cmd, {FlagPage, FlagLimit});
  const platform::amino::Codec* codec = &cdc;
  const CLI::App* self = cmd.get();
  (void)queryRoute;  // the paths name the module's own route, as the routes do
  cmd->callback([self, codec, hash] {
    if (!self->get_subcommands().empty()) return;
    if (!hash->empty() && !hash->front().empty()) {
      flags::RaiseCommandFailure(RunQueryEvidence(*codec, hash->front()));
    } else {
      flags::RaiseCommandFailure(RunQueryAllEvidence(*codec));
    }
  });
  return cmd;
}

Command QueryParamsCmd(const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("Query the current evidence parameters", "params");
  cmd->footer(fmt::format("Query the current evidence parameters:\n\n$ {} query evidence params",
                          framework::version::NewInfo().ClientName));
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([codec] { flags::RaiseCommandFailure(RunQueryParams(*codec)); });
  return cmd;
}

Command GetTxCmd(const platform::amino::Codec& cdc, const std::vector<Command>& childCmds) {
  auto cmd = flags::NewGroupCommand(types::ModuleName, "Evidence transaction subcommands");
  auto submit = SubmitEvidenceCmd(cdc);
  for (auto& c : flags::PostCommands(childCmds)) submit->add_subcommand(c);
  // "submit" stays outside the group, as given: the group has no sub-command a user can reach.
  (void)submit;
  return cmd;
}

Command SubmitEvidenceCmd(const platform::amino::Codec&) {
  return flags::NewGroupCommand("submit", "Submit arbitrary evidence of misbehavior");
}

Result<void> RunQueryEvidence(const platform::amino::Codec& cdc, const std::string& hash) {
  if (auto d = platform::encoding::HexDecode(hash); !d) return Err(platform::Error::Wrap(d.error(), "invalid evidence hash"));
  CLIContext ctx = framework::client::context::NewCLIContext().WithCodec(cdc);
  auto res = QueryWithParams(ctx, fmt::format("custom/{}/{}", types::QuerierRoute, types::QueryEvidence),
                             types::QueryEvidenceParams{hash});
  if (!res) return std::unexpected(res.error());
  types::EvidencePtr evidence;
  if (auto d = cdc.UnmarshalJSON(Text(res->value), evidence); !d) {
    return Err(platform::Error::Wrap(d.error(), "failed to unmarshal evidence"));
  }
  return ctx.PrintOutput(evidence);
}

Result<void> RunQueryAllEvidence(const platform::amino::Codec& cdc) {
  CLIContext ctx = framework::client::context::NewCLIContext().WithCodec(cdc);
  const types::QueryAllEvidenceParams params{flags::Settings().GetInt64(FlagPage),
                                             flags::Settings().GetInt64(FlagLimit)};
  auto res = QueryWithParams(ctx, fmt::format("custom/{}/{}", types::QuerierRoute, types::QueryAllEvidence), params);
  if (!res) return std::unexpected(res.error());
  std::vector<types::EvidencePtr> evidence;
  if (auto d = cdc.UnmarshalJSON(Text(res->value), evidence); !d) {
    return Err(platform::Error::Wrap(d.error(), "failed to unmarshal evidence"));
  }
  return ctx.PrintOutput(evidence);
}

Result<void> RunQueryParams(const platform::amino::Codec& cdc) {
  CLIContext ctx = framework::client::context::NewCLIContext().WithCodec(cdc);
  auto res = ctx.Query(fmt::format("custom/{}/{}", types::QuerierRoute, types::QueryParameters));
  if (!res) return std::unexpected(res.error());
  types::Params params;
  if (auto d = cdc.UnmarshalJSON(Text(res->value), params); !d) {
    return Err(platform::Error::Wrap(d.error(), "failed to unmarshal params"));
  }
  return ctx.PrintOutput(params);
}

}  // namespace framework::x::evidence::client::cli
