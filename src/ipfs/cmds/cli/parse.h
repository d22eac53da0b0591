// The command-line parser: the words of one command line (without the program name) become a
// Request for a command of a tree. Options may stand anywhere; each is looked up among the
// options of the path reached so far. File arguments become a tree of file nodes; standard
// input may stand in for the last argument when the command allows it. Parsing never runs a
// command and never changes the tree except for the result-slot copy at the very end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/cli/console.h"
#include "ipfs/cmds/request.h"
#include "platform/concurrency/context.h"

namespace ipfs::cmds::cli {

// The prompt shown on standard error before the first read from a terminal.
inline constexpr std::string_view kMsgStdinInfo = "ipfs: Reading from %s; send Ctrl-z to stop.";

struct ParseResult {
  // Always set; holds what the steps before a failure filled in.
  std::shared_ptr<Request> request;
  std::optional<platform::Error> error;
};

// `stdin_file` may be null (no standard input); `stderr_file` receives the terminal prompt.
ParseResult Parse(platform::concurrency::Context ctx, const std::vector<std::string>& words,
                  std::shared_ptr<ConsoleFile> stdin_file, const Command* root,
                  Writer* stderr_file = nullptr);

}  // namespace ipfs::cmds::cli
