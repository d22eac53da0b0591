#include "ipfs/bitswap/session/session.h"

#include <algorithm>

#include "ipfs/bitswap/decision/engine.h"
#include "ipfs/bitswap/getter/getter.h"
#include "ipfs/log/eventlog.h"
#include "platform/crypto/random.h"

namespace ipfs::bitswap::session {

// ---- cidQueue ----

Cid cidQueue::Pop() {
  while (!elems_.empty()) {
    Cid c = std::move(elems_.front());
    elems_.pop_front();
    if (eset_.erase(c)) return c;
  }
  return Cid();
}

void cidQueue::Push(const Cid& c) {
  if (eset_.insert(c).second) elems_.push_back(c);
}

// ---- sessionWants ----

void sessionWants::dropLive(std::unordered_map<Cid, liveWant>::iterator it) {
  if (!it->second.peer.empty()) {
    if (auto l = load_.find(it->second.peer); l != load_.end() && --l->second == 0) load_.erase(l);
  }
  liveWants_.erase(it);
}

std::pair<std::vector<Cid>, sessionWants::Clock::duration> sessionWants::BlocksReceived(const std::vector<Cid>& cids,
                                                                                        bool fromStore) {
  const auto now = Clock::now();
  std::vector<Cid> wanted;
  Clock::duration total{0};
  cc::ScopedLock l(mu_);
  for (const Cid& c : cids) {
    if (!isWanted(c)) continue;
    wanted.push_back(c);
    if (auto it = liveWants_.find(c); it != liveWants_.end()) {
      total += now - it->second.sent;
      dropLive(it);
    }
    // Out of the queue too: a CID queued again while live would otherwise be asked for once
    // more after its block came.
    toFetch_.Remove(c);
    pastWants_.insert(c);
    if (fromStore) takenFromStore_.insert(c);
  }
  return {std::move(wanted), total};
}

std::vector<Cid> sessionWants::GetNextWants(size_t limit, const std::vector<Cid>& newWants) {
  const auto now = Clock::now();
  cc::ScopedLock l(mu_);
  for (const Cid& k : newWants) {
    // Live already: its block serves every request of the session that names it, and is
    // handed out again from the store when it comes (TakeAskedAgain).
    if (liveWants_.count(k)) {
      askedAgain_.insert(k);
    } else {
      toFetch_.Push(k);
    }
  }
  std::vector<Cid> live;
  while (liveWants_.size() < limit && toFetch_.Len() > 0) {
    Cid c = toFetch_.Pop();
    liveWants_[c] = liveWant{now, {}};
    live.push_back(std::move(c));
  }
  return live;
}

std::vector<Cid> sessionWants::TakeReceivedBefore(std::vector<Cid>& ks) {
  std::vector<Cid> past;
  cc::ScopedLock l(mu_);
  std::erase_if(ks, [&](const Cid& k) {
    if (isWanted(k) || !pastWants_.count(k)) return false;
    past.push_back(k);
    return true;
  });
  return past;
}

std::vector<Cid> sessionWants::TakeAskedAgain(const std::vector<Cid>& received) {
  std::vector<Cid> again;
  cc::ScopedLock l(mu_);
  if (askedAgain_.empty()) return again;
  for (const Cid& k : received) {
    if (askedAgain_.erase(k)) again.push_back(k);
  }
  return again;
}

void sessionWants::unassign(liveWant& w) {
  if (w.peer.empty()) return;
  if (auto l = load_.find(w.peer); l != load_.end() && --l->second == 0) load_.erase(l);
  w.peer = ID();
}

std::vector<sessiondata::PartialRequest> sessionWants::AssignPeers(const std::vector<sessiondata::OptimizedPeer>& peers,
                                                                   const std::vector<Cid>& ks) {
  std::vector<sessiondata::PartialRequest> out(peers.size() + 1);
  std::vector<size_t> loads(peers.size(), 0);
  std::vector<bool> usable(peers.size(), false);
  cc::ScopedLock l(mu_);
  bool any = false;
  for (size_t i = 0; i < peers.size(); ++i) {
    out[i].Peers = {peers[i].Peer};
    if (auto it = load_.find(peers[i].Peer); it != load_.end()) loads[i] = it->second;
    usable[i] = !heldBack_.count(peers[i].Peer);
    any = any || usable[i];
  }
  for (const Cid& k : ks) {
    auto it = liveWants_.find(k);
    if (it == liveWants_.end()) continue;
    unassign(it->second);
    if (!any) {
      out.back().Keys.push_back(k);
      continue;
    }
    // The load alone, not load times latency: the latency measured is from want to block, so
    // it already grows with the wants queued ahead at that peer.
    size_t best = peers.size();
    for (size_t i = 0; i < peers.size(); ++i) {
      if (usable[i] && (best == peers.size() || loads[i] < loads[best])) best = i;
    }
    it->second.peer = peers[best].Peer;
    load_[peers[best].Peer]++;
    loads[best]++;
    out[best].Keys.push_back(k);
  }
  std::erase_if(out, [](const sessiondata::PartialRequest& r) { return r.Keys.empty(); });
  return out;
}

void sessionWants::PeerAnswered(const ID& p) {
  cc::ScopedLock l(mu_);
  heldBack_.erase(p);
}

std::vector<Cid> sessionWants::HoldBack(const ID& p) {
  std::vector<Cid> out;
  cc::ScopedLock l(mu_);
  heldBack_.insert(p);
  if (!load_.count(p)) return out;
  for (auto& [c, w] : liveWants_) {
    if (w.peer != p) continue;
    unassign(w);
    out.push_back(c);
  }
  return out;
}

bool sessionWants::HeldBack(const ID& p) {
  cc::ScopedLock l(mu_);
  return heldBack_.count(p) > 0;
}

size_t sessionWants::LiveWantsOf(const ID& p) {
  cc::ScopedLock l(mu_);
  auto it = load_.find(p);
  return it == load_.end() ? 0 : it->second;
}

std::vector<Cid> sessionWants::PrepareBroadcast() {
  const auto now = Clock::now();
  cc::ScopedLock l(mu_);
  std::vector<Cid> live;
  live.reserve(liveWants_.size());
  for (auto& [c, w] : liveWants_) {
    live.push_back(c);
    w.sent = now;
    if (!w.peer.empty()) heldBack_.insert(w.peer);
    unassign(w);
  }
  return live;
}

void sessionWants::CancelPending(const std::vector<Cid>& keys) {
  cc::ScopedLock l(mu_);
  for (const Cid& k : keys) toFetch_.Remove(k);
}

void sessionWants::ForEachUniqDup(const std::vector<Cid>& ks, const std::function<void()>& onUniq,
                                  const std::function<void()>& onDup) {
  size_t uniq = 0, dup = 0;
  {
    cc::ScopedLock l(mu_);
    for (const Cid& c : ks) {
      if (isWanted(c) || takenFromStore_.erase(c)) {
        ++uniq;
      } else if (pastWants_.count(c)) {
        ++dup;
      }
    }
  }
  // Called outside the lock: the operations post to other tasks.
  for (size_t i = 0; i < uniq; ++i) onUniq();
  for (size_t i = 0; i < dup; ++i) onDup();
}

std::vector<Cid> sessionWants::LiveWants() {
  cc::ScopedLock l(mu_);
  std::vector<Cid> out;
  out.reserve(liveWants_.size());
  for (const auto& [c, t] : liveWants_) out.push_back(c);
  return out;
}

Cid sessionWants::RandomLiveWant() {
  auto b = platform::crypto::RandomBytes(8);
  uint64_t r = 0;
  for (uint8_t x : b) r = (r << 8) | x;
  cc::ScopedLock l(mu_);
  if (liveWants_.empty()) return Cid();
  size_t i = r % liveWants_.size();
  for (const auto& [c, t] : liveWants_) {
    if (i-- == 0) return c;
  }
  return Cid();
}

bool sessionWants::HasLiveWants() {
  cc::ScopedLock l(mu_);
  return !liveWants_.empty();
}

bool sessionWants::IsWanted(const Cid& c) {
  cc::ScopedLock l(mu_);
  return isWanted(c);
}

std::vector<Cid> sessionWants::FilterInteresting(const std::vector<Cid>& ks) {
  cc::ScopedLock l(mu_);
  std::vector<Cid> out;
  for (const Cid& c : ks) {
    if (isWanted(c) || pastWants_.count(c)) out.push_back(c);
  }
  return out;
}

// ---- Session ----

Session::Session(const cc::Context& ctx, uint64_t id, std::shared_ptr<sessiondata::WantManager> wm,
                 std::shared_ptr<sessiondata::PeerManager> pm, std::shared_ptr<sessiondata::RequestSplitter> srs,
                 notifications::PubSub& notif, std::chrono::steady_clock::duration initialSearchDelay,
                 DelayFunc periodicSearchDelay)
    : ctx_(ctx),
      wm_(std::move(wm)),
      pm_(std::move(pm)),
      srs_(std::move(srs)),
      incoming_(cc::Chan<std::shared_ptr<op>>::Make(kIncomingBuffer)),
      getterOps_(std::make_shared<opInbox>()),
      latencyReqs_(cc::Chan<cc::Chan<std::chrono::nanoseconds>>::Make()),
      tickDelayReqs_(cc::Chan<std::chrono::steady_clock::duration>::Make()),
      idleTick_(initialSearchDelay),
      periodicSearchTimer_(periodicSearchDelay()),
      initialSearchDelay_(initialSearchDelay),
      periodicSearchDelay_(std::move(periodicSearchDelay)),
      notif_(notif),
      uuid_(decision::NewUUID4()),
      id_(id) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::New(const cc::Context& ctx, uint64_t id, std::shared_ptr<sessiondata::WantManager> wm,
                                      std::shared_ptr<sessiondata::PeerManager> pm,
                                      std::shared_ptr<sessiondata::RequestSplitter> srs, notifications::PubSub& notif,
                                      std::chrono::steady_clock::duration initialSearchDelay,
                                      DelayFunc periodicSearchDelay, const std::shared_ptr<cc::Process>& px,
                                      DelayObserver onIdleArmed, StoredOffer storedOffer) {
  auto s = std::shared_ptr<Session>(new Session(ctx, id, std::move(wm), std::move(pm), std::move(srs), notif,
                                                initialSearchDelay, std::move(periodicSearchDelay)));
  s->onIdleArmed_ = std::move(onIdleArmed);
  s->storedOffer_ = std::move(storedOffer);
  px->Go([s](cc::Context) { return s->run(); });
  return s;
}

cc::Task<void> Session::ReceiveFrom(p2p::core::peer::ID from, std::vector<Cid> ks) {
  std::vector<Cid> stored = ks;
  auto o = ReceiveFrom(std::move(from), std::move(ks), std::move(stored));
  co_await std::move(o);
}

cc::Task<void> Session::ReceiveFrom(p2p::core::peer::ID from, std::vector<Cid> ks, std::vector<Cid> stored) {
  std::vector<Cid> interesting = sw_.FilterInteresting(ks);
  if (interesting.empty()) co_return;
  stored = sw_.FilterInteresting(stored);
  cc::Select sel;
  sel.Send(incoming_, std::make_shared<op>(op{opReceive, std::move(from), std::move(interesting), std::move(stored)}))
      .Done(ctx_);
  auto o = cc::AsyncRun(sel);
  co_await std::move(o);
}

cc::Task<void> Session::TakeStored(std::vector<Cid> ks) {
  std::vector<Cid> wanted;
  for (const Cid& c : ks) {
    if (sw_.IsWanted(c)) wanted.push_back(c);
  }
  if (wanted.empty()) co_return;
  cc::Select sel;
  sel.Send(incoming_, std::make_shared<op>(op{opStored, {}, std::move(wanted), {}})).Done(ctx_);
  auto o = cc::AsyncRun(sel);
  co_await std::move(o);
}

cc::Task<Result<Block>> Session::GetBlock(cc::Context ctx, Cid k) {
  auto self = shared_from_this();
  auto o = getter::AsyncSyncGetBlock(ctx, k, [self](const cc::Context& c, const std::vector<Cid>& ks) {
    return self->GetBlocks(c, ks);
  });
  co_return co_await std::move(o);
}

cc::Task<Result<cc::Chan<Block>>> Session::GetBlocks(cc::Context ctx, std::vector<Cid> ks) {
  ctx = ipfs::log::ContextWithLoggable(ctx, ipfs::log::Loggable(ipfs::log::Metadata{{"GetBlockRequest", uuid_}}));
  std::weak_ptr<opInbox> inbox = getterOps_;
  cc::Context sessCtx = ctx_;
  auto want = [inbox, sessCtx](const cc::Context& rctx, const std::vector<Cid>& keys) {
    if (rctx.Err() || sessCtx.Err()) return;
    if (auto in = inbox.lock()) in->Push(op{opWant, {}, keys});
  };
  auto cancel = [inbox, sessCtx](const std::vector<Cid>& keys) {
    if (sessCtx.Err() || keys.empty()) return;
    if (auto in = inbox.lock()) in->Push(op{opCancel, {}, keys});
  };
  auto o = getter::AsyncGetBlocks(ctx, ctx_, ks, notif_, want, cancel);
  co_return co_await std::move(o);
}

void Session::Want(std::vector<Cid> ks) {
  if (ctx_.Err() || ks.empty()) return;
  getterOps_->Push(op{opWant, {}, std::move(ks)});
}

cc::Task<std::chrono::nanoseconds> Session::GetAverageLatency() {
  auto resp = cc::Chan<std::chrono::nanoseconds>::Make(1);
  bool sent = false;
  {
    cc::Select sel;
    sel.Send(latencyReqs_, resp, [&sent] { sent = true; }).Done(ctx_);
    auto o = cc::AsyncRun(sel);
    co_await std::move(o);
  }
  if (!sent) co_return std::chrono::milliseconds(-1);
  std::chrono::nanoseconds out = std::chrono::milliseconds(-1);
  cc::Select sel;
  sel.Recv(resp, [&out](std::chrono::nanoseconds v) { out = v; }).Done(ctx_);
  auto o = cc::AsyncRun(sel);
  co_await std::move(o);
  co_return out;
}

cc::Task<void> Session::SetBaseTickDelay(std::chrono::steady_clock::duration d) {
  cc::Select sel;
  sel.Send(tickDelayReqs_, d).Done(ctx_);
  auto o = cc::AsyncRun(sel);
  co_await std::move(o);
}

std::chrono::steady_clock::duration Session::idleDelay() const {
  std::chrono::steady_clock::duration base = initialSearchDelay_;
  if (latTotal_.count() != 0) base = baseTickDelay_ + 3 * (latTotal_ / fetchcnt_);
  return base * (1 + consecutiveTicks_);
}

void Session::resetIdleTick() {
  if (!idleTick_.Stop()) idleTick_.C().TryRecv();
  const auto d = idleDelay();
  idleTick_.Reset(d);
  if (onIdleArmed_) onIdleArmed_(d);
}

cc::Task<void> Session::run() {
  auto self = shared_from_this();
  const auto idleC = idleTick_.C();
  const auto periodicC = periodicSearchTimer_.C();
  for (;;) {
    std::shared_ptr<op> got;
    int which = -1;
    cc::Chan<std::chrono::nanoseconds> latResp;
    std::chrono::steady_clock::duration newDelay{};
    {
      cc::Select sel;
      sel.Recv(incoming_, [&got](std::shared_ptr<op> o) { got = std::move(o); })
          .Recv(getterOps_->signal)
          .Recv(idleC)
          .Recv(periodicC)
          .Recv(latencyReqs_, [&latResp](cc::Chan<std::chrono::nanoseconds> r) { latResp = r; })
          .Recv(tickDelayReqs_, [&newDelay](std::chrono::steady_clock::duration d) { newDelay = d; })
          .Done(ctx_);
      auto o = cc::AsyncRun(sel);
      which = static_cast<int>(co_await std::move(o));
    }
    switch (which) {
      case 0: {
        // Batches that queued up meanwhile from the same peer are handled as one: the same
        // accounting, one round of cancels and refills instead of one per batch.
        std::vector<std::shared_ptr<op>> ops{got};
        while (ops.size() < kIncomingBuffer) {
          auto more = incoming_.TryRecv();
          if (!more || !more->ok) break;
          ops.push_back(std::move(more->value));
        }
        for (size_t i = 0; i < ops.size();) {
          op merged = std::move(*ops[i]);
          size_t j = i + 1;
          for (; j < ops.size() && ops[j]->type == opReceive && merged.type == opReceive && ops[j]->from == merged.from; ++j) {
            merged.keys.insert(merged.keys.end(), ops[j]->keys.begin(), ops[j]->keys.end());
            merged.stored.insert(merged.stored.end(), ops[j]->stored.begin(), ops[j]->stored.end());
          }
          auto o = handleOp(std::move(merged));
          co_await std::move(o);
          i = j;
        }
        break;
      }
      case 1: {
        std::deque<op> ops;
        {
          cc::ScopedLock l(getterOps_->mu);
          ops.swap(getterOps_->q);
        }
        for (auto& x : ops) {
          auto o = handleOp(std::move(x));
          co_await std::move(o);
        }
        break;
      }
      case 2: {
        auto o = handleIdleTick();
        co_await std::move(o);
        break;
      }
      case 3: {
        auto o = handlePeriodicSearch();
        co_await std::move(o);
        break;
      }
      case 4:
        latResp.TrySend(fetchcnt_ == 0 ? std::chrono::nanoseconds(0)
                                       : std::chrono::duration_cast<std::chrono::nanoseconds>(latTotal_) / fetchcnt_);
        break;
      case 5:
        baseTickDelay_ = newDelay;
        break;
      default: {
        auto o = handleShutdown();
        co_await std::move(o);
        co_return;
      }
    }
  }
}

cc::Task<void> Session::handleOp(op o) {
  switch (o.type) {
    case opReceive: {
      auto t = handleReceive(std::move(o.from), std::move(o.keys), std::move(o.stored));
      co_await std::move(t);
      break;
    }
    case opWant: {
      auto t = wantBlocks(std::move(o.keys));
      co_await std::move(t);
      break;
    }
    case opCancel:
      sw_.CancelPending(o.keys);
      break;
    case opDisconnect: {
      auto t = handleDisconnect(std::move(o.from));
      co_await std::move(t);
      break;
    }
    case opStored: {
      auto [wanted, totalLatency] = sw_.BlocksReceived(o.keys, true);
      if (wanted.empty()) break;
      auto t = takeReceived(std::move(wanted), totalLatency);
      co_await std::move(t);
      break;
    }
  }
}

cc::Task<void> Session::handleReceive(p2p::core::peer::ID from, std::vector<Cid> ks, std::vector<Cid> stored) {
  if (!from.empty()) {
    size_t uniq = 0, dup = 0;
    sw_.ForEachUniqDup(ks, [&uniq] { ++uniq; }, [&dup] { ++dup; });
    {
      auto t = srs_->RecordBlocks(uniq, dup);
      co_await std::move(t);
    }
    if (!ks.empty()) {
      sw_.PeerAnswered(from);
      auto t = pm_->RecordPeerResponse(from, ks);
      co_await std::move(t);
    }
  }
  // A block dropped on arrival (nobody wanted it yet when it was looked at) reached no getter:
  // its want stays live until a stored copy comes.
  auto [wanted, totalLatency] = sw_.BlocksReceived(stored);
  if (wanted.empty()) co_return;
  auto t = takeReceived(std::move(wanted), totalLatency);
  co_await std::move(t);
}

cc::Task<void> Session::takeReceived(std::vector<Cid> wanted, std::chrono::steady_clock::duration totalLatency) {
  {
    auto t = pm_->RecordCancels(wanted);
    co_await std::move(t);
  }
  {
    auto t = wm_->CancelReceived(ctx_, wanted, id_);
    co_await std::move(t);
  }
  idleTick_.Stop();
  fetchcnt_ += static_cast<int64_t>(wanted.size());
  latTotal_ += totalLatency;
  consecutiveTicks_ = 0;
  // Requests that began waiting for these while they were live may have missed them.
  if (auto again = sw_.TakeAskedAgain(wanted); !again.empty()) {
    auto t = offerAgain(std::move(again));
    co_await std::move(t);
  }
  {
    auto t = wantBlocks({});
    co_await std::move(t);
  }
  resetIdleTick();
}

cc::Task<void> Session::offerAgain(std::vector<Cid> ks) {
  std::vector<Cid> missing = ks;
  if (storedOffer_) {
    auto t = storedOffer_(std::move(ks));
    missing = co_await std::move(t);
  }
  if (missing.empty()) co_return;
  auto t = wantBlocks(std::move(missing));
  co_await std::move(t);
}

cc::Task<void> Session::wantBlocks(std::vector<Cid> newks) {
  // Received already: the request asking now began waiting after the block was handed out.
  if (storedOffer_ && !newks.empty()) {
    if (auto past = sw_.TakeReceivedBefore(newks); !past.empty()) {
      auto t = storedOffer_(std::move(past));
      auto missing = co_await std::move(t);
      newks.insert(newks.end(), missing.begin(), missing.end());
      if (newks.empty()) co_return;
    }
  }
  auto op1 = pm_->GetOptimizedPeers();
  auto peers = co_await std::move(op1);
  const size_t limit = peers.empty() ? broadcastLiveWantsLimit : targetedLiveWantsLimit;
  std::vector<Cid> ks = sw_.GetNextWants(limit, newks);
  if (ks.empty()) co_return;
  auto t = sendWants(std::move(ks));
  co_await std::move(t);
}

cc::Task<void> Session::sendWants(std::vector<Cid> ks) {
  auto op = pm_->GetOptimizedPeers();
  auto peers = co_await std::move(op);
  // One peer per want: asking several for the same block brings every copy but the first as
  // a duplicate, all of it on the links the fetch shares. Wants no peer may take (every one is
  // held back, or none is known) go to every peer.
  for (auto& pr : sw_.AssignPeers(peers, ks)) {
    std::optional<std::vector<p2p::core::peer::ID>> recorded;
    if (!pr.Peers.empty()) recorded = pr.Peers;
    auto t1 = pm_->RecordPeerRequests(std::move(recorded), pr.Keys);
    co_await std::move(t1);
    auto t2 = wm_->WantBlocks(ctx_, pr.Keys, pr.Peers, id_);
    co_await std::move(t2);
  }
}

void Session::PeerDisconnected(p2p::core::peer::ID p) {
  if (ctx_.Err() || p.empty()) return;
  getterOps_->Push(op{opDisconnect, std::move(p), {}});
}

cc::Task<void> Session::handleDisconnect(p2p::core::peer::ID p) {
  // Held back first, so that the peers asked for below, and every later choice, leave it out
  // even while its peer manager still lists it.
  std::vector<Cid> ks = sw_.HoldBack(p);
  {
    auto t = pm_->RemovePeer(p);
    co_await std::move(t);
  }
  // A lost connection is news, not more of the same silence: the search starts again at once
  // and the idle waits from their shortest. A peer that restarted (its reset is what most often
  // ends a connection in the middle of a fetch) is back by then, and the search connects to it
  // again; waiting out a long idle back-off instead left the fetch standing for tens of seconds.
  if (sw_.HasLiveWants()) {
    consecutiveTicks_ = 0;
    pm_->FindMorePeers(ctx_, sw_.RandomLiveWant());
    resetIdleTick();
  }
  if (ks.empty()) co_return;
  auto t = sendWants(std::move(ks));
  co_await std::move(t);
}

cc::Task<void> Session::handleIdleTick() {
  std::vector<Cid> live = sw_.PrepareBroadcast();
  {
    auto t = pm_->RecordPeerRequests(std::nullopt, live);
    co_await std::move(t);
  }
  {
    auto t = wm_->WantBlocks(ctx_, live, {}, id_);
    co_await std::move(t);
  }
  if (!live.empty() && consecutiveTicks_ == 0) pm_->FindMorePeers(ctx_, live.front());
  // The tick has fired: re-arm it without a stale value in its channel.
  idleTick_.C().TryRecv();
  const auto d = idleDelay();
  idleTick_.Reset(d);
  if (onIdleArmed_) onIdleArmed_(d);
  if (sw_.HasLiveWants()) consecutiveTicks_++;
}

cc::Task<void> Session::handlePeriodicSearch() {
  Cid randomWant = sw_.RandomLiveWant();
  if (!randomWant.Defined()) co_return;
  pm_->FindMorePeers(ctx_, randomWant);
  auto t = wm_->WantBlocks(ctx_, {randomWant}, {}, id_);
  co_await std::move(t);
  periodicSearchTimer_.Reset(periodicSearchDelay_());
}

cc::Task<void> Session::handleShutdown() {
  idleTick_.Stop();
  std::vector<Cid> live = sw_.LiveWants();
  auto t = wm_->CancelWants(ctx_, live, {}, id_);
  co_await std::move(t);
}

}  // namespace ipfs::bitswap::session
