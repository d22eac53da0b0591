// The command environment of the node's commands: the repository root, how to read its
// configuration, the loaded plugins and how to get the node commands run on. One per process,
// made by the runner for the first command line that runs a command; the daemon then makes
// ConstructNode hand out its own node.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipfs/cmds/request.h"
#include "ipfs/commands/context.h"
#include "ipfs/config/config.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/plugin/loader/loader.h"

namespace ipfs::cmd::ipfs_run {

using platform::Result;

// The command context of the node's commands (its configuration and node made on first use).
using CommandContext = ipfs::commands::Context;

// A request's text option, or null when it is not given.
const std::string* StringOpt(const cmds::Request& req, const char* name);
// A request's boolean option, or none when it is not given.
std::optional<bool> BoolOpt(const cmds::Request& req, const char* name);

// The command context an environment holds: "expected env to be of type *commands.Context" for
// anything else.
Result<std::shared_ptr<CommandContext>> ContextOf(const std::any& env);

}  // namespace ipfs::cmd::ipfs_run
