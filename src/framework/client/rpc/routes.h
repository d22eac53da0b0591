// The node routes of the chain's REST server: node information, sync state, blocks and
// validator sets, passed through from the engine's RPC. Read-only; any number run at once.
#pragma once

#include <functional>
#include <utility>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/types/address.h"
#include "platform/amino/amino.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace engine::types {
struct Validator;
}
namespace engine::rpc::core::types {
struct ResultStatus;
}

namespace framework::client::rpc {

using context::CLIContext;

// A validator with bech32 address ("zulnvalcons") and public key ("zulnvalconspub").
struct ValidatorOutput {
  types::ConsAddress Address;
  std::string PubKey;
  int64_t ProposerPriority = 0;
  int64_t VotingPower = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rpc.ValidatorOutput", a::Field(1, "address", &ValidatorOutput::Address),
                     a::Field(2, "pub_key", &ValidatorOutput::PubKey),
                     a::Field(3, "proposer_priority", &ValidatorOutput::ProposerPriority),
                     a::Field(4, "voting_power", &ValidatorOutput::VotingPower));
  }
};

struct ResultValidatorsOutput {
  int64_t BlockHeight = 0;
  std::vector<ValidatorOutput> Validators;

  // "block height: <h>\n" then one indented block per validator.
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rpc.ResultValidatorsOutput", a::Field(1, "block_height", &ResultValidatorsOutput::BlockHeight),
                     a::Field(2, "validators", &ResultValidatorsOutput::Validators));
  }
};

// Given when the node runs in this process: the state its status answers for (whether it is
// catching up, and the height it reports), cheap to ask. Answers built from the status that hold
// nothing else of it stay the same bytes while this stays the same.
using LocalStatusState = std::function<std::pair<bool, int64_t>()>;

// Registers, GET only and in this order: /node_info, /syncing, /blocks/latest,
// /blocks/{height}, /validatorsets/latest, /validatorsets/{height}.
void RegisterRPCRoutes(const CLIContext& cliCtx, platform::http::Router& r, LocalStatusState localStatus = {});

// The engine's latest block height, or -1 and the error.
platform::Result<int64_t> GetChainHeight(const CLIContext& cliCtx);
// The engine's block result (block id and block) as Amino JSON of the shared codec.
platform::Result<std::string> getBlock(const CLIContext& cliCtx, std::optional<int64_t> height);
platform::Result<ResultValidatorsOutput> GetValidators(const CLIContext& cliCtx, std::optional<int64_t> height,
                                                       int page, int limit);
platform::Result<ValidatorOutput> bech32ValidatorOutput(const engine::types::Validator& validator);

platform::http::Handler NodeInfoRequestHandlerFn(CLIContext cliCtx, LocalStatusState localStatus = {});
platform::http::Handler NodeSyncingRequestHandlerFn(CLIContext cliCtx);
platform::http::Handler LatestBlockRequestHandlerFn(CLIContext cliCtx);
platform::http::Handler BlockRequestHandlerFn(CLIContext cliCtx);
platform::http::Handler LatestValidatorSetRequestHandlerFn(CLIContext cliCtx);
platform::http::Handler ValidatorSetRequestHandlerFn(CLIContext cliCtx);

}  // namespace framework::client::rpc
