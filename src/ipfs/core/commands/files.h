// The `files` group: the node's mutable file system (MFS) treated like an ordinary file system.
// Reading (ls, read, stat, flush) and editing (write, mv, cp, mkdir, rm, chcid) subcommands work
// on the node's one MFS root, which serialises changes per directory and gives a writer of a
// file exclusive use of it until its handle closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

struct statOutput {
  std::string Hash;
  uint64_t Size = 0;
  uint64_t CumulativeSize = 0;
  int Blocks = 0;
  std::string Type;
  bool WithLocality = false;
  bool Local = false;
  uint64_t SizeLocal = 0;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("commands.statOutput", json::Field("Hash", &statOutput::Hash),
                        json::Field("Size", &statOutput::Size),
                        json::Field("CumulativeSize", &statOutput::CumulativeSize),
                        json::Field("Blocks", &statOutput::Blocks),
                        json::Field("Type", &statOutput::Type),
                        json::Field("WithLocality", &statOutput::WithLocality).OmitEmpty(),
                        json::Field("Local", &statOutput::Local).OmitEmpty(),
                        json::Field("SizeLocal", &statOutput::SizeLocal).OmitEmpty());
  }
};

struct filesLsEntry {
  std::string Name;
  int Type = 0;
  int64_t Size = 0;
  std::string Hash;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("mfs.NodeListing", json::Field("Name", &filesLsEntry::Name),
                        json::Field("Type", &filesLsEntry::Type),
                        json::Field("Size", &filesLsEntry::Size),
                        json::Field("Hash", &filesLsEntry::Hash));
  }
};

struct filesLsOutput {
  std::vector<filesLsEntry> Entries;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("commands.filesLsOutput", json::Field("Entries", &filesLsOutput::Entries));
  }
};

struct flushRes {
  std::string Cid;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("commands.flushRes", json::Field("Cid", &flushRes::Cid));
  }
};

// The cleaned path; "paths must not be empty", "paths must start with a leading slash", "paths
// must not contain NUL characters". A trailing slash is kept.
platform::Result<std::string> checkPath(const std::string& p);

// "Interact with unixfs files."
std::shared_ptr<cmds::Command> FilesCmd();

}  // namespace ipfs::core::commands
