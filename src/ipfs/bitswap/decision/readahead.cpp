#include "ipfs/bitswap/decision/readahead.h"

#include <deque>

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
    // Waiting for room: no read started, its bytes not counted in `used`.
    bool waiting = false;
  };
  mutable cc::Mutex mu;
  std::unordered_map<Cid, Entry> entries GUARDED_BY(mu);
  // Waiting keys, the first come first, with the serial of the entry they wait for: a stale
  // pair (the entry went, was read, or came back for a later start) is skipped.
  std::deque<std::pair<Cid, uint64_t>> waitOrder GUARDED_BY(mu);
  size_t waiting GUARDED_BY(mu) = 0;
  int64_t used GUARDED_BY(mu) = 0;
  uint64_t nextSerial GUARDED_BY(mu) = 0;

  void erase(std::unordered_map<Cid, Entry>::iterator it) REQUIRES(mu) {
    if (it->second.waiting) {
      --waiting;
    } else {
      used -= it->second.size;
    }
    entries.erase(it);
  }

  // The waiting keys at the front that fit now, moved to being read.
  std::vector<std::pair<Cid, uint64_t>> claim() REQUIRES(mu) {
    std::vector<std::pair<Cid, uint64_t>> out;
    while (!waitOrder.empty()) {
      const auto& [key, serial] = waitOrder.front();
      auto it = entries.find(key);
      if (it == entries.end() || it->second.serial != serial || !it->second.waiting) {
        waitOrder.pop_front();
        continue;
      }
      if (used + it->second.size > budget) break;
      it->second.waiting = false;
      --waiting;
      used += it->second.size;
      out.emplace_back(key, serial);
      waitOrder.pop_front();
    }
    // Keys taken while waiting leave their pairs behind: drop the stale ones before they pile up.
    if (waitOrder.size() > 2 * waiting + 64) {
      std::erase_if(waitOrder, [this](const std::pair<Cid, uint64_t>& o) NO_THREAD_SAFETY_ANALYSIS {
        auto e = entries.find(o.first);
        return e == entries.end() || e->second.serial != o.second || !e->second.waiting;
      });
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
    if (s->waiting == 0) return;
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
  s_->waiting = 0;
  s_->used = 0;
}

void ReadAhead::Start(const std::vector<std::pair<Cid, int64_t>>& keys) {
  {
    cc::ScopedLock l(s_->mu);
    for (const auto& [key, size] : keys) {
      // Never fits: left to the task worker.
      if (size > s_->budget) continue;
      if (s_->waiting >= kMaxWaiting) break;
      if (s_->entries.contains(key)) continue;
      const uint64_t serial = ++s_->nextSerial;
      s_->entries.emplace(key, State::Entry{size, std::nullopt, serial, true});
      s_->waitOrder.emplace_back(key, serial);
      ++s_->waiting;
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
  return s_->waiting;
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
