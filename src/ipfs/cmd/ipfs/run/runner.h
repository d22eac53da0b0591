// The in-process runner: runs IPFS command lines inside this process, with the command tree,
// parser, help and output of the node's console program, and returns a command's failure
// instead of ending the process.
//
// Each call decides whether its command runs here (an executor that calls the command
// directly) or is sent to a running daemon over its HTTP API, from a table of command details
// and the repository's "api" file. The command environment (repository path, plugins) is built
// by the first call that runs a command and reused by every later call of the process.
//
// The start of a call (up to the parsing of its command line) must not overlap the start of
// another: every call writes the runner's root record.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/command.h"
#include "platform/concurrency/context.h"

namespace ipfs::cmd::ipfs_run {

using platform::Result;

struct cmdDetails {
  bool cannotRunOnClient = false;
  bool cannotRunOnDaemon = false;
  bool doesNotUseRepo = false;
  bool doesNotUseConfigAsInput = false;
  bool preemptsAutoUpdate = false;
  // "on client? %t, on daemon? %t, uses repo? %t"
  std::string String() const;
  bool operator==(const cmdDetails&) const = default;
};

// The details by command path (words joined by "/").
const std::map<std::string, cmdDetails>& cmdDetailsMap();
// The details of the longest listed prefix of `path`; the root's for an empty path.
cmdDetails commandDetails(const std::vector<std::string>& path);

// The runner's root: the node's command tree (its root options and subcommands) with the
// runner's own "daemon" and "init" taking precedence.
cmds::Command& Root();
// The node's command tree the runner and the daemon's API serve; an empty tree with the root
// options until the command tree is installed at start.
std::shared_ptr<cmds::Command> NodeRoot();
void SetNodeRoot(std::shared_ptr<cmds::Command> root);
// Installs the node's command tree (core::commands::Root) unless a tree was set before; every
// mainRetRun calls it first.
void InstallNodeRoot();

// Runs one command line; its first word is the program name (shown as "ipfs"). `event` is the
// caller's result slot, or null.
Result<void> mainRetRun(std::vector<std::string> cmdline, std::shared_ptr<std::any> event = nullptr);
// The command line as it is parsed: "--version" becomes "version", "help" moves to the end as
// "--help", and the program name becomes "ipfs".
std::vector<std::string> rewriteArgs(std::vector<std::string> args);

Result<cmds::Environment> buildEnv(const platform::concurrency::Context& ctx, cmds::Request& req);
Result<std::shared_ptr<cmds::Executor>> makeExecutor(cmds::Request& req,
                                                     const cmds::Environment& env);

}  // namespace ipfs::cmd::ipfs_run
