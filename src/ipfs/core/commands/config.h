// The `config` group: read and change the node configuration kept in the repository, one key at
// a time, as a whole, or by a named profile. The private key never leaves the repository
// through these commands and cannot be set through them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipfs/cmds/command.h"

namespace ipfs::core::commands {

using platform::Result;

// Deletes `path` from `obj`, each name matched without regard to case ("failed to find specified
// key", "case mismatch in config, expected %q but got %q", "%s was not a map", "%s, not found").
Result<void> scrubValue(nlohmann::ordered_json& obj, const std::vector<std::string>& path);

// The structural difference of two configurations as coloured text (no final line feed).
std::string configDiff(const nlohmann::ordered_json& before, const nlohmann::ordered_json& after);

std::shared_ptr<cmds::Command> ConfigCmd();

}  // namespace ipfs::core::commands
