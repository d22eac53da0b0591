#include "framework/x/params/client/proposal_handler.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <mutex>

#include "framework/version/version.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/gov/types/types.h"

namespace framework::x::params::client {

namespace flags = framework::client::flags;
namespace frest = framework::types::rest;
namespace utils = framework::x::auth::client::utils;
using framework::client::context::CLIContext;
using platform::Result;

namespace {

// The request body but for its changes, which keep their raw JSON and are read apart.
struct ReqFields {
  frest::BaseReq BaseReq;
  std::string Title;
  std::string Description;
  framework::types::AccAddress Proposer;
  framework::types::Coins Deposit;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("utils.ParamChangeProposalReq", a::Field(1, "base_req", &ReqFields::BaseReq),
                     a::Field(2, "title", &ReqFields::Title), a::Field(3, "description", &ReqFields::Description),
                     a::Field(5, "proposer", &ReqFields::Proposer), a::Field(6, "deposit", &ReqFields::Deposit));
  }
};

std::once_flag gOnce;
gov::client::ProposalHandler gHandler;  // written once under gOnce, then only read

}  // namespace

flags::Command GetCmdSubmitProposal(const platform::amino::Codec& cdc) {
  auto cmd = std::make_shared<CLI::App>("Submit a parameter change proposal", "param-change");
  cmd->footer(fmt::format(
      "Submit a parameter proposal along with an initial deposit.\n"
      "The proposal details must be supplied via a JSON file. For values that contains\n"
      "objects, only non-empty fields will be updated.\n\n"
      "IMPORTANT: Currently parameter changes are evaluated but not validated, so it is\n"
      "very important that any \"value\" change is valid (ie. correct type and within bounds)\n"
      "for its respective parameter, eg. \"MaxValidators\" should be an integer and not a decimal.\n\n"
      "Proper vetting of a parameter change proposal should prevent this from happening\n"
      "(no deposits should occur during the governance process), but it should be noted\n"
      "regardless.\n\n"
      "Example:\n"
      "$ {} tx gov submit-proposal param-change <path/to/proposal.json> --from=<key_or_address>\n\n"
      "Where proposal.json contains:\n\n"
      "{{\n"
      "  \"title\": \"Staking Param Change\",\n"
      "  \"description\": \"Update max validators\",\n"
      "  \"changes\": [\n"
      "    {{\n"
      "      \"subspace\": \"staking\",\n"
      "      \"key\": \"MaxValidators\",\n"
      "      \"value\": 105\n"
      "    }}\n"
      "  ],\n"
      "  \"deposit\": [\n"
      "    {{\n"
      "      \"denom\": \"stake\",\n"
      "      \"amount\": \"10000\"\n"
      "    }}\n"
      "  ]\n"
      "}}",
      framework::version::NewInfo().ClientName));
  auto path = std::make_shared<std::string>();
  cmd->add_option("proposal-file", *path)->required();
  const platform::amino::Codec* codec = &cdc;
  cmd->callback([codec, path] { flags::RaiseCommandFailure(RunSubmitProposal(*codec, std::cin, *path)); });
  return cmd;
}

Result<void> RunSubmitProposal(const platform::amino::Codec& cdc, std::istream& input, const std::string& path) {
  auto txBldr = auth::types::NewTxBuilderFromCLI(input);
  if (!txBldr) return std::unexpected(txBldr.error());
  auto builder = txBldr->WithTxEncoder(utils::GetTxEncoder(cdc));
  CLIContext ctx = framework::client::context::NewCLIContextWithInput(input).WithCodec(cdc);
  auto proposal = types::ParseParamChangeProposalJSON(path);
  if (!proposal) return std::unexpected(proposal.error());
  auto content = std::make_shared<types::ParameterChangeProposal>(types::NewParameterChangeProposal(
      proposal->Title, proposal->Description, types::ToParamChanges(proposal->Changes)));
  auto msg = std::make_shared<gov::types::MsgSubmitProposal>(
      gov::types::NewMsgSubmitProposal(content, proposal->Deposit, ctx.GetFromAddress()));
  if (auto v = msg->ValidateBasic(); !v) return v;
  return utils::GenerateOrBroadcastMsgs(ctx, builder, {msg});
}

gov::client::rest::ProposalRESTHandler ProposalRESTHandler(const CLIContext& cliCtx) {
  auto handler = [cliCtx](platform::http::Request& r, platform::http::ResponseWriter& w) {
    if (!cliCtx.Codec) return frest::WriteErrorResponse(w, 500, "client context has no codec");
    std::string body;
    if (!frest::ReadRESTReqBody(w, r, body)) return;
    ReqFields req;
    if (auto d = cliCtx.Codec->UnmarshalJSON(body, req); !d) {
      return frest::WriteErrorResponse(w, 400, "failed to decode JSON payload: " + d.error().Text());
    }
    auto changes = types::ParamChangesFromJSON(body);
    if (!changes) return frest::WriteErrorResponse(w, 400, "failed to decode JSON payload: " + changes.error().Text());
    req.BaseReq = req.BaseReq.Sanitize();
    if (!req.BaseReq.ValidateBasic(w)) return;
    auto content = std::make_shared<types::ParameterChangeProposal>(
        types::NewParameterChangeProposal(req.Title, req.Description, types::ToParamChanges(*changes)));
    auto msg = std::make_shared<gov::types::MsgSubmitProposal>(
        gov::types::NewMsgSubmitProposal(content, req.Deposit, req.Proposer));
    if (auto v = msg->ValidateBasic(); !v) return frest::WriteErrorResponse(w, 400, v.error().Text());
    utils::WriteGenerateStdTxResponse(w, cliCtx, req.BaseReq, {msg});
  };
  return {"param_change", handler};
}

const gov::client::ProposalHandler& ProposalHandler() { return gHandler; }

void InitProposalHandler() {
  std::call_once(gOnce, [] {
    gHandler = gov::client::NewProposalHandler(
        [](framework::types::module::Codec& cdc) { return GetCmdSubmitProposal(cdc); },
        [](const CLIContext& ctx) { return ProposalRESTHandler(ctx); });
  });
}

}  // namespace framework::x::params::client
