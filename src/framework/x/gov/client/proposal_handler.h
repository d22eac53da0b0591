// The pair through which a module plugs a proposal kind into the governance client: a command
// for the command line and a POST route under "/gov/proposals/". The parameter, distribution and
// upgrade client packages build theirs at start.
#pragma once

#include <functional>

#include "framework/client/context/context.h"
#include "framework/types/module/module.h"
#include "framework/x/gov/client/rest/rest.h"

namespace framework::x::gov::client {

// Builds the proposal kind's submit command for a codec.
using CLIHandlerFn = std::function<framework::types::module::Command(framework::types::module::Codec&)>;
// Builds the proposal kind's route for a client context.
using RESTHandlerFn = std::function<rest::ProposalRESTHandler(const framework::client::context::CLIContext&)>;

struct ProposalHandler {
  CLIHandlerFn CLIHandler;
  RESTHandlerFn RESTHandler;
};

inline ProposalHandler NewProposalHandler(CLIHandlerFn cliHandler, RESTHandlerFn restHandler) {
  return ProposalHandler{std::move(cliHandler), std::move(restHandler)};
}

}  // namespace framework::x::gov::client
