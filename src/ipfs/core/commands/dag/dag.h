// The "dag" command group: put parses input into IPLD nodes of a chosen format and stores them,
// get prints a node or a value inside it, resolve names the node a path reaches and the part of
// the path left inside it.
#pragma once

#include <memory>
#include <string>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/cidenv.h"
#include "platform/ipld/node.h"
#include "platform/json/record.h"

namespace ipfs::core::commands::dagcmd {

struct OutputObject {
  CidLink Cid;
  static constexpr std::string_view kTypeName = "*dagcmd.OutputObject";
  static constexpr auto JsonFields() {
    return platform::json::Fields("dagcmd.OutputObject",
                                  platform::json::Field("Cid", &OutputObject::Cid));
  }
};

struct ResolveOutput {
  CidLink Cid;
  std::string RemPath;
  static constexpr std::string_view kTypeName = "*dagcmd.ResolveOutput";
  static constexpr auto JsonFields() {
    return platform::json::Fields("dagcmd.ResolveOutput",
                                  platform::json::Field("Cid", &ResolveOutput::Cid),
                                  platform::json::Field("RemPath", &ResolveOutput::RemPath));
  }
};

// The most bytes one input of dag put may hold; reading stops there.
inline constexpr size_t kMaxDagInput = size_t{8} << 20;

// The JSON form of a node, or of the value `path` names inside it.
Result<std::string> NodeJSON(const platform::ipld::Node& n, const std::vector<std::string>& path);

std::shared_ptr<cmds::Command> DagCmd();

}  // namespace ipfs::core::commands::dagcmd
