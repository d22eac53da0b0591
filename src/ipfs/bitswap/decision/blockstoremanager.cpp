#include "ipfs/bitswap/decision/blockstoremanager.h"

#include "ipfs/log/eventlog.h"
#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::decision {

using cc::Chan;
using cc::Empty;
using cc::ScopedLock;
using cc::Task;

const platform::Error& ErrShuttingDown() {
  static const auto* e = new platform::Error("shutting down");
  return *e;
}

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("engine"));
  return *log;
}
}  // namespace

struct blockstoreManager::Shared {
  std::shared_ptr<platform::blockstore::Blockstore> bs;
  int workerCount = 0;
  // One token per free worker place; empty until start.
  Chan<Empty> places;
  cc::Mutex mu;
  // Ends when the process closes; Background (never) until start.
  cc::Context closing GUARDED_BY(mu);
};

blockstoreManager::blockstoreManager(std::shared_ptr<platform::blockstore::Blockstore> bs, int workerCount)
    : s_(std::make_shared<Shared>()) {
  s_->bs = std::move(bs);
  s_->workerCount = workerCount;
  s_->places = Chan<Empty>::Make(static_cast<size_t>(workerCount));
}

void blockstoreManager::start(std::shared_ptr<cc::Process> px) {
  {
    ScopedLock l(s_->mu);
    s_->closing = px->Context();
  }
  for (int i = 0; i < s_->workerCount; ++i) s_->places.TrySend(Empty{});
}

namespace {

// One call's jobs: its results and the count of jobs still running.
template <class V>
struct Call {
  cc::Mutex mu;
  std::unordered_map<Cid, V> out GUARDED_BY(mu);
  int outstanding GUARDED_BY(mu) = 1;  // the submitter's own count
  Chan<Empty> finished = Chan<Empty>::Make();

  void Finish() {
    bool last = false;
    {
      ScopedLock l(mu);
      last = --outstanding == 0;
    }
    if (last) finished.Close();
  }
};

// Keys handed to the blocking pool in one job: a hand-off to the pool and the wake-up back
// cost far more than a size look-up or a read of a cached block, so a call's keys travel
// together, up to this many per job; more keys are spread over more jobs that run side by side.
constexpr size_t kKeysPerJob = 16;

// Runs the keys in turn; each key's place is given back as soon as it was read.
template <class V, class Read>
Task<void> readBatch(std::shared_ptr<blockstoreManager::Shared> s, std::shared_ptr<Call<V>> call,
                     std::vector<Cid> batch, Read read, const char* what, cc::AsyncSemaphore* admission) {
  for (const Cid& key : batch) {
    Result<V> r = read(*s->bs, key);
    if (r) {
      ScopedLock l(call->mu);
      call->out.emplace(key, std::move(*r));
    } else if (!r.error().Is(platform::blockstore::ErrNotFound())) {
      Log()->Errorf("blockstore.{}({}) error: {}", what, key.String(), r.error().Text());
    }
    // The place is free again.
    s->places.TrySend(Empty{});
  }
  if (admission) admission->Release();
  call->Finish();
  co_return;
}

// Hands the keys that hold a place to the blocking pool as one job (on the pool itself: one
// hop, no return trip), holding one of the pool's admission permits like any other blocking
// job. After the close no job starts: the places go back and the answer is false.
template <class V, class Read>
Task<bool> handOver(std::shared_ptr<blockstoreManager::Shared> s, std::shared_ptr<Call<V>> call,
                    std::vector<Cid> batch, Read read, const char* what, cc::Context closing) {
  if (batch.empty()) co_return true;
  if (closing.Err()) {
    for (size_t i = 0; i < batch.size(); ++i) s->places.TrySend(Empty{});
    co_return false;
  }
  cc::ExecutorPool& pool = cc::ExecutorPool::Blocking();
  cc::AsyncSemaphore* admission = pool.Admission();
  if (admission && !admission->TryAcquire()) {
    auto acquire = admission->Acquire();
    co_await std::move(acquire);
  }
  {
    ScopedLock l(call->mu);
    ++call->outstanding;
  }
  cc::Spawn(pool.Executor(), readBatch<V>(std::move(s), std::move(call), std::move(batch), read, what, admission));
  co_return true;
}

// Reads `read(bs, key)` for every key, each key holding one worker place while it is read.
template <class V, class Read>
Task<Result<std::unordered_map<Cid, V>>> jobPerKey(std::shared_ptr<blockstoreManager::Shared> s,
                                                   cc::Context ctx, std::vector<Cid> keys, Read read,
                                                   const char* what) {
  auto call = std::make_shared<Call<V>>();
  if (keys.empty()) co_return std::unordered_map<Cid, V>{};
  cc::Context closing;
  {
    ScopedLock l(s->mu);
    closing = s->closing;
  }
  std::vector<Cid> batch;
  std::optional<platform::Error> failed;
  // The keys are this call's own: each moves into its batch.
  for (Cid& key : keys) {
    // A key is handed over only with a free place. Keys already holding one go out before
    // this call waits for more: places come back only from running jobs.
    bool placed = false;
    if (!ctx.Err() && !closing.Err()) {
      auto got = s->places.TryRecv();
      placed = got && got->ok;
    }
    if (!placed) {
      {
        auto op = handOver<V>(s, call, std::exchange(batch, {}), read, what, closing);
        if (!co_await std::move(op)) {
          failed = ErrShuttingDown();
          break;
        }
      }
      int which = -1;
      {
        cc::Select sel;
        sel.Recv(s->places).Done(ctx).Done(closing);
        auto op = cc::AsyncRun(sel);
        which = static_cast<int>(co_await std::move(op));
      }
      if (which == 1) {
        failed = ctx.Err().value_or(cc::Canceled());
        break;
      }
      // A place and the close may be ready together: after the close no job starts.
      if (which == 2 || closing.Err()) {
        if (which == 0) s->places.TrySend(Empty{});
        failed = ErrShuttingDown();
        break;
      }
    }
    batch.push_back(std::move(key));
    if (batch.size() == kKeysPerJob) {
      auto op = handOver<V>(s, call, std::exchange(batch, {}), read, what, closing);
      if (!co_await std::move(op)) {
        failed = ErrShuttingDown();
        break;
      }
    }
  }
  // Keys placed before the caller's context ended still run (their places come back that
  // way); after the close they are dropped.
  {
    auto op = handOver<V>(s, call, std::exchange(batch, {}), read, what, closing);
    if (!co_await std::move(op) && !failed) failed = ErrShuttingDown();
  }
  call->Finish();
  auto wait = cc::AsyncRecv(call->finished);
  co_await std::move(wait);
  if (failed) co_return std::unexpected(*failed);
  ScopedLock l(call->mu);
  co_return std::move(call->out);
}

// The sizes the store already knows in memory are answered here, on the caller's thread: a
// want message for blocks whose sizes the cache remembers costs no hand-off to the pool and no
// wake-up back. Only the other keys are read, each holding a place. After the close, or once
// the caller's context ended, every key goes the reading way, which refuses them as before.
Task<Result<std::unordered_map<Cid, int64_t>>> sizesOf(std::shared_ptr<blockstoreManager::Shared> s,
                                                       cc::Context ctx, std::vector<Cid> keys) {
  bool closed = false;
  {
    ScopedLock l(s->mu);
    closed = s->closing.Err().has_value();
  }
  std::unordered_map<Cid, int64_t> known;
  std::vector<Cid> unknown;
  unknown.reserve(keys.size());
  if (closed || ctx.Err()) {
    unknown = std::move(keys);
  } else {
    for (Cid& key : keys) {
      Result<int64_t> size = s->bs->GetSizeCached(key);
      if (size) {
        known.emplace(key, *size);
      } else if (!size.error().Is(platform::blockstore::ErrNotFound())) {
        unknown.push_back(std::move(key));
      }
      // Known absent: left out, as a read that finds nothing leaves it out.
    }
  }
  if (unknown.empty()) co_return known;
  auto op = jobPerKey<int64_t>(
      s, ctx, std::move(unknown), [](platform::blockstore::Blockstore& bs, const Cid& c) { return bs.GetSize(c); },
      "GetSize");
  auto read = co_await std::move(op);
  if (!read) co_return std::unexpected(read.error());
  read->merge(known);
  co_return std::move(*read);
}

}  // namespace

Task<Result<std::unordered_map<Cid, int64_t>>> blockstoreManager::getBlockSizes(const cc::Context& ctx,
                                                                                const std::vector<Cid>& keys) {
  return sizesOf(s_, ctx, keys);
}

Task<Result<std::unordered_map<Cid, Block>>> blockstoreManager::getBlocks(const cc::Context& ctx,
                                                                          const std::vector<Cid>& keys) {
  return jobPerKey<Block>(
      s_, ctx, keys, [](platform::blockstore::Blockstore& bs, const Cid& c) { return bs.Get(c); }, "Get");
}

}  // namespace ipfs::bitswap::decision
