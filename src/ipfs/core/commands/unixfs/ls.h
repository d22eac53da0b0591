// The `file` group and its `file ls`: an older listing of UnixFS objects keyed by CID, with
// types named by words.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "platform/json/record.h"

namespace ipfs::core::commands::unixfs {

struct LsLink {
  std::string Name;
  std::string Hash;
  uint64_t Size = 0;
  std::string Type;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("unixfs.LsLink", json::Field("Name", &LsLink::Name),
                        json::Field("Hash", &LsLink::Hash), json::Field("Size", &LsLink::Size),
                        json::Field("Type", &LsLink::Type));
  }
};

struct LsObject {
  std::string Hash;
  uint64_t Size = 0;
  std::string Type;
  // A directory's list, [] when it has no entries; absent (null) for files.
  std::optional<std::vector<LsLink>> Links;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("unixfs.LsObject", json::Field("Hash", &LsObject::Hash),
                        json::Field("Size", &LsObject::Size), json::Field("Type", &LsObject::Type),
                        json::Field("Links", &LsObject::Links));
  }
};

struct LsOutput {
  std::optional<std::map<std::string, std::string>> Arguments;
  std::optional<std::map<std::string, LsObject>> Objects;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("unixfs.LsOutput", json::Field("Arguments", &LsOutput::Arguments),
                        json::Field("Objects", &LsOutput::Objects));
  }
};

// "Interact with IPFS objects representing Unix filesystems."
std::shared_ptr<cmds::Command> UnixFSCmd();

}  // namespace ipfs::core::commands::unixfs
