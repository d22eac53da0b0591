#include "platform/provider/provider.h"

#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

namespace platform::provider {

namespace cc = platform::concurrency;

namespace {
// How often a waiter looks at its context again: contexts offer a channel, not a condition
// variable, so waits on the queue's condition are cut into slices.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
}  // namespace

const Error& ErrQueueClosed() {
  static const auto* e = new Error("provider queue closed");
  return *e;
}

datastore::Key Queue::KeyOf(uint64_t seq) const {
  // Fixed-width numbers, so key order is queue order.
  return datastore::Key("/" + name_ + "/" + fmt::format("{:020d}", seq));
}

Result<std::shared_ptr<Queue>> Queue::NewQueue(const cc::Context&, std::string name,
                                               std::shared_ptr<datastore::Datastore> ds) {
  std::shared_ptr<Queue> q(new Queue(std::move(name), std::move(ds)));
  datastore::Query query;
  query.Prefix = "/" + q->name_;
  query.Orders = {datastore::OrderByKey()};
  auto res = q->ds_->Query(query);
  if (!res) return std::unexpected(res.error());
  std::vector<datastore::Key> damaged;
  for (;;) {
    auto e = (*res)->Next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    datastore::Key k((*e)->Key);
    std::string seqText = k.BaseNamespace();
    uint64_t seq = 0;
    auto [p, ec] = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
    auto c = cid::Cast((*e)->Value);
    if (ec != std::errc() || p != seqText.data() + seqText.size() || !c) {
      damaged.push_back(k);  // not an entry this queue wrote: dropped, never announced
      continue;
    }
    q->entries_.emplace_back(seq, *c);
    q->next_ = std::max(q->next_, seq + 1);
  }
  for (const auto& k : damaged) {
    if (auto r = q->ds_->Delete(k); !r) return std::unexpected(r.error());
  }
  return q;
}

Queue::~Queue() { Close(); }

Result<void> Queue::Enqueue(const cid::Cid& c) {
  std::lock_guard lk(mu_);
  if (closed_) return std::unexpected(ErrQueueClosed());
  uint64_t seq = next_;
  if (auto r = ds_->Put(KeyOf(seq), c.ToBytes()); !r) return r;
  ++next_;
  entries_.emplace_back(seq, c);
  cv_.notify_all();
  return {};
}

Result<cid::Cid> Queue::Peek(const cc::Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return std::unexpected(ErrQueueClosed());
    if (head_ < entries_.size()) return entries_[head_].second;
    if (auto e = ctx.Err()) return std::unexpected(*e);
    cv_.wait_for(lk, kWaitSlice);
  }
}

Result<void> Queue::Remove() {
  std::lock_guard lk(mu_);
  if (head_ >= entries_.size()) return {};
  if (auto r = ds_->Delete(KeyOf(entries_[head_].first)); !r) return r;
  ++head_;
  // Forget removed entries now and then, so memory follows the queue's length.
  if (head_ > 1024 && head_ * 2 > entries_.size()) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return {};
}

size_t Queue::Len() const {
  std::lock_guard lk(mu_);
  return entries_.size() - head_;
}

void Queue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

Provider::Provider(cc::Context ctx, std::shared_ptr<Queue> queue,
                   std::shared_ptr<ContentRouting> router, log::Logger logger)
    : queue_(std::move(queue)), router_(std::move(router)), logger_(std::move(logger)) {
  auto [c, cancel] = cc::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

Provider::~Provider() { Close(); }

void Provider::Run() {
  std::lock_guard lk(runMu_);
  if (thread_.Joinable() || ctx_.Err()) return;
  thread_ = cc::Thread("provider", [this] { Loop(); });
}

Result<void> Provider::Provide(const cid::Cid& c) { return queue_->Enqueue(c); }

void Provider::Close() {
  cancel_();
  std::lock_guard lk(runMu_);
  thread_.Join();
}

void Provider::Loop() {
  for (;;) {
    auto c = queue_->Peek(ctx_);
    if (!c) return;  // closed or stopped
    auto r = router_->Provide(ctx_, *c, true);
    if (!r) {
      // Stopping: the CID stays queued for the next run.
      if (ctx_.Err()) return;
      logger_.Warn(fmt::format("Failed to provide key: {}", r.error().Text()),
                   {log::Field{"cid", c->String()}});
    }
    if (auto rm = queue_->Remove(); !rm) {
      logger_.Error(fmt::format("provider queue: {}", rm.error().Text()));
      return;
    }
  }
}

KeyChanFunc NewBlockstoreProvider(std::shared_ptr<blockstore::Blockstore> bs) {
  return [bs](const cc::Context& ctx, const std::function<bool(const cid::Cid&)>& fn) {
    return bs->AllKeys([&](const cid::Cid& c) { return !ctx.Err() && fn(c); });
  };
}

KeyChanFunc NewPinnedProvider(bool onlyRoots, PinListFunc direct, PinListFunc recursive,
                              std::shared_ptr<blockstore::DAGService> dag, log::Logger logger) {
  return [=](const cc::Context& ctx,
             const std::function<bool(const cid::Cid&)>& fn) -> Result<void> {
    auto d = direct(ctx);
    if (!d) {
      logger.Error(fmt::format("reprovide direct pins: {}", d.error().Text()));
      return {};
    }
    for (const auto& c : *d) {
      if (!fn(c)) return {};
    }
    auto rec = recursive(ctx);
    if (!rec) {
      logger.Error(fmt::format("reprovide indirect pins: {}", rec.error().Text()));
      return {};
    }
    std::unordered_set<cid::Cid> seen;
    for (const auto& root : *rec) {
      if (onlyRoots) {
        if (!fn(root)) return {};
        continue;
      }
      // Depth first, each block once over all roots.
      std::vector<cid::Cid> stack{root};
      while (!stack.empty()) {
        cid::Cid c = stack.back();
        stack.pop_back();
        if (!seen.insert(c).second) continue;
        if (!fn(c)) return {};
        auto n = dag->Get(ctx, c);
        if (!n) {
          logger.Error(fmt::format("reprovide indirect pins: {}", n.error().Text()));
          return {};
        }
        auto links = (*n)->Links();
        for (auto it = links.rbegin(); it != links.rend(); ++it) stack.push_back(it->Cid);
      }
    }
    return {};
  };
}

Reprovider::Reprovider(cc::Context ctx, std::shared_ptr<ContentRouting> router, KeyChanFunc keys,
                       std::chrono::milliseconds interval, log::Logger logger)
    : router_(std::move(router)), keys_(std::move(keys)), interval_(interval),
      logger_(std::move(logger)) {
  auto [c, cancel] = cc::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

Reprovider::~Reprovider() { Close(); }

void Reprovider::Run() {
  std::lock_guard lk(runMu_);
  if (thread_.Joinable()) return;
  {
    std::lock_guard st(mu_);
    if (closed_) return;
  }
  thread_ = cc::Thread("reprovider", [this] { Loop(); });
}

Result<void> Reprovider::Reprovide() {
  std::optional<Error> failed;
  auto r = keys_(ctx_, [&](const cid::Cid& c) {
    if (auto p = router_->Provide(ctx_, c, true); !p) {
      failed = p.error();
      return false;
    }
    return true;
  });
  if (failed) return std::unexpected(*failed);
  return r;
}

void Reprovider::Loop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  auto next = Clock::now();
  while (!closed_) {
    bool timerDue = interval_.count() > 0 && Clock::now() >= next;
    if (requested_ == served_ && !timerDue) {
      if (interval_.count() > 0) {
        cv_.wait_until(lk, next);
      } else {
        cv_.wait(lk);
      }
      continue;
    }
    uint64_t covering = requested_;
    lk.unlock();
    auto r = Reprovide();
    if (!r) logger_.Warn(fmt::format("failed to reprovide: {}", r.error().Text()));
    lk.lock();
    served_ = covering;
    ++rounds_;
    lastError_ = r ? std::nullopt : std::optional<Error>(r.error());
    if (interval_.count() > 0) next = Clock::now() + interval_;
    cv_.notify_all();
  }
}

Result<void> Reprovider::Trigger(const cc::Context& ctx) {
  std::unique_lock lk(mu_);
  if (closed_) return Err("reprovider closed");
  uint64_t mine = ++requested_;
  cv_.notify_all();
  for (;;) {
    if (served_ >= mine) {
      if (lastError_) return std::unexpected(*lastError_);
      return {};
    }
    if (closed_) return Err("reprovider closed");
    if (auto e = ctx.Err()) return std::unexpected(*e);
    cv_.wait_for(lk, kWaitSlice);
  }
}

void Reprovider::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  cancel_();
  std::lock_guard lk(runMu_);
  thread_.Join();
}

uint64_t Reprovider::Rounds() const {
  std::lock_guard lk(mu_);
  return rounds_;
}

}  // namespace platform::provider
