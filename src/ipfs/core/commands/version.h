// The commands about the node software itself: `version` (and `version deps`), `shutdown` and
// `mount`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

using platform::Result;

// The node software's version.
inline constexpr std::string_view CurrentVersionNumber = "0.5.0-dev";
// The source revision recorded at build time; none in this build.
inline constexpr std::string_view CurrentCommit = "";

struct VersionOutput {
  std::string Version;
  std::string Commit;
  std::string Repo;
  std::string System;
  std::string Compiler;
  static constexpr std::string_view kTypeName = "commands.VersionOutput";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.VersionOutput", j::Field("Version", &VersionOutput::Version),
                     j::Field("Commit", &VersionOutput::Commit), j::Field("Repo", &VersionOutput::Repo),
                     j::Field("System", &VersionOutput::System),
                     j::Field("Compiler", &VersionOutput::Compiler));
  }
};

struct Dependency {
  std::string Path;
  std::string Version;
  std::string ReplacedBy;
  std::string Sum;
  static constexpr std::string_view kTypeName = "commands.Dependency";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.Dependency", j::Field("Path", &Dependency::Path),
                     j::Field("Version", &Dependency::Version),
                     j::Field("ReplacedBy", &Dependency::ReplacedBy), j::Field("Sum", &Dependency::Sum));
  }
};

// The record of this build: "0.5.0-dev", no commit, repository version 7, "amd64/linux".
VersionOutput currentVersion();
// The program's main component, then each library the build linked, in the recorded order.
std::vector<Dependency> BuildDependencies();

std::shared_ptr<cmds::Command> VersionCmd();
std::shared_ptr<cmds::Command> daemonShutdownCmd();
std::shared_ptr<cmds::Command> MountCmd();

}  // namespace ipfs::core::commands
