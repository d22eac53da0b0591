#include "ipfs/bitswap/sessionpeermanager/sessionpeermanager.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/crypto/random.h"

namespace ipfs::bitswap::sessionpeermanager {

SessionPeerManager::SessionPeerManager(const cc::Context& ctx, uint64_t id, std::shared_ptr<decision::PeerTagger> tagger,
                                       std::shared_ptr<sessiondata::PeerProviderFinder> providerFinder)
    : ctx_(ctx),
      tagger_(std::move(tagger)),
      providerFinder_(std::move(providerFinder)),
      tag_("bs-ses-" + std::to_string(id)),
      id_(id),
      peerMessages_(cc::Chan<peerMessage>::Make(16)),
      timeouts_(std::make_shared<timeoutInbox>()) {}

SessionPeerManager::~SessionPeerManager() = default;

std::shared_ptr<SessionPeerManager> SessionPeerManager::New(
    const cc::Context& ctx, uint64_t id, std::shared_ptr<decision::PeerTagger> tagger,
    std::shared_ptr<sessiondata::PeerProviderFinder> providerFinder, const std::shared_ptr<cc::Process>& px) {
  auto spm = std::shared_ptr<SessionPeerManager>(new SessionPeerManager(ctx, id, std::move(tagger), std::move(providerFinder)));
  spm->px_ = px;
  px->Go([spm](cc::Context) { return spm->run(); });
  return spm;
}

// ---- latency tracking ----

void SessionPeerManager::latencyTracker::SetupRequests(
    const std::vector<Cid>& ks, Clock::duration timeout,
    const std::function<cc::TimerQueue::Callback(const Cid&)>& onTimeout) {
  const auto now = Clock::now();
  for (const Cid& k : ks) {
    if (requests.count(k)) continue;
    requestData rd;
    rd.startedAt = now;
    rd.timeoutFunc = cc::TimerQueue::Shared().Schedule(now + timeout, onTimeout(k));
    requests.emplace(k, rd);
  }
}

std::pair<SessionPeerManager::Clock::duration, bool> SessionPeerManager::latencyTracker::CheckDuration(
    const Cid& k) const {
  auto it = requests.find(k);
  if (it == requests.end()) return {Clock::duration{0}, false};
  return {Clock::now() - it->second.startedAt, true};
}

void SessionPeerManager::latencyTracker::RemoveRequest(const Cid& k) {
  auto it = requests.find(k);
  if (it == requests.end()) return;
  cc::TimerQueue::Shared().Cancel(it->second.timeoutFunc);
  requests.erase(it);
}

void SessionPeerManager::latencyTracker::RecordCancel(const std::vector<Cid>& ks) {
  for (const Cid& k : ks) {
    if (auto it = requests.find(k); it != requests.end()) it->second.wasCancelled = true;
  }
}

bool SessionPeerManager::latencyTracker::WasCancelled(const Cid& k) const {
  auto it = requests.find(k);
  return it != requests.end() && it->second.wasCancelled;
}

void SessionPeerManager::latencyTracker::Shutdown() {
  for (auto& [k, rd] : requests) cc::TimerQueue::Shared().Cancel(rd.timeoutFunc);
}

void SessionPeerManager::peerData::AdjustLatency(const Cid& k, bool hasFallback, Clock::duration fallback) {
  auto [latency, found] = lt.CheckDuration(k);
  lt.RemoveRequest(k);
  if (!found) {
    latency = fallback;
    found = hasFallback;
  }
  if (!found) return;
  if (hasLatency) {
    const double v = static_cast<double>(this->latency.count()) * 0.5 + static_cast<double>(latency.count()) * 0.5;
    this->latency = Clock::duration(static_cast<Clock::rep>(std::trunc(v)));
  } else {
    this->latency = latency;
    hasLatency = true;
  }
}

// ---- posting ----

cc::Task<bool> SessionPeerManager::post(peerMessage m, cc::Context also) {
  bool sent = false;
  cc::Select sel;
  sel.Send(peerMessages_, std::move(m), [&sent] { sent = true; }).Done(ctx_).Done(also);
  auto op = cc::AsyncRun(sel);
  co_await std::move(op);
  co_return sent;
}

cc::Task<void> SessionPeerManager::RecordPeerResponse(ID p, std::vector<Cid> ks) {
  auto op = post([p = std::move(p), ks = std::move(ks)](SessionPeerManager& m) { m.recordResponse(p, ks); });
  co_await std::move(op);
}

cc::Task<void> SessionPeerManager::RemovePeer(ID p) {
  auto op = post([p = std::move(p)](SessionPeerManager& m) { m.removePeer(p); });
  co_await std::move(op);
}

cc::Task<bool> SessionPeerManager::HasPeer(ID p) {
  auto resp = cc::Chan<bool>::Make(1);
  auto op = post([resp, p = std::move(p)](SessionPeerManager& m) { resp.TrySend(m.activePeers_.count(p) > 0); });
  if (!co_await std::move(op)) co_return false;
  bool out = false;
  cc::Select sel;
  sel.Recv(resp, [&out](bool v, bool ok) { out = ok && v; }).Done(ctx_);
  auto wait = cc::AsyncRun(sel);
  co_await std::move(wait);
  co_return out;
}

cc::Task<void> SessionPeerManager::RecordCancels(std::vector<Cid> ks) {
  auto op = post([ks = std::move(ks)](SessionPeerManager& m) {
    for (auto& [p, data] : m.activePeers_) data.lt.RecordCancel(ks);
  });
  co_await std::move(op);
}

cc::Task<void> SessionPeerManager::RecordPeerRequests(std::optional<std::vector<ID>> peers, std::vector<Cid> ks) {
  auto op = post([peers = std::move(peers), ks = std::move(ks)](SessionPeerManager& m) { m.handleRequests(peers, ks); });
  co_await std::move(op);
}

cc::Task<void> SessionPeerManager::SetTimeoutDuration(std::chrono::steady_clock::duration d) {
  auto op = post([d](SessionPeerManager& m) { m.timeoutDuration_ = d; });
  co_await std::move(op);
}

cc::Task<std::vector<OptimizedPeer>> SessionPeerManager::GetOptimizedPeers() {
  auto resp = cc::Chan<std::vector<OptimizedPeer>>::Make(1);
  auto op = post([resp](SessionPeerManager& m) { resp.TrySend(m.getPeers()); });
  if (!co_await std::move(op)) co_return std::vector<OptimizedPeer>{};
  std::vector<OptimizedPeer> out;
  cc::Select sel;
  sel.Recv(resp, [&out](std::vector<OptimizedPeer> v) { out = std::move(v); }).Done(ctx_);
  auto wait = cc::AsyncRun(sel);
  co_await std::move(wait);
  co_return out;
}

// One search at a time: asked again while one runs, the newest ask waits for its end and
// replaces any older waiting one. Disconnections, idle ticks and the periodic search may all
// ask at once; each its own search would pile up without a bound.
void SessionPeerManager::FindMorePeers(const cc::Context& ctx, const Cid& c) {
  {
    cc::ScopedLock l(searchMu_);
    if (searching_) {
      nextSearch_ = std::make_pair(ctx, c);
      return;
    }
    searching_ = true;
  }
  auto self = shared_from_this();
  cc::Context cx = ctx;
  Cid k = c;
  if (!px_->Go([self, cx, k](cc::Context) { return self->findMorePeers(cx, k); })) {
    cc::ScopedLock l(searchMu_);
    searching_ = false;
    nextSearch_.reset();
  }
}

cc::Task<void> SessionPeerManager::findMorePeers(cc::Context ctx, Cid c) {
  for (;;) {
    searchesStarted_.fetch_add(1, std::memory_order_relaxed);
    auto op = providerFinder_->FindProvidersAsync(ctx, c);
    cc::Chan<ID> found = co_await std::move(op);
    for (;;) {
      auto recv = cc::AsyncRecv(found);
      auto [p, ok] = co_await std::move(recv);
      if (!ok) break;
      auto post1 = post([p](SessionPeerManager& m) { m.handlePeerFound(p); }, ctx);
      co_await std::move(post1);
    }
    cc::ScopedLock l(searchMu_);
    if (!nextSearch_) {
      searching_ = false;
      co_return;
    }
    std::tie(ctx, c) = std::move(*nextSearch_);
    nextSearch_.reset();
  }
}

// ---- the loop ----

cc::Task<void> SessionPeerManager::run() {
  for (;;) {
    peerMessage m;
    bool timedOut = false;
    {
      cc::Select sel;
      sel.Recv(peerMessages_, [&m](peerMessage v) { m = std::move(v); })
          .Recv(timeouts_->signal, [&timedOut] { timedOut = true; })
          .Done(ctx_);
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (m) {
      m(*this);
    } else if (timedOut) {
      std::deque<peerMessage> fired;
      {
        cc::ScopedLock l(timeouts_->mu);
        fired.swap(timeouts_->q);
      }
      for (auto& f : fired) f(*this);
    } else {
      break;
    }
  }
  handleShutdown();
}

void SessionPeerManager::tag(const ID& p, int value) {
  if (tagger_) tagger_->TagPeer(p, tag_, value);
}

void SessionPeerManager::handlePeerFound(const ID& p) {
  if (activePeers_.count(p)) return;
  activePeers_.emplace(p, peerData{});
  unoptimizedPeersArr_.push_back(p);
  tag(p, unoptimizedTagValue);
}

void SessionPeerManager::removeOptimized(const ID& p) {
  auto it = std::find(optimizedPeersArr_.begin(), optimizedPeersArr_.end(), p);
  if (it != optimizedPeersArr_.end()) optimizedPeersArr_.erase(it);
}

void SessionPeerManager::removeUnoptimized(const ID& p) {
  auto it = std::find(unoptimizedPeersArr_.begin(), unoptimizedPeersArr_.end(), p);
  if (it == unoptimizedPeersArr_.end()) return;
  *it = unoptimizedPeersArr_.back();
  unoptimizedPeersArr_.pop_back();
}

void SessionPeerManager::insertPeer(const ID& p, peerData& data) {
  if (!data.hasLatency) {
    unoptimizedPeersArr_.push_back(p);
    return;
  }
  // The first peer strictly slower: equal latencies keep the earlier peers first.
  auto pos = std::upper_bound(optimizedPeersArr_.begin(), optimizedPeersArr_.end(), data.latency,
                              [this](Clock::duration lat, const ID& q) { return lat < activePeers_.at(q).latency; });
  optimizedPeersArr_.insert(pos, p);
}

void SessionPeerManager::recordResponse(const ID& p, const std::vector<Cid>& ks) {
  auto it = activePeers_.find(p);
  const bool wasActive = it != activePeers_.end();
  bool hadLatency = false;
  if (wasActive) {
    hadLatency = it->second.hasLatency;
    if (hadLatency) {
      removeOptimized(p);
    } else {
      removeUnoptimized(p);
    }
  } else {
    it = activePeers_.emplace(p, peerData{}).first;
  }
  peerData& data = it->second;
  for (const Cid& k : ks) {
    auto [fallback, present] = broadcastLatency_.CheckDuration(k);
    data.AdjustLatency(k, present, fallback);
  }
  if (!wasActive || hadLatency != data.hasLatency) {
    tag(p, data.hasLatency ? optimizedTagValue : unoptimizedTagValue);
  }
  insertPeer(p, data);
}

void SessionPeerManager::handleRequests(const std::optional<std::vector<ID>>& peers, const std::vector<Cid>& ks) {
  std::weak_ptr<timeoutInbox> inbox = timeouts_;
  if (!peers) {
    broadcastLatency_.SetupRequests(ks, timeoutDuration_, [inbox](const Cid& k) -> cc::TimerQueue::Callback {
      return [inbox, k] {
        if (auto in = inbox.lock()) in->Push([k](SessionPeerManager& m) { m.broadcastLatency_.RemoveRequest(k); });
      };
    });
    return;
  }
  for (const ID& p : *peers) {
    auto it = activePeers_.find(p);
    if (it == activePeers_.end()) continue;
    it->second.lt.SetupRequests(ks, timeoutDuration_, [inbox, p](const Cid& k) -> cc::TimerQueue::Callback {
      return [inbox, p, k] {
        if (auto in = inbox.lock()) in->Push([p, k](SessionPeerManager& m) { m.handlePeerTimeout(p, k); });
      };
    });
  }
}

void SessionPeerManager::removePeer(const ID& p) {
  auto it = activePeers_.find(p);
  if (it == activePeers_.end()) return;
  if (it->second.hasLatency) {
    removeOptimized(p);
  } else {
    removeUnoptimized(p);
  }
  it->second.lt.Shutdown();
  if (tagger_) tagger_->UntagPeer(p, tag_);
  activePeers_.erase(it);
}

void SessionPeerManager::handlePeerTimeout(const ID& p, const Cid& k) {
  auto it = activePeers_.find(p);
  // Removed meanwhile (disconnected): a time-out already queued must not bring it back.
  if (it == activePeers_.end()) return;
  if (it != activePeers_.end() && it->second.lt.WasCancelled(k)) {
    it->second.lt.RemoveRequest(k);
    return;
  }
  recordResponse(p, {k});
}

std::vector<OptimizedPeer> SessionPeerManager::getPeers() {
  std::vector<size_t> perm(unoptimizedPeersArr_.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  {
    auto seed = platform::crypto::RandomBytes(8);
    uint64_t s = 0;
    for (uint8_t b : seed) s = (s << 8) | b;
    std::mt19937_64 rng(s);
    std::shuffle(perm.begin(), perm.end(), rng);
  }
  size_t count = std::min(unoptimizedPeersArr_.size() + optimizedPeersArr_.size(), maxOptimizedPeers);
  std::vector<OptimizedPeer> out;
  out.reserve(count);
  const double best = optimizedPeersArr_.empty()
                          ? 0
                          : static_cast<double>(activePeers_.at(optimizedPeersArr_.front()).latency.count());
  for (const ID& p : optimizedPeersArr_) {
    if (out.size() >= count) break;
    const double lat = static_cast<double>(activePeers_.at(p).latency.count());
    out.push_back({p, lat > 0 ? best / lat : 1.0});
  }
  for (size_t i : perm) {
    if (out.size() >= count) break;
    out.push_back({unoptimizedPeersArr_[i], 0});
  }
  return out;
}

void SessionPeerManager::handleShutdown() {
  for (auto& [p, data] : activePeers_) {
    if (tagger_) tagger_->UntagPeer(p, tag_);
    data.lt.Shutdown();
  }
  // Broadcast time-outs find no inbox once this manager is gone; cancel them now anyway.
  broadcastLatency_.Shutdown();
}

}  // namespace ipfs::bitswap::sessionpeermanager
