// The "block" command group: stat, get, put and rm of raw blocks through the core API's block
// view. CIDs in these replies are in their standard text form, whatever the request's CID base.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/cidenv.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

struct BlockStat {
  std::string Key;
  int64_t Size = 0;
  static constexpr std::string_view kTypeName = "*commands.BlockStat";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.BlockStat",
                                  platform::json::Field("Key", &BlockStat::Key),
                                  platform::json::Field("Size", &BlockStat::Size));
  }
  // "Key: %s\nSize: %d\n"
  std::string String() const;
};

struct RemovedBlock {
  std::string Hash;
  std::string Error;
  static constexpr std::string_view kTypeName = "*coreiface.RemovedBlock";
  static constexpr auto JsonFields() {
    return platform::json::Fields("util.RemovedBlock",
                                  platform::json::Field("Hash", &RemovedBlock::Hash).OmitEmpty(),
                                  platform::json::Field("Error", &RemovedBlock::Error).OmitEmpty());
  }
};

// The most bytes one stored block may hold: a block that does not fit in one exchange message
// could never be sent to a peer, and reading stops there instead of holding any size in memory.
inline constexpr size_t kMaxBlockSize = size_t{4} << 20;

std::shared_ptr<cmds::Command> BlockCmd();

}  // namespace ipfs::core::commands
