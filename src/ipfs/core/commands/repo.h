// The "repo" command group: gc, stat, fsck, version and verify, over the node's repository.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/cidenv.h"
#include "ipfs/core/commands/shared.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

struct GcResult {
  CidLink Key;
  std::string Error;
  static constexpr std::string_view kTypeName = "*commands.GcResult";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.GcResult", platform::json::Field("Key", &GcResult::Key),
                                  platform::json::Field("Error", &GcResult::Error).OmitEmpty());
  }
};

struct RepoStatOutput {
  uint64_t RepoSize = 0;
  uint64_t StorageMax = 0;
  uint64_t NumObjects = 0;
  std::string RepoPath;
  std::string Version;
  static constexpr std::string_view kTypeName = "*corerepo.Stat";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("corerepo.Stat", j::Field("RepoSize", &RepoStatOutput::RepoSize),
                     j::Field("StorageMax", &RepoStatOutput::StorageMax),
                     j::Field("NumObjects", &RepoStatOutput::NumObjects),
                     j::Field("RepoPath", &RepoStatOutput::RepoPath),
                     j::Field("Version", &RepoStatOutput::Version));
  }
};

struct RepoVersion {
  std::string Version;
  static constexpr std::string_view kTypeName = "*commands.RepoVersion";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.RepoVersion",
                                  platform::json::Field("Version", &RepoVersion::Version));
  }
};

struct VerifyProgress {
  std::string Msg;
  int64_t Progress = 0;
  static constexpr std::string_view kTypeName = "*commands.VerifyProgress";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.VerifyProgress",
                                  platform::json::Field("Msg", &VerifyProgress::Msg),
                                  platform::json::Field("Progress", &VerifyProgress::Progress));
  }
};

std::shared_ptr<cmds::Command> RepoCmd();

}  // namespace ipfs::core::commands
