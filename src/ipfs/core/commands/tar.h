// The `tar` group: `tar add` stores a tar archive as a DAG that keeps every header, `tar cat`
// streams such a DAG back as an archive.
#pragma once

#include <memory>

#include "ipfs/cmds/command.h"

namespace ipfs::core::commands {

// "Utility functions for tar files in ipfs."
std::shared_ptr<cmds::Command> TarCmd();

}  // namespace ipfs::core::commands
