// Running a request's command: `Call` (the HTTP server's road: the command runs on the calling
// thread and the emitter is always closed) and the in-process `Executor` (the command line's
// road, with the command's pre-run and post-run stages).
#pragma once

#include <memory>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"

namespace ipfs::cmds {

// Runs the command that `req`'s path names from `root` and closes `re` with its result.
void Call(const Command& root, Request& req, ResponseEmitter& re, const Environment& env);

// The in-process executor; its result reports only failures to close the emitter, the
// command's own failure reaches the consumer through the emitter.
std::unique_ptr<Executor> NewExecutor(const Command* root);

}  // namespace ipfs::cmds
