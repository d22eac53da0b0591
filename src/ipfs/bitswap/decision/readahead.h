// Blocks read ahead for the engine's queued task blocks. When a message's wants become task
// blocks, their blocks are read on the blocking-work pool in the background, so the task
// worker that later pops them builds its envelope at once instead of waiting for a read (on
// a busy machine each hand-off to the pool and back costs more than the read itself).
//
// Bounded: the blocks held and being read never sum past the byte budget; a start that finds
// no room reads nothing more (the task worker then reads those blocks itself), and a new
// start makes room by dropping the blocks held longest. A block taken, or dropped because its
// want was cancelled, leaves at once. A read that fails is forgotten (the task worker's own
// read then reports it). Nothing waits on a read ahead: a start needs a free place in the
// pool's admission queue or is skipped. Any thread may call; reads still running when this
// goes hold only shared state and end on their own.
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

  // Starts reading the blocks of `keys` (each with its known size) not held or being read
  // yet, in order, while they fit in the budget.
  void Start(const std::vector<std::pair<platform::cid::Cid, int64_t>>& keys);
  // Takes out the held blocks among `keys`; a key still being read is left to the caller
  // (its read is discarded).
  std::unordered_map<platform::cid::Cid, platform::ipld::Block> Take(const std::vector<platform::cid::Cid>& keys);
  // Forgets `key` (held or being read).
  void Drop(const platform::cid::Cid& key);
  // Bytes held and reserved for reads in progress.
  int64_t Used() const;
  // Blocks read and held.
  size_t Held() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace ipfs::bitswap::decision
