// The `cat` command: the bytes of one or more UnixFS files as one stream, from a byte offset
// and up to a length that both apply to the concatenation.
//
// Every path is resolved and every file positioned before the first byte is sent, so a bad
// path fails the whole command with no output. The files are read lazily, in order, by the
// framework's copy of the emitted stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "platform/http/body_reader.h"

namespace ipfs::core::commands {

struct CatSelection {
  std::vector<std::shared_ptr<platform::http::BodyReader>> readers;
  int64_t length = 0;
};

// Selects the readers for `paths` from `offset`, at most `max` bytes (none: no limit); paths
// after the one that reaches the limit are not resolved.
platform::Result<CatSelection> cat(const platform::concurrency::Context& ctx,
                                   const coreapi::CoreAPI& api,
                                   const std::vector<std::string>& paths, int64_t offset,
                                   std::optional<int64_t> max);

// "Show IPFS object data."
std::shared_ptr<cmds::Command> CatCmd();

// Passes every value of `res` to `re` until the end of the stream; for console steps that show
// a response unchanged. Does not close `re`.
platform::Result<void> ForwardValues(cmds::Response& res, cmds::ResponseEmitter& re);

}  // namespace ipfs::core::commands
