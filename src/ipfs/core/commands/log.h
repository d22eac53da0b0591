// The `log` group: change the level of the node's loggers, list them, and follow the event log.
#pragma once

#include <memory>

#include "ipfs/cmds/command.h"

namespace ipfs::core::commands {

using platform::Result;

// The subsystem name that stands for every logger.
inline constexpr std::string_view logAllKeyword = "all";

std::shared_ptr<cmds::Command> LogCmd();

}  // namespace ipfs::core::commands
