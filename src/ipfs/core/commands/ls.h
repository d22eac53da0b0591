// The `ls` command: the links of the UnixFS objects at one or more paths, collected per path
// and sorted by name, or streamed one link per record as the core API produces them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

struct LsLink {
  std::string Name;
  std::string Hash;
  uint64_t Size = 0;
  int32_t Type = 0;
  std::string Target;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("commands.LsLink", json::Field("Name", &LsLink::Name),
                        json::Field("Hash", &LsLink::Hash), json::Field("Size", &LsLink::Size),
                        json::Field("Type", &LsLink::Type), json::Field("Target", &LsLink::Target));
  }
};

struct LsObject {
  std::string Hash;
  // Present (written as []) even when the object has no links.
  std::optional<std::vector<LsLink>> Links;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("commands.LsObject", json::Field("Hash", &LsObject::Hash),
                        json::Field("Links", &LsObject::Links));
  }
};

struct LsOutput {
  std::vector<LsObject> Objects;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("commands.LsOutput", json::Field("Objects", &LsOutput::Objects));
  }
};

// Writes `out` as the text table; the last path line written, for the next call.
platform::Result<std::string> tabularOutput(const cmds::Request& req, cmds::Writer& w,
                                            const LsOutput& out, std::string lastObjectHash,
                                            bool ignoreBreaks);

// "List directory contents for Unix filesystem objects."
std::shared_ptr<cmds::Command> LsCmd();

}  // namespace ipfs::core::commands
