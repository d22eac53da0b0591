// The configuration commands' access to the repository: open it at the environment's
// configuration root, read the configuration, change it and store it as one step, close it.
//
// The store of the repository checks and writes one change at a time, but a read-modify-store
// made of two calls could lose a change made in between by another request of this process (the
// repository's file lock keeps other processes out). So every such change of a repository runs
// under one lock per repository folder, shared by all commands of the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/repo/repo.h"

namespace ipfs::core::commands {

using platform::Result;

// The lock of the repository folder `root` (spellings of one folder share it).
std::unique_lock<std::mutex> lockRepoConfig(const std::string& root);

// The configuration root of the command environment.
Result<std::string> configRoot(const cmds::Environment& env);

// Opens the repository at `root`, runs `fn` under the folder's lock and closes the repository
// again (also when `fn` fails); `fn`'s error comes first, then a close error.
Result<void> withRepo(const std::string& root,
                      const std::function<Result<void>(repo::Repo&)>& fn);

}  // namespace ipfs::core::commands
