// The commands that describe or extend the tree itself: the listing `commands`, external
// commands (a separate program run for a command path) and the console step `streamResult`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/io.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

using platform::Result;

// One option of a listed command: its names in declared order.
struct Option {
  std::vector<std::string> Names;
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.Option", platform::json::Field("Names", &Option::Names));
  }
};

// One node of the listing.
struct Command {
  std::string Name;
  std::vector<Command> Subcommands;
  std::vector<Option> Options;
  bool showOpts = false;  // not written
  static constexpr std::string_view kTypeName = "*commands.Command";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.Command", platform::json::Field("Name", &Command::Name),
                                  platform::json::Field("Subcommands", &Command::Subcommands),
                                  platform::json::Field("Options", &Command::Options));
  }
};

// The listing of `root` (which must outlive the record), walked at each call.
std::shared_ptr<cmds::Command> CommandsCmd(const cmds::Command* root);
// The listing tree of `root`, named "ipfs".
Command cmd2outputCmd(const std::string& name, const cmds::Command& cmd);
// The lines of the listing's text form, sorted.
std::vector<std::string> cmdPathStrings(const Command& cmd, bool showOptions);

// A command that runs the program "ipfs-<path words>" with the request's arguments. It runs only
// on the command line: over the HTTP API it is refused, since no API caller may make the node
// start a program.
std::shared_ptr<cmds::Command> ExternalBinary(std::string instructions);

// Refuses, with a client error, a run that does not come from the console. The console emitter is
// the only one of kind "cli"; a command with a console step of its own runs on an in-process
// pair instead, so this check is for commands without one.
Result<void> requireCommandLine(const cmds::Request& req, const cmds::ResponseEmitter& re);

// A console step: `print` writes one value to standard output and returns a message ("" when
// it printed well); messages go to standard error, and a run with any ends with "errors while
// displaying some entries".
using PrintFunc = std::function<std::string(const cmds::Value&, cmds::Writer& out)>;
// The writers are the console emitter's.
cmds::PostRunFunc streamResult(PrintFunc print);

}  // namespace ipfs::core::commands
