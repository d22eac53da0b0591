// The decision engine's blockstore reads: the sizes of the blocks a received message wants and
// the blocks of a task block about to be sent. Each CID takes one worker place while it is
// read, at most `workerCount` of all callers together, and the call returns when every key it
// handed over has been read. A key is handed over only when a place is free (none are before
// start), so a caller with many keys waits for places as peers' calls do. The reads run on the
// runtime's blocking-work pool, a call's placed keys together in jobs of up to 16 keys that run
// side by side (a hand-off to the pool costs more than a read of a cached block); the places
// are permits, not threads. Sizes the store knows in memory (its cache remembers them, see
// Blockstore::GetSizeCached) are answered on the caller's thread without a place, so a call
// whose sizes are all known returns without waiting.
//
// Not-found blocks are left out silently; other read errors are logged on "engine" and the key
// is left out, so one bad read does not fail the call. Once the process given to start closes,
// calls that still have keys to hand over fail with "shutting down" (or the caller's context
// error, whichever comes first); jobs already handed over still finish. Any thread may call.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/blockstore/blockstore.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"

namespace ipfs::bitswap::decision {

using platform::Result;
using platform::cid::Cid;
using platform::ipld::Block;
namespace cc = platform::concurrency;

// "shutting down".
const platform::Error& ErrShuttingDown();

class blockstoreManager {
 public:
  blockstoreManager(std::shared_ptr<platform::blockstore::Blockstore> bs, int workerCount);

  // Opens the worker places; `px` closing ends them and refuses new jobs.
  void start(std::shared_ptr<cc::Process> px);

  // Coroutines: await the returned task at once (the arguments are copied in).
  cc::Task<Result<std::unordered_map<Cid, int64_t>>> getBlockSizes(const cc::Context& ctx,
                                                                   const std::vector<Cid>& keys);
  cc::Task<Result<std::unordered_map<Cid, Block>>> getBlocks(const cc::Context& ctx,
                                                             const std::vector<Cid>& keys);

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace ipfs::bitswap::decision
