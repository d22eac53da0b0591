// The `resolve` command: any name the node can follow, down to the path it refers to.
#pragma once

#include <memory>

#include "ipfs/cmds/command.h"

namespace ipfs::core::commands {

std::shared_ptr<cmds::Command> ResolveCmd();

}  // namespace ipfs::core::commands
