// The `filestore` group: lists, verifies and finds duplicates among the blocks the node keeps by
// reference (a file path or URL with an offset and a size) instead of copying them. Every
// subcommand refuses at once on a node whose configuration enables no filestore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/cidenv.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

// One filestore entry as the listings show it.
struct FilestoreEntry {
  int32_t Status = 0;
  std::string ErrorMsg;
  CidLink Key;
  std::string FilePath;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("filestore.ListRes", json::Field("Status", &FilestoreEntry::Status),
                        json::Field("ErrorMsg", &FilestoreEntry::ErrorMsg),
                        json::Field("Key", &FilestoreEntry::Key),
                        json::Field("FilePath", &FilestoreEntry::FilePath),
                        json::Field("Offset", &FilestoreEntry::Offset),
                        json::Field("Size", &FilestoreEntry::Size));
  }
};

namespace filestorecmd {
// A reference found by `filestore dups`, or the error that ended the search.
struct RefWrapper {
  std::string Ref;
  std::string Err;
  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("commands.RefWrapper", json::Field("Ref", &RefWrapper::Ref),
                        json::Field("Err", &RefWrapper::Err));
  }
};
}  // namespace filestorecmd

// The status word of a code ("ok", "error", "no-file", "changed", "ERROR", "missing", "???").
std::string FilestoreStatusWord(int32_t status);
// "%-50s %6d %s %d" of an entry, "<corrupt key>" without a key, the bare key without a path.
std::string FilestoreLongForm(const FilestoreEntry& e, const cmdenv::CidEncoder& enc);

// "Interact with filestore objects."
std::shared_ptr<cmds::Command> FileStoreCmd();

}  // namespace ipfs::core::commands
