// The `bootstrap` group: show and edit the configuration's bootstrap list, working on the
// repository directly (no node is built), so it runs before the daemon as well as inside it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/config/config.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

using platform::Result;

struct BootstrapOutput {
  // Always an array.
  std::optional<std::vector<std::string>> Peers = std::vector<std::string>{};
  static constexpr std::string_view kTypeName = "commands.BootstrapOutput";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.BootstrapOutput", j::Field("Peers", &BootstrapOutput::Peers));
  }
};

// The new list: the given texts first (each once, in order), then the old ones not given.
// Every text is checked before anything changes; `added` gets the given texts, each once.
Result<void> bootstrapAdd(config::Config& cfg, const std::vector<std::string>& peers,
                          std::vector<std::string>& added);
// Removes the named peers (a bare peer component: every address of the peer); the removed
// ones, normalised.
Result<std::vector<std::string>> bootstrapRemove(config::Config& cfg,
                                                 const std::vector<std::string>& toRemove);
Result<std::vector<std::string>> bootstrapRemoveAll(config::Config& cfg);

std::shared_ptr<cmds::Command> BootstrapCmd();

}  // namespace ipfs::core::commands
