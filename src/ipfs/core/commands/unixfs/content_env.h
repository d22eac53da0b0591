// Typed reads of a request's options for the content commands: the value when the option was
// given with the expected type, else none (so an absent flag reads as false through value_or).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ipfs/cmds/request.h"

namespace ipfs::core::commands::contentenv {

std::optional<bool> BoolOpt(const cmds::Request& req, const std::string& name);
std::optional<std::string> StringOpt(const cmds::Request& req, const std::string& name);
// Any of the integer kinds.
std::optional<int64_t> IntOpt(const cmds::Request& req, const std::string& name);

}  // namespace ipfs::core::commands::contentenv
