// Path resolution that also tells which blocks it read.
#pragma once

#include <vector>

#include "ipfs/core/coreapi/coreapi.h"

namespace ipfs::core::coreapi {

// As CoreAPI::ResolvePath; `read` also receives the CID of every node the walk read (the root,
// each node stepped through and the inner shard nodes of sharded directories on the way, in
// order), so a caller remembering the answer knows which blocks it stands on.
Result<ResolvedPath> ResolvePathReading(const CoreAPI& api, const Context& ctx, const Path& p,
                                        std::vector<Cid>& read);

}  // namespace ipfs::core::coreapi
