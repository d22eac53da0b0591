#include "ipfs/bitswap/notifications/notifications.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/concurrency/executor.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/once.h"
#include "platform/concurrency/waitgroup.h"

namespace ipfs::bitswap::notifications {

using cc::Chan;
using cc::Empty;
using cc::Task;

namespace {

class impl final : public PubSub {
 public:
  impl() : closed_(Chan<Empty>::Make()) {}
  ~impl() override {
    Shutdown();
    // Watchers stop at the shutdown and take the point's lock on their way out.
    watchers_.Wait();
  }

  // A publish hands the block straight to the streams that wait for it, under the point's
  // lock: the receive path publishes every block it stores, and a trip through a loop of the
  // point's own (and a forwarder after it) would wake two more threads per block before the
  // getter sees it.
  void Publish(const Block& b) override {
    cc::ScopedLock l(mu_);
    if (shut_) return;
    auto it = byKey_.find(b.Cid());
    if (it == byKey_.end()) return;
    // Each subscription leaves the key with its one delivery.
    std::vector<std::shared_ptr<Sub>> subs = std::move(it->second);
    byKey_.erase(it);
    for (const auto& s : subs) {
      if (!s->remaining.erase(b.Cid())) continue;
      // The stream holds a place for every key and each key delivers once: never full.
      s->out.TrySend(b);
      if (s->remaining.empty()) end(s);
    }
  }
  Task<void> AsyncPublish(const Block& b) override {
    Publish(b);
    return Nothing();
  }

  Chan<Block> Subscribe(const cc::Context& ctx, const std::vector<Cid>& keys) override {
    auto out = Chan<Block>::Make(keys.size());
    auto s = std::make_shared<Sub>();
    s->out = out;
    s->ended = Chan<Empty>::Make();
    s->remaining.insert(keys.begin(), keys.end());
    {
      cc::ScopedLock l(mu_);
      if (s->remaining.empty() || shut_) {
        out.Close();
        return out;
      }
      for (const Cid& k : s->remaining) byKey_[k].push_back(s);
      subs_.insert(s);
      watchers_.Add(1);
    }
    cc::Spawn(cc::ExecutorPool::Network().Executor(), Watch(this, ctx, s));
    return out;
  }
  Task<Chan<Block>> AsyncSubscribe(const cc::Context& ctx, const std::vector<Cid>& keys) override {
    return Ready(Subscribe(ctx, keys));
  }

  void Shutdown() override {
    once_.Do([this] {
      {
        cc::ScopedLock l(mu_);
        shut_ = true;
        for (const auto& s : subs_) s->out.Close();
        subs_.clear();
        byKey_.clear();
      }
      closed_.Close();
    });
  }

 private:
  struct Sub {
    Chan<Block> out;
    // Closed when the stream closed: every key came, or the point shut down.
    Chan<Empty> ended;
    std::unordered_set<Cid> remaining;
  };

  static Task<void> Nothing() { co_return; }
  static Task<Chan<Block>> Ready(Chan<Block> out) { co_return out; }

  // Closes a subscription's stream and takes it off the keys it still waits for.
  void end(const std::shared_ptr<Sub>& s) REQUIRES(mu_) {
    if (!subs_.erase(s)) return;
    for (const Cid& k : s->remaining) {
      auto it = byKey_.find(k);
      if (it == byKey_.end()) continue;
      std::erase(it->second, s);
      if (it->second.empty()) byKey_.erase(it);
    }
    s->remaining.clear();
    s->out.Close();
    s->ended.Close();
  }

  // Ends the subscription when its context ends; returns at once when it ended otherwise.
  static Task<void> Watch(impl* self, cc::Context ctx, std::shared_ptr<Sub> s) {
    {
      cc::Select sel;
      sel.Done(ctx).Recv(self->closed_).Recv(s->ended);
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    {
      cc::ScopedLock l(self->mu_);
      self->end(s);
    }
    self->watchers_.Done();
  }

  Chan<Empty> closed_;
  cc::Once once_;
  cc::WaitGroup watchers_;
  cc::Mutex mu_;
  bool shut_ GUARDED_BY(mu_) = false;
  std::unordered_map<Cid, std::vector<std::shared_ptr<Sub>>> byKey_ GUARDED_BY(mu_);
  std::unordered_set<std::shared_ptr<Sub>> subs_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<PubSub> New() { return std::make_unique<impl>(); }

}  // namespace ipfs::bitswap::notifications
