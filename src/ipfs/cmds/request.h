// One invocation of a command: its path, arguments, options, files and cancellation context.
// A request belongs to one command run; its maps are not guarded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipfs/cmds/arguments.h"
#include "ipfs/cmds/command.h"
#include "ipfs/cmds/option.h"
#include "ipfs/files/files.h"
#include "platform/concurrency/context.h"

namespace ipfs::cmds {

struct Request {
  platform::concurrency::Context Context;
  const cmds::Command* Root = nullptr;
  const cmds::Command* Command = nullptr;
  std::vector<std::string> Path;
  std::vector<std::string> Arguments;
  OptMap Options;
  std::shared_ptr<files::Directory> Files;
  std::shared_ptr<StdinArguments> bodyArgs;

  std::shared_ptr<StdinArguments> BodyArgs() const { return bodyArgs; }
  // Appends every remaining line of the body-argument reader to Arguments.
  Result<void> ParseBodyArgs();
  // Stores `value` under the canonical name of the option `name` names on this path.
  void SetOption(const std::string& name, Value value);
  // Adds the defaults of options none of whose names is set.
  Result<void> FillDefaults();
  // The options of this request's path converted to their kinds (run by NewRequest).
  Result<void> ConvertOptions();
};

struct NewRequestResult {
  // Null when the path names no command.
  std::shared_ptr<Request> request;
  // The path error, or the option conversion error (the request is still returned then).
  std::optional<platform::Error> error;
};

NewRequestResult NewRequest(platform::concurrency::Context ctx, std::vector<std::string> path,
                            OptMap options, std::vector<std::string> args,
                            std::shared_ptr<files::Directory> files, const Command* root);

// The request's "encoding" text, else `def` when not empty, else "json".
EncodingType GetEncoding(const Request& req, const EncodingType& def);

}  // namespace ipfs::cmds
