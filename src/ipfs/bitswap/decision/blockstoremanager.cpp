#include "ipfs/bitswap/decision/blockstoremanager.h"

#include "ipfs/log/eventlog.h"
#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::decision {

using cc::Chan;
using cc::Empty;
using cc::ScopedLock;
using cc::Task;

const platform::Error& ErrShuttingDown() {
  static const platform::Error e("shutting down");
  return e;
}

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto log = ipfs::log::Logger("engine");
  return log;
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

// Reads `read(bs, key)` for every key as one job each.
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
  std::optional<platform::Error> failed;
  for (const Cid& key : keys) {
    // A job is handed over only to a free place.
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
    {
      ScopedLock l(call->mu);
      ++call->outstanding;
    }
    // The job runs on the blocking pool itself (one hop, no return trip), holding one of
    // the pool's admission permits like any other blocking job.
    cc::ExecutorPool& pool = cc::ExecutorPool::Blocking();
    cc::AsyncSemaphore* admission = pool.Admission();
    if (admission) {
      auto acquire = admission->Acquire();
      co_await std::move(acquire);
    }
    auto job = [](std::shared_ptr<blockstoreManager::Shared> s, std::shared_ptr<Call<V>> call, Cid key,
                  Read read, const char* what, cc::AsyncSemaphore* admission) -> Task<void> {
      Result<V> r = read(*s->bs, key);
      if (admission) admission->Release();
      if (r) {
        ScopedLock l(call->mu);
        call->out.emplace(key, std::move(*r));
      } else if (!r.error().Is(platform::blockstore::ErrNotFound())) {
        Log()->Errorf("blockstore.{}({}) error: {}", what, key.String(), r.error().Text());
      }
      // The place is free again.
      s->places.TrySend(Empty{});
      call->Finish();
      co_return;
    };
    cc::Spawn(pool.Executor(), job(s, call, key, read, what, admission));
  }
  call->Finish();
  auto wait = cc::AsyncRecv(call->finished);
  co_await std::move(wait);
  if (failed) co_return std::unexpected(*failed);
  ScopedLock l(call->mu);
  co_return std::move(call->out);
}

}  // namespace

Task<Result<std::unordered_map<Cid, int64_t>>> blockstoreManager::getBlockSizes(const cc::Context& ctx,
                                                                                const std::vector<Cid>& keys) {
  return jobPerKey<int64_t>(
      s_, ctx, keys, [](platform::blockstore::Blockstore& bs, const Cid& c) { return bs.GetSize(c); }, "GetSize");
}

Task<Result<std::unordered_map<Cid, Block>>> blockstoreManager::getBlocks(const cc::Context& ctx,
                                                                          const std::vector<Cid>& keys) {
  return jobPerKey<Block>(
      s_, ctx, keys, [](platform::blockstore::Blockstore& bs, const Cid& c) { return bs.Get(c); }, "Get");
}

}  // namespace ipfs::bitswap::decision
