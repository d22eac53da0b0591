// Atomic file replacement: the data is written to a new temporary file in the target's folder
// (created exclusively, synchronous writes, the given permission bits), which then replaces the
// target by rename; the folder is synced afterwards so the rename itself survives a power loss.
// The target is always either the old file or the whole new data, and the temporary file is
// removed on every path. Safe from any thread and from several processes at once.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::privval {

platform::Result<void> WriteFileAtomic(const std::string& filename, platform::ByteView data, mode_t perm);

}  // namespace engine::privval
