// The stats command group: the host's bandwidth meters (`stats bw`), and the repository and
// bitswap statistics under a second name.
#pragma once

#include <memory>

#include "ipfs/cmds/command.h"

namespace ipfs::core::commands {

// `repoStat` is the `repo stat` record, attached as "repo" when given.
std::shared_ptr<cmds::Command> StatsCmd(std::shared_ptr<cmds::Command> repoStat = nullptr);
std::shared_ptr<cmds::Command> statBwCmd();

}  // namespace ipfs::core::commands
