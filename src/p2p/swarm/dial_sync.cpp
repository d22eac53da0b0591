#include "p2p/swarm/dial_sync.h"

#include "platform/concurrency/executor.h"

namespace p2p::swarm {

namespace cc = platform::concurrency;

struct DialSync::ActiveDial {
  core::peer::ID id;
  cc::Mutex refCntLk;
  int refCnt GUARDED_BY(refCntLk) = 0;
  cc::CancelFunc cancel;
  // Written once by the dial coroutine before `waitch` is closed; read only after that.
  std::optional<platform::Result<SwarmConnPtr>> outcome;
  cc::Chan<cc::Empty> waitch = cc::Chan<cc::Empty>::Make(0);

  void incref() {
    cc::ScopedLock l(refCntLk);
    ++refCnt;
  }
};

DialSync::DialSync(DialFunc dialFunc) : dialFunc_(std::move(dialFunc)) {}

DialSync::~DialSync() {
  {
    cc::ScopedLock l(dialsLk_);
    for (auto& [id, ad] : dials_) ad->cancel();
  }
  running_.Wait();
}

size_t DialSync::ActiveDials() const {
  cc::ScopedLock l(dialsLk_);
  return dials_.size();
}

int DialSync::Holders(const core::peer::ID& p) const {
  cc::ScopedLock l(dialsLk_);
  auto it = dials_.find(p);
  if (it == dials_.end()) return 0;
  cc::ScopedLock rl(it->second->refCntLk);
  return it->second->refCnt;
}

namespace {
Task<void> runDial(DialFunc fn, cc::Context ctx, core::peer::ID id,
                   std::function<void(platform::Result<SwarmConnPtr>)> finish) {
  auto op = fn(ctx, id);
  platform::Result<SwarmConnPtr> r = co_await std::move(op);
  finish(std::move(r));
}
}  // namespace

std::shared_ptr<DialSync::ActiveDial> DialSync::getActiveDial(const core::peer::ID& p) {
  cc::ScopedLock l(dialsLk_);
  auto it = dials_.find(p);
  std::shared_ptr<ActiveDial> ad;
  if (it != dials_.end()) {
    ad = it->second;
  } else {
    auto [ctx, cancel] = cc::WithCancel(cc::Background());
    ad = std::make_shared<ActiveDial>();
    ad->id = p;
    ad->cancel = cancel;
    dials_.emplace(p, ad);
    running_.Add(1);
    // start: the outcome is stored unchanged, then every waiter is woken, then the dial's own
    // context ends.
    auto finish = [this, ad](platform::Result<SwarmConnPtr> r) {
      ad->outcome.emplace(std::move(r));
      ad->waitch.Close();
      ad->cancel();
      running_.Done();
    };
    cc::Spawn(cc::ExecutorPool::Network().Executor(), runDial(dialFunc_, ctx, p, std::move(finish)));
  }
  ad->incref();
  return ad;
}

void DialSync::decref(const std::shared_ptr<ActiveDial>& ad) {
  bool last;
  {
    cc::ScopedLock l(ad->refCntLk);
    last = --ad->refCnt <= 0;
  }
  if (!last) return;
  cc::ScopedLock dl(dialsLk_);
  cc::ScopedLock rl(ad->refCntLk);
  if (ad->refCnt <= 0) {
    ad->cancel();
    auto it = dials_.find(ad->id);
    if (it != dials_.end() && it->second == ad) dials_.erase(it);
  }
}

Task<platform::Result<SwarmConnPtr>> DialSync::DialLock(cc::Context ctx, core::peer::ID p) {
  // A caller whose context has already ended wants no connection: starting the dial anyway
  // could connect the peer after that caller gave up.
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  std::shared_ptr<ActiveDial> ad = getActiveDial(p);
  bool done = false;
  {
    cc::Select sel;
    sel.Recv(ad->waitch, [&] { done = true; }).Done(ctx);
    co_await cc::AsyncRun(sel);
  }
  decref(ad);
  if (!done) co_return std::unexpected(ctx.Err().value_or(cc::Canceled()));
  co_return *ad->outcome;
}

void DialSync::CancelAll() {
  cc::ScopedLock l(dialsLk_);
  for (auto& [id, ad] : dials_) ad->cancel();
}

void DialSync::CancelDial(const core::peer::ID& p) {
  cc::ScopedLock l(dialsLk_);
  if (auto it = dials_.find(p); it != dials_.end()) it->second->cancel();
}

}  // namespace p2p::swarm
