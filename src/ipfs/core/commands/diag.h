// The `diag` group: `diag sys` (facts about the machine and the node, for debugging) and
// `diag cmds` (the log of requests that came in over the HTTP API).
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "ipfs/cmds/command.h"

namespace ipfs::core::commands {


std::shared_ptr<cmds::Command> DiagCmd();
std::shared_ptr<cmds::Command> ActiveReqsCmd();

}  // namespace ipfs::core::commands
