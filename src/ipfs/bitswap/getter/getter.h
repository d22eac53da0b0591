// Block fetching on top of the notifications point. AsyncGetBlocks subscribes to the keys
// before it sends their wants (so a block that arrives at once is not missed), forwards the
// arriving blocks to the caller's stream and, when it stops (all came, a context ended or the
// subscription closed), cancels the wants of the keys that never came. SyncGetBlock turns any
// such fetch into one call that returns one block.
#pragma once

#include <functional>
#include <vector>

#include "ipfs/bitswap/notifications/notifications.h"
#include "platform/error.h"

namespace ipfs::bitswap::getter {

using platform::Result;
using platform::cid::Cid;
using platform::ipld::Block;
namespace cc = platform::concurrency;

// "promise channel was closed": the fetch's stream closed without a block.
const platform::Error& ErrPromiseClosed();

using GetBlocksFunc = std::function<Result<cc::Chan<Block>>(const cc::Context&, const std::vector<Cid>&)>;
using AsyncGetBlocksFunc =
    std::function<cc::Task<Result<cc::Chan<Block>>>(const cc::Context&, const std::vector<Cid>&)>;
using WantFunc = std::function<void(const cc::Context&, const std::vector<Cid>&)>;
using CancelWantsFunc = std::function<void(const std::vector<Cid>&)>;

// One block through `fget`, blocking (threads outside the network pool). The undefined CID is
// the blockstore's not-found error (logged "undefined cid in GetBlock") without calling fget.
// The work fget starts ends when this call returns.
Result<Block> SyncGetBlock(const cc::Context& p, const Cid& k, const GetBlocksFunc& fget);
// The same for coroutines.
cc::Task<Result<Block>> AsyncSyncGetBlock(const cc::Context& p, const Cid& k, AsyncGetBlocksFunc fget);

// Subscribes on `ps`, calls `want`, and returns a stream without buffer fed by a task of its
// own until all keys came or `ctx` or `sessctx` ended; then `cancelWants` gets the keys still
// missing (possibly none). No keys: a closed stream, and neither function is called.
cc::Task<Result<cc::Chan<Block>>> AsyncGetBlocks(const cc::Context& ctx, const cc::Context& sessctx,
                                                  const std::vector<Cid>& keys, notifications::PubSub& ps,
                                                  WantFunc want, CancelWantsFunc cancelWants);

}  // namespace ipfs::bitswap::getter
