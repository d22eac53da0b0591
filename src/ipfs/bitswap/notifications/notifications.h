// Block notifications: a publish/subscribe point keyed by CID. The exchange publishes every
// wanted block it has stored; a subscriber gets the blocks of the CIDs it asked for, each at
// most once, on a stream of its own (buffered for all of them) that closes when all have come,
// when its context ends or when the point shuts down. Duplicate CIDs count once.
//
// A publish puts the block straight into every stream that waits for it, under the point's
// lock (no loop or task of the point's own on the way). Publish and Subscribe after Shutdown
// do nothing (a subscription then is an already closed stream); a second Shutdown does
// nothing. Each subscription has one watching task, which closes its stream when its context
// ends; the point ends those tasks and waits for them when it is destroyed (destroy it off
// the network pool). The Async forms are for coroutines and return at once as well. Any
// thread may call.
#pragma once

#include <memory>
#include <vector>

#include "platform/cid/cid.h"
#include "platform/concurrency/awaitable.h"
#include "platform/ipld/block.h"

namespace ipfs::bitswap::notifications {

using platform::cid::Cid;
using platform::ipld::Block;
namespace cc = platform::concurrency;

class PubSub {
 public:
  virtual ~PubSub() = default;
  // Returns once the block is in every stream that waits for it.
  virtual void Publish(const Block& b) = 0;
  virtual cc::Task<void> AsyncPublish(const Block& b) = 0;
  virtual cc::Chan<Block> Subscribe(const cc::Context& ctx, const std::vector<Cid>& keys) = 0;
  virtual cc::Task<cc::Chan<Block>> AsyncSubscribe(const cc::Context& ctx, const std::vector<Cid>& keys) = 0;
  virtual void Shutdown() = 0;
};

std::unique_ptr<PubSub> New();

}  // namespace ipfs::bitswap::notifications
