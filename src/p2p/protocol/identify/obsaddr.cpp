#include "p2p/protocol/identify/obsaddr.h"

#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/timer.h"

namespace p2p::protocol::identify {

namespace cc = platform::concurrency;
using multiaddr::Multiaddr;

namespace {
// The observer's first component (its IP, in practice): peers behind one address are one
// observer, whatever their ports and ids.
std::string observerGroup(const Multiaddr& m) {
  auto [first, rest] = multiaddr::SplitFirst(m);
  if (!first) return {};
  auto b = first->Bytes();
  return std::string(b.begin(), b.end());
}

std::string key(const Multiaddr& local) {
  auto b = local.Bytes();
  return std::string(b.begin(), b.end());
}
}  // namespace

ObservedAddrSet::ObservedAddrSet(const cc::Context& ctx, Clock now, platform::log::Logger log)
    : clock_(std::move(now)),
      log_(std::move(log)),
      ttl_(core::peerstore::OwnObservedAddrTTL),
      wch_(cc::Chan<newObservation>::Make(observedAddrSetWorkerChannelSize)) {
  auto [wctx, cancel] = cc::WithCancel(ctx);
  cancel_ = cancel;
  running_.Add(1);
  cc::Spawn(cc::ExecutorPool::Network().Executor(),
            [](ObservedAddrSet* s, cc::Context c) -> cc::Task<void> {
              auto op = s->runWorker(std::move(c));
              co_await std::move(op);
              s->running_.Done();
            }(this, wctx));
}

ObservedAddrSet::~ObservedAddrSet() {
  cancel_();
  running_.Wait();
}

std::chrono::steady_clock::time_point ObservedAddrSet::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ObservedAddrSet::Add(const Multiaddr& observed, const Multiaddr& local, const Multiaddr& observer) {
  if (!wch_.TrySend(newObservation{observed, local, observer})) {
    ++dropped_;
    if (log_.Enabled(platform::log::Level::kDebug)) {
      log_.Debug("dropping address observation of " + observed.String() + "; buffer full");
    }
  }
}

cc::Task<void> ObservedAddrSet::runWorker(cc::Context ctx) {
  cc::Ticker ticker(GCInterval);
  for (;;) {
    std::optional<newObservation> obs;
    bool tick = false;
    bool done = false;
    {
      cc::Select sel;
      sel.Recv(wch_, [&](newObservation o) { obs = std::move(o); })
          .Recv(ticker.C(), [&] { tick = true; })
          .Done(ctx, [&] { done = true; });
      co_await cc::AsyncRun(sel);
    }
    if (done) break;
    if (obs) doAdd(*obs);
    if (tick) gc();
  }
  ticker.Stop();
  stopped_ = true;
}

void ObservedAddrSet::doAdd(const newObservation& o) {
  auto t = now();
  std::string group = observerGroup(o.observer);
  std::string k = key(o.local);
  cc::ScopedLock l(mu_);
  ++applied_;
  auto& list = addrs_[k];
  for (auto& a : list) {
    if (a.Addr.Equal(o.observed)) {
      a.SeenBy[group] = observation{t};
      a.LastSeen = t;
      return;
    }
  }
  ObservedAddr a;
  a.Addr = o.observed;
  a.SeenBy[group] = observation{t};
  a.LastSeen = t;
  list.push_back(std::move(a));
}

void ObservedAddrSet::gc() {
  auto t = now();
  cc::ScopedLock l(mu_);
  auto groupAge = ttl_ * ActivationThresh;
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    std::vector<ObservedAddr> kept;
    for (auto& a : it->second) {
      std::erase_if(a.SeenBy, [&](const auto& kv) { return t - kv.second.seenTime > groupAge; });
      if (t - a.LastSeen <= ttl_) kept.push_back(std::move(a));
    }
    if (kept.empty()) {
      it = addrs_.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
}

void ObservedAddrSet::selectInto(const std::vector<ObservedAddr>& list, std::chrono::steady_clock::time_point t,
                                 std::vector<Multiaddr>& out) const {
  for (const auto& a : list) {
    if (t - a.LastSeen <= ttl_ && a.activated()) out.push_back(a.Addr);
  }
}

std::vector<Multiaddr> ObservedAddrSet::Addrs() const {
  auto t = now();
  cc::ScopedLock l(mu_);
  std::vector<Multiaddr> out;
  for (const auto& [k, list] : addrs_) selectInto(list, t, out);
  return out;
}

std::vector<Multiaddr> ObservedAddrSet::AddrsFor(const Multiaddr& local) const {
  auto t = now();
  cc::ScopedLock l(mu_);
  std::vector<Multiaddr> out;
  auto it = addrs_.find(key(local));
  if (it != addrs_.end()) selectInto(it->second, t, out);
  return out;
}

void ObservedAddrSet::SetTTL(std::chrono::nanoseconds ttl) {
  cc::ScopedLock l(mu_);
  ttl_ = ttl;
}

std::chrono::nanoseconds ObservedAddrSet::TTL() const {
  cc::ScopedLock l(mu_);
  return ttl_;
}

size_t ObservedAddrSet::applied() const {
  cc::ScopedLock l(mu_);
  return applied_;
}

size_t ObservedAddrSet::dropped() const { return dropped_; }

}  // namespace p2p::protocol::identify
