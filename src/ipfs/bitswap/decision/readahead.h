// Blocks read ahead for the engine's queued task blocks. When a message's wants become task
// blocks, their blocks are read on the blocking-work pool in the background, so the task
// worker that later pops them builds its envelope at once instead of waiting for a read (on
// a busy machine each hand-off to the pool and back costs more than the read itself).
//
// Bounded: the blocks held and being read never sum past the byte budget. Keys that do not fit
// wait and are read as taking or dropping blocks makes room, in the order the task queue
// serves one peer's wants: the higher priority first, then as they came (a newer message's
// wants rank above the older ones still queued, and are popped first). Ranks are compared
// across peers too: a peer whose wants rank higher has its blocks read ahead first, though it
// gets no more of the workers' time. At most kMaxWaiting keys wait, later ones are not read
// ahead (the task worker reads those itself), nor is a block larger than the whole budget. A
// held block is never dropped for a later start: giving its room to a key ranked above it
// would have it read again when its own task comes, for every such key. A block taken, or
// dropped because its want was cancelled, leaves at once, and so does a waiting key. A read
// that fails is forgotten (the task worker's own read then reports it). Nothing waits on a
// read ahead: reads start only with a free place in the pool's admission queue (without one
// the keys keep waiting). Any thread may call; reads still running when this goes hold only
// shared state and end on their own.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/blockstore/blockstore.h"

namespace ipfs::bitswap::decision {

class ReadAhead {
 public:
  ReadAhead(std::shared_ptr<platform::blockstore::Blockstore> bs, int64_t budget);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The most keys waiting for room.
  static constexpr size_t kMaxWaiting = 1024;

  // A block to read: its key, its known size and the priority of the want it is read for.
  struct Want {
    platform::cid::Cid Key;
    int64_t Size = 0;
    int64_t Priority = 0;
  };
  // Starts reading the blocks of `keys` not held, being read or waiting yet: while they fit in
  // the budget and no key before them waits; the others wait for room. Keys wait, and are read
  // as room comes, in the order the task queue serves one peer's wants: the higher priority
  // first, then as they came.
  void Start(const std::vector<Want>& keys);
  // Takes out the held blocks among `keys`; a key still being read or waiting is left to the
  // caller (its read is discarded). The room freed goes to the keys waiting.
  std::unordered_map<platform::cid::Cid, platform::ipld::Block> Take(const std::vector<platform::cid::Cid>& keys);
  // Forgets `key` (held, being read or waiting).
  void Drop(const platform::cid::Cid& key);
  // Bytes held and reserved for reads in progress.
  int64_t Used() const;
  // Blocks read and held.
  size_t Held() const;
  // Keys waiting for room.
  size_t Waiting() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace ipfs::bitswap::decision
