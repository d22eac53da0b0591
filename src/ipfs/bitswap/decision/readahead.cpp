#include "ipfs/bitswap/decision/readahead.h"

#include <map>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/mutex.h"

namespace ipfs::bitswap::decision {

namespace cc = platform::concurrency;
using platform::cid::Cid;
using platform::ipld::Block;

struct ReadAhead::State {
  std::shared_ptr<platform::blockstore::Blockstore> bs;
  int64_t budget = 0;

  struct Entry {
    int64_t size = 0;
    // Empty while the read runs or the key waits.
    std::optional<Block> block;
    uint64_t serial = 0;
    int64_t priority = 0;
    // Waiting for room: no read started, its bytes not counted in `used`.
    bool waiting = false;
  };
  // Where a key stands (priority, serial): the higher priority first, then the first come.
  using Place = std::pair<int64_t, uint64_t>;
  static Place placeOf(const Entry& e) { return {e.priority, e.serial}; }
  struct Before {
    bool operator()(const Place& a, const Place& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };

  mutable cc::Mutex mu;
  std::unordered_map<Cid, Entry> entries GUARDED_BY(mu);
  // The waiting keys in the order the task queue serves a peer's wants. Read in arrival order
  // instead, the wants of a newer message (which rank above the older ones still queued) would
  // be popped while they still wait for room behind the older ones, and the workers would read
  // them themselves.
  std::map<Place, Cid, Before> waitOrder GUARDED_BY(mu);
  int64_t used GUARDED_BY(mu) = 0;
  uint64_t nextSerial GUARDED_BY(mu) = 0;

  void erase(std::unordered_map<Cid, Entry>::iterator it) REQUIRES(mu) {
    if (it->second.waiting) {
      waitOrder.erase(placeOf(it->second));
    } else {
      used -= it->second.size;
    }
    entries.erase(it);
  }

  // The waiting keys at the front that fit now, moved to being read.
  std::vector<std::pair<Cid, uint64_t>> claim() REQUIRES(mu) {
    std::vector<std::pair<Cid, uint64_t>> out;
    while (!waitOrder.empty()) {
      auto front = waitOrder.begin();
      Entry& e = entries.at(front->second);
      if (used + e.size > budget) break;
      e.waiting = false;
      used += e.size;
      out.emplace_back(front->second, e.serial);
      waitOrder.erase(front);
    }
    return out;
  }

  void finish(const Cid& key, uint64_t serial, platform::Result<Block> r) {
    cc::ScopedLock l(mu);
    auto it = entries.find(key);
    // Taken or dropped meanwhile: the read is not needed any more.
    if (it == entries.end() || it->second.serial != serial) return;
    if (!r) {
      erase(it);
      return;
    }
    it->second.block = std::move(*r);
  }
};

namespace {

// Reads the waiting keys that fit now, as one job on the blocking pool.
void StartReads(const std::shared_ptr<ReadAhead::State>& s) {
  {
    cc::ScopedLock l(s->mu);
    if (s->waitOrder.empty()) return;
  }
  cc::ExecutorPool& pool = cc::ExecutorPool::Blocking();
  cc::AsyncSemaphore* admission = pool.Admission();
  // The pool is full: the keys wait for a later start, or their task workers read them.
  if (admission && !admission->TryAcquire()) return;
  std::vector<std::pair<Cid, uint64_t>> toRead;
  {
    cc::ScopedLock l(s->mu);
    toRead = s->claim();
  }
  if (toRead.empty()) {
    if (admission) admission->Release();
    return;
  }
  auto job = [](std::shared_ptr<ReadAhead::State> s, std::vector<std::pair<Cid, uint64_t>> keys,
                cc::AsyncSemaphore* admission) -> cc::Task<void> {
    for (const auto& [key, serial] : keys) {
      {
        // Skipped when taken or dropped before its turn came.
        cc::ScopedLock l(s->mu);
        auto it = s->entries.find(key);
        if (it == s->entries.end() || it->second.serial != serial) continue;
      }
      s->finish(key, serial, s->bs->Get(key));
    }
    if (admission) admission->Release();
    // A failed read made room, or keys came while the pool was full.
    StartReads(s);
    co_return;
  };
  cc::Spawn(pool.Executor(), job(s, std::move(toRead), admission));
}

}  // namespace

ReadAhead::ReadAhead(std::shared_ptr<platform::blockstore::Blockstore> bs, int64_t budget)
    : s_(std::make_shared<State>()) {
  s_->bs = std::move(bs);
  s_->budget = budget;
}

ReadAhead::~ReadAhead() {
  cc::ScopedLock l(s_->mu);
  s_->entries.clear();
  s_->waitOrder.clear();
  s_->used = 0;
}

void ReadAhead::Start(const std::vector<Want>& keys) {
  {
    cc::ScopedLock l(s_->mu);
    for (const Want& w : keys) {
      // Never fits: left to the task worker.
      if (w.Size > s_->budget) continue;
      if (s_->waitOrder.size() >= kMaxWaiting) break;
      if (s_->entries.contains(w.Key)) continue;
      const uint64_t serial = ++s_->nextSerial;
      auto [it, _] = s_->entries.emplace(w.Key, State::Entry{w.Size, std::nullopt, serial, w.Priority, true});
      s_->waitOrder.emplace(State::placeOf(it->second), w.Key);
    }
  }
  StartReads(s_);
}

std::unordered_map<Cid, Block> ReadAhead::Take(const std::vector<Cid>& keys) {
  std::unordered_map<Cid, Block> out;
  {
    cc::ScopedLock l(s_->mu);
    for (const Cid& key : keys) {
      auto it = s_->entries.find(key);
      if (it == s_->entries.end()) continue;
      if (it->second.block) out.emplace(key, std::move(*it->second.block));
      s_->erase(it);
    }
  }
  StartReads(s_);
  return out;
}

void ReadAhead::Drop(const Cid& key) {
  {
    cc::ScopedLock l(s_->mu);
    auto it = s_->entries.find(key);
    if (it == s_->entries.end()) return;
    s_->erase(it);
  }
  StartReads(s_);
}

size_t ReadAhead::Waiting() const {
  cc::ScopedLock l(s_->mu);
  return s_->waitOrder.size();
}

size_t ReadAhead::Held() const {
  cc::ScopedLock l(s_->mu);
  size_t n = 0;
  for (const auto& [k, e] : s_->entries) n += e.block ? 1 : 0;
  return n;
}

int64_t ReadAhead::Used() const {
  cc::ScopedLock l(s_->mu);
  return s_->used;
}

}  // namespace ipfs::bitswap::decision
