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
    // Empty while the read runs.
    std::optional<Block> block;
    uint64_t serial = 0;
  };
  mutable cc::Mutex mu;
  std::unordered_map<Cid, Entry> entries GUARDED_BY(mu);
  // Held (read) keys, the oldest first, with the serial of the entry they were read for: a
  // stale pair (the entry went, or came back for a later read) is skipped.
  std::deque<std::pair<Cid, uint64_t>> order GUARDED_BY(mu);
  int64_t used GUARDED_BY(mu) = 0;
  uint64_t nextSerial GUARDED_BY(mu) = 0;

  void erase(std::unordered_map<Cid, Entry>::iterator it) REQUIRES(mu) {
    used -= it->second.size;
    entries.erase(it);
  }

  // Drops the blocks held longest until `need` more bytes fit; false if they cannot.
  bool makeRoom(int64_t need) REQUIRES(mu) {
    while (used + need > budget && !order.empty()) {
      auto [key, serial] = order.front();
      order.pop_front();
      auto it = entries.find(key);
      if (it != entries.end() && it->second.serial == serial && it->second.block) erase(it);
    }
    return used + need <= budget;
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
    order.emplace_back(key, serial);
    // Blocks taken leave their pairs behind: drop the stale ones before they pile up.
    if (order.size() > 2 * entries.size() + 64) {
      std::erase_if(order, [this](const std::pair<Cid, uint64_t>& o) NO_THREAD_SAFETY_ANALYSIS {
        auto e = entries.find(o.first);
        return e == entries.end() || e->second.serial != o.second || !e->second.block;
      });
    }
  }
};

ReadAhead::ReadAhead(std::shared_ptr<platform::blockstore::Blockstore> bs, int64_t budget)
    : s_(std::make_shared<State>()) {
  s_->bs = std::move(bs);
  s_->budget = budget;
}

ReadAhead::~ReadAhead() {
  cc::ScopedLock l(s_->mu);
  s_->entries.clear();
  s_->order.clear();
  s_->used = 0;
}

void ReadAhead::Start(const std::vector<std::pair<Cid, int64_t>>& keys) {
  std::vector<std::pair<Cid, uint64_t>> toRead;
  {
    cc::ScopedLock l(s_->mu);
    for (const auto& [key, size] : keys) {
      if (s_->entries.contains(key)) continue;
      if (!s_->makeRoom(size)) break;
      const uint64_t serial = ++s_->nextSerial;
      s_->entries.emplace(key, State::Entry{size, std::nullopt, serial});
      s_->used += size;
      toRead.emplace_back(key, serial);
    }
  }
  if (toRead.empty()) return;
  cc::ExecutorPool& pool = cc::ExecutorPool::Blocking();
  cc::AsyncSemaphore* admission = pool.Admission();
  if (admission && !admission->TryAcquire()) {
    // The pool is full: no read ahead now, the task workers read these blocks themselves.
    cc::ScopedLock l(s_->mu);
    for (const auto& [key, serial] : toRead) {
      auto it = s_->entries.find(key);
      if (it != s_->entries.end() && it->second.serial == serial) s_->erase(it);
    }
    return;
  }
  auto job = [](std::shared_ptr<State> s, std::vector<std::pair<Cid, uint64_t>> keys,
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
    co_return;
  };
  cc::Spawn(pool.Executor(), job(s_, std::move(toRead), admission));
}

std::unordered_map<Cid, Block> ReadAhead::Take(const std::vector<Cid>& keys) {
  std::unordered_map<Cid, Block> out;
  cc::ScopedLock l(s_->mu);
  for (const Cid& key : keys) {
    auto it = s_->entries.find(key);
    if (it == s_->entries.end()) continue;
    if (it->second.block) out.emplace(key, std::move(*it->second.block));
    s_->erase(it);
  }
  return out;
}

void ReadAhead::Drop(const Cid& key) {
  cc::ScopedLock l(s_->mu);
  auto it = s_->entries.find(key);
  if (it != s_->entries.end()) s_->erase(it);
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
