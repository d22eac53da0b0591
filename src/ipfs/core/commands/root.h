// The node's command tree: the root record `Root` with the global options and every command
// group, and the read-only root `RootRO` (the subset the gateway serves).
//
// Both trees are built once by `Init` at start, before any command runs, and only read
// afterwards, so any number of threads may walk them without a lock. `Init` is idempotent;
// `Root` and `RootRO` call it, so a caller that forgets it still gets a complete tree.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ipfs/cmds/command.h"
#include "platform/error.h"

namespace ipfs::core::commands {

using platform::Error;
using platform::Result;

// Builds both trees (once).
void Init();

std::shared_ptr<cmds::Command> Root();
std::shared_ptr<cmds::Command> RootRO();

// The listing commands over the two roots.
std::shared_ptr<cmds::Command> CommandsDaemonCmd();
std::shared_ptr<cmds::Command> CommandsDaemonROCmd();

// A record without run function, options or help that only groups `subcommands`; calling it
// gets the framework's "can't be called directly" error.
std::shared_ptr<cmds::Command> BareCmd(
    std::map<std::string, std::shared_ptr<cmds::Command>> subcommands);

// Errors shared by several groups.
const Error& ErrNotOnline();                // "this command must be run in online mode. ..."
const Error& ErrNotDHT();                   // "routing service is not a DHT"
const Error& ErrPingSelf();                 // "error: can't ping self"
const Error& ErrInvalidCompressionLevel();  // "compression level must be between 1 and 9"
const Error& errFormat();                   // "format was set by multiple options. ..."
const Error& ErrDepthLimitExceeded();       // "depth limit exceeded"

}  // namespace ipfs::core::commands
