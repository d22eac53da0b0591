#include "ipfs/bitswap/session/session.h"

#include <algorithm>

#include "ipfs/bitswap/decision/engine.h"
#include "ipfs/bitswap/getter/getter.h"
#include "ipfs/log/eventlog.h"
#include "platform/crypto/random.h"

namespace ipfs::bitswap::session {

namespace {

const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("bitswap_session"));
  return *log;
}

}  // namespace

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

namespace {

// The same on every node: FNV-1a over the two byte strings, then a final mix so that peers
// whose ids share a long prefix still spread.
uint64_t ownerScore(const Cid& c, const ID& p) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&h](const uint8_t* d, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= d[i];
      h *= 1099511628211ull;
    }
  };
  const auto& cb = c.ToBytes();
  add(cb.data(), cb.size());
  add(reinterpret_cast<const uint8_t*>(p.raw().data()), p.raw().size());
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

ID sessionWants::Owner(const Cid& c, const ID& self, const std::vector<ID>& cofetchers) {
  ID owner = self;
  uint64_t best = ownerScore(c, self);
  for (const ID& p : cofetchers) {
    const uint64_t s = ownerScore(c, p);
    if (s > best || (s == best && p.raw() < owner.raw())) {
      best = s;
      owner = p;
    }
  }
  return owner;
}

void sessionWants::dropLive(std::unordered_map<Cid, liveWant>::iterator it) {
  unassign(it->second);
  liveWants_.erase(it);
}

std::pair<std::vector<Cid>, sessionWants::Clock::duration> sessionWants::BlocksReceived(const std::vector<Cid>& cids,
                                                                                        bool fromStore, const ID& from,
                                                                                        Clock::time_point now) {
  std::vector<Cid> wanted;
  Clock::duration total{0};
  cc::ScopedLock l(mu_);
  peerInfo* sender = nullptr;
  if (!from.empty()) sender = &peers_[from];
  bool turnTaken = false;
  for (const Cid& c : cids) {
    if (!isWanted(c)) continue;
    wanted.push_back(c);
    if (auto it = liveWants_.find(c); it != liveWants_.end()) {
      liveWant& w = it->second;
      const auto lat = now - w.sent;
      total += lat;
      if (sender != nullptr && w.peer == from) {
        // Only a want given to this peer alone measures its round trip.
        sender->minLatency = sender->minLatency ? std::min(*sender->minLatency, lat) : lat;
        minLatency_ = minLatency_ ? std::min(*minLatency_, lat) : lat;
        if (!turnTaken) {
          // One sample per answer: the blocks of one message came together.
          turnTaken = true;
          const auto since = sender->lastAnswer && *sender->lastAnswer > w.sent ? *sender->lastAnswer : w.sent;
          const auto t = now - since;
          sender->turn = sender->turn ? (*sender->turn + t) / 2 : t;
          sender->turns++;
        }
        if (const auto d = deadlineOf(w); !d || now <= *d) {
          if (++sender->inTime >= kInTimeToRelax) {
            sender->inTime = 0;
            sender->patience = std::max(0, sender->patience - 1);
          }
        }
      }
      dropLive(it);
    }
    // Out of the queue too: a CID queued again while live would otherwise be asked for once
    // more after its block came.
    toFetch_.Remove(c);
    pastWants_.insert(c);
    if (fromStore) takenFromStore_.insert(c);
  }
  if (sender != nullptr && !wanted.empty()) sender->lastAnswer = now;
  catchUp(now);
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
  w.atCofetcher = false;
  w.caughtUp.reset();
  w.restarted.reset();
  w.lacked.reset();
  if (w.peer.empty()) return;
  if (auto l = load_.find(w.peer); l != load_.end() && --l->second == 0) load_.erase(l);
  w.peer = ID();
}

bool sessionWants::isSource(const ID& p) const {
  auto it = peers_.find(p);
  return it != peers_.end() && it->second.holder && !it->second.cofetcher;
}

void sessionWants::catchUp(Clock::time_point now) {
  // The oldest sending among the wants still waiting at holders.
  std::optional<Clock::time_point> oldest;
  for (const auto& [c, w] : liveWants_) {
    if (!w.peer.empty() && isSource(w.peer) && (!oldest || w.sent < *oldest)) oldest = w.sent;
  }
  for (auto& [c, w] : liveWants_) {
    if (w.atCofetcher && !w.caughtUp && (!oldest || w.sent < *oldest)) w.caughtUp = now;
  }
}

std::optional<sessionWants::Clock::time_point> sessionWants::deadlineOf(const liveWant& w) const {
  if (w.peer.empty()) return std::nullopt;
  if (w.lacked) return w.lacked;
  const auto wait = waitFor(w.peer) * (1 << w.rounds);
  Clock::time_point start = w.sent;
  if (w.restarted) start = std::max(start, *w.restarted);
  // A peer that serves this node serves its wants in turn: each waits from the latest sign of
  // that, the block before it landing or the next message starting to arrive.
  const auto it = peers_.find(w.peer);
  const peerInfo* info = it == peers_.end() ? nullptr : &it->second;
  const std::optional<Clock::time_point> serving = info ? servingSince(*info) : std::nullopt;
  if (w.atCofetcher) {
    // It can have the block only once a holder has sent it.
    if (!w.caughtUp) return start + std::max<Clock::duration>(wait, kMaxAnchorWait);
    start = std::max(start, *w.caughtUp);
    // A co-fetcher that serves this node may still be fetching this very block: its other
    // blocks show that it is busy, not that it has this one. Its grace is one more wait at
    // most, enough for a copy queued behind its uploads to the other fetchers; a want held
    // there longer keeps the holders idle while the co-fetchers wait on each other.
    if (serving) return std::min(std::max(start, *serving), start + wait) + wait;
    return start + wait;
  }
  if (!serving) return start + wait;
  // A holder's wanted blocks that keep landing show it serving this very session: each want waits
  // from the last of them. A message only starting to arrive shows less (its body may never come,
  // or carry no block of the session), so it buys one more wait at most, as at a co-fetcher: a
  // holder that starts messages it never finishes cannot hold a want longer than that.
  if (info->lastAnswer) start = std::max(start, *info->lastAnswer);
  if (info->lastArriving) return std::min(std::max(start, *info->lastArriving), start + wait) + wait;
  return start + wait;
}

std::optional<sessionWants::Clock::time_point> sessionWants::servingSince(const peerInfo& i) {
  if (!i.holder) return std::nullopt;
  if (i.lastAnswer && i.lastArriving) return std::max(*i.lastAnswer, *i.lastArriving);
  return i.lastAnswer ? i.lastAnswer : i.lastArriving;
}

sessionWants::Clock::duration sessionWants::waitFor(const ID& p) const {
  // A guess: the shortest round trip the session has measured.
  Clock::duration rtt = minLatency_ ? *minLatency_ : Clock::duration(kDefaultRtt);
  int patience = 0;
  if (auto it = peers_.find(p); it != peers_.end()) {
    const peerInfo& i = it->second;
    patience = i.patience;
    if (i.minLatency) {
      rtt = std::max(*i.minLatency, i.turn ? *i.turn : Clock::duration::zero());
      if (i.turns < kTurnsToTrust) rtt = std::max<Clock::duration>(rtt, kDefaultRtt);
    } else if (i.cofetcher) {
      // Fetching the block itself: its answer comes after its own fetch, not in a round trip
      // of this session's.
      rtt = kDefaultRtt;
    }
  }
  return std::max<Clock::duration>(minWait_, kWaitRtts * rtt) * (1 << patience);
}

sessionWants::Clock::duration sessionWants::WaitFor(const ID& p) {
  cc::ScopedLock l(mu_);
  return waitFor(p);
}

std::vector<ID> sessionWants::candidates(const std::vector<sessiondata::OptimizedPeer>& peers) const {
  std::vector<ID> out;
  for (const auto& o : peers) {
    if (!heldBack_.count(o.Peer) && o.Peer != self_ && std::find(out.begin(), out.end(), o.Peer) == out.end()) {
      out.push_back(o.Peer);
    }
  }
  std::vector<ID> co;
  for (const auto& [p, info] : peers_) {
    if (info.cofetcher && !heldBack_.count(p) && p != self_ && std::find(out.begin(), out.end(), p) == out.end()) {
      co.push_back(p);
    }
  }
  std::sort(co.begin(), co.end(), [](const ID& a, const ID& b) { return a.raw() < b.raw(); });
  out.insert(out.end(), co.begin(), co.end());
  return out;
}

bool sessionWants::lacking(const ID& p, const Cid& c, lackMemo& memo) const {
  if (!lacks_) return false;
  for (const auto& [q, answer] : memo.known) {
    if (q == p) return answer;
  }
  const bool answer = lacks_(p, c);
  memo.known.emplace_back(p, answer);
  return answer;
}

ID sessionWants::choose(const Cid& c, const liveWant& w, const std::vector<ID>& cands, bool lackingToo,
                        lackMemo& memo) const {
  // A peer that asked this node for the block lacks it: asking it back would leave both
  // waiting on each other. Its want here is only a sign, though: a cancel of its that was
  // lost leaves it standing after its fetch is done. So it is asked last, after every guess,
  // and only where the want would otherwise stay where it is.
  auto lacks = [&](const ID& p) { return lacking(p, c, memo); };
  auto open = [&](const ID& p) {
    return p != w.peer && std::find(w.tried.begin(), w.tried.end(), p) == w.tried.end();
  };
  auto info = [&](const ID& p) -> const peerInfo* {
    auto it = peers_.find(p);
    return it == peers_.end() ? nullptr : &it->second;
  };
  // The block's owner among the co-fetchers fetches it for all of them.
  if (!self_.empty()) {
    std::vector<ID> co;
    for (const ID& p : cands) {
      if (const peerInfo* i = info(p); i != nullptr && i->cofetcher) co.push_back(p);
    }
    if (!co.empty()) {
      const ID owner = Owner(c, self_, co);
      if (owner != self_ && open(owner) && !lacks(owner)) return owner;
    }
  }
  // Holders that fetch nothing, then co-fetchers that have sent blocks, then guesses, then
  // peers that asked for the block; the fewest live wants first, the earlier on a tie. The
  // load alone, not load times latency: the latency measured is from want to block, so it
  // already grows with the wants queued ahead at that peer.
  constexpr int kLackingTier = 3;
  ID best;
  int bestTier = kLackingTier + 1;
  size_t bestLoad = 0;
  auto beats = [&](int tier, size_t load) { return tier < bestTier || (tier == bestTier && load < bestLoad); };
  for (const ID& p : cands) {
    if (!open(p)) continue;
    const peerInfo* i = info(p);
    const auto l = load_.find(p);
    const size_t load = l == load_.end() ? 0 : l->second;
    int tier = 2;
    if (i != nullptr && i->holder) {
      tier = i->cofetcher ? 1 : 0;
    } else if ((i == nullptr || !i->cofetcher) && load < kProbeWants) {
      // A peer the session found but has not heard from: a few wants at a time find out
      // whether it holds blocks, each with a short deadline.
      tier = 0;
    }
    // The ledger is asked only about a peer that would be chosen: it takes two locks.
    if (!beats(tier, load)) continue;
    if (lacks(p)) {
      if (!lackingToo) continue;
      tier = kLackingTier;
      if (!beats(tier, load)) continue;
    }
    best = p;
    bestTier = tier;
    bestLoad = load;
  }
  return best;
}

void sessionWants::give(liveWant& w, const ID& p, Clock::time_point now) {
  w.peer = p;
  w.sent = now;
  load_[p]++;
  auto it = peers_.find(p);
  w.atCofetcher = it != peers_.end() && it->second.cofetcher;
  w.caughtUp.reset();
  w.restarted.reset();
  w.lacked.reset();
}

namespace {

void addTo(std::vector<sessiondata::PartialRequest>& out, const ID& p, const Cid& k) {
  for (auto& r : out) {
    if (r.Peers.size() == 1 && r.Peers[0] == p) {
      r.Keys.push_back(k);
      return;
    }
  }
  out.push_back({{p}, {k}});
}

}  // namespace

std::vector<sessiondata::PartialRequest> sessionWants::AssignPeers(const std::vector<sessiondata::OptimizedPeer>& peers,
                                                                   const std::vector<Cid>& ks, Clock::time_point now) {
  std::vector<sessiondata::PartialRequest> out;
  sessiondata::PartialRequest broadcast;
  cc::ScopedLock l(mu_);
  const std::vector<ID> cands = candidates(peers);
  for (const Cid& k : ks) {
    auto it = liveWants_.find(k);
    if (it == liveWants_.end()) continue;
    unassign(it->second);
    lackMemo memo;
    const ID p = choose(k, it->second, cands, false, memo);
    if (p.empty()) {
      // Asked of every peer: it has been tried nowhere in particular any more.
      it->second.tried.clear();
      broadcast.Keys.push_back(k);
      continue;
    }
    give(it->second, p, now);
    addTo(out, p, k);
  }
  if (!broadcast.Keys.empty()) out.push_back(std::move(broadcast));
  catchUp(now);
  return out;
}

sessionWants::Moves sessionWants::TakeExpired(const std::vector<sessiondata::OptimizedPeer>& peers,
                                              Clock::time_point now) {
  Moves out;
  cc::ScopedLock l(mu_);
  catchUp(now);
  std::vector<ID> cands;
  bool haveCands = false;
  for (auto& [k, w] : liveWants_) {
    const auto d = deadlineOf(w);
    if (!d || now < *d) continue;
    if (!haveCands) {
      cands = candidates(peers);
      haveCands = true;
    }
    const ID left = w.peer;
    // A peer that asked this node for the block is asked once the others have had it, unless
    // the want is at a holder that only answers slowly: handing it on to a peer that most
    // likely lacks the block would cancel it there and lose its place in the holder's queue.
    // It stays there once, for a doubled wait; a holder that is silent past that may have
    // lost the block or the connection, and the want goes on to those peers after all.
    // Nor does a want go on to such a peer straight from one that has just said it lacks the
    // block: where each asks again as the want reaches it, the want would travel around them
    // without a pause, with a cancel and a want on the wire at each step. It waits out a
    // deadline first, longer each time.
    const auto at = peers_.find(left);
    const bool lackingToo = !w.lacked && (w.restarted || at == peers_.end() || !at->second.holder);
    lackMemo memo;
    ID next = choose(k, w, cands, lackingToo, memo);
    if (next.empty() && !w.tried.empty()) {
      // Every peer has had it once: around again. A bounce off a peer that lacks the block
      // is no round: the peer before it was never slow, and its waits stay as they were.
      std::vector<ID> tried;
      tried.swap(w.tried);
      next = choose(k, w, cands, lackingToo, memo);
      if (next.empty()) {
        w.tried.swap(tried);
      } else if (!w.lacked) {
        w.rounds = std::min(kMaxPatience, w.rounds + 1);
      }
    }
    if (next.empty()) {
      // No one else to ask: it stays, and waits again from now, longer.
      w.restarted = now;
      w.lacked.reset();
      w.rounds = std::min(kMaxPatience, w.rounds + 1);
      continue;
    }
    // A peer that said it lacks the block was not slow: a copy from it later is no sign that
    // the move came too early.
    const bool lacked = w.lacked.has_value();
    unassign(w);
    w.tried.push_back(left);
    if (!lacked) {
      if (movedFrom_.size() >= kMaxMovedRecords) movedFrom_.clear();
      auto& moved = movedFrom_[k];
      if (std::find(moved.begin(), moved.end(), left) == moved.end()) moved.push_back(left);
    }
    give(w, next, now);
    addTo(out.cancels, left, k);
    addTo(out.wants, next, k);
  }
  if (!out.wants.empty()) catchUp(now);
  return out;
}

std::optional<sessionWants::Clock::time_point> sessionWants::NextDeadline() {
  cc::ScopedLock l(mu_);
  std::optional<Clock::time_point> out;
  for (const auto& [k, w] : liveWants_) {
    const auto d = deadlineOf(w);
    if (d && (!out || *d < *out)) out = d;
  }
  return out;
}

void sessionWants::PeerAnswered(const ID& p, const std::vector<Cid>& ks) {
  cc::ScopedLock l(mu_);
  heldBack_.erase(p);
  peerInfo& info = peers_[p];
  info.holder = true;
  for (const Cid& k : ks) {
    auto it = movedFrom_.find(k);
    if (it == movedFrom_.end()) continue;
    if (std::find(it->second.begin(), it->second.end(), p) == it->second.end()) continue;
    // Its copy came after all: the want left it too early.
    std::erase(it->second, p);
    info.patience = std::min(kMaxPatience, info.patience + 1);
    info.inTime = 0;
  }
}

void sessionWants::PeerSending(const ID& p, Clock::time_point now) {
  cc::ScopedLock l(mu_);
  auto it = peers_.find(p);
  // A peer that has sent nothing of the session may be sending another session's blocks.
  if (it == peers_.end() || !it->second.holder) return;
  if (!it->second.lastArriving || *it->second.lastArriving < now) it->second.lastArriving = now;
}

bool sessionWants::NotePeerWants(const ID& p, const std::vector<Cid>& ks, Clock::time_point now) {
  if (p.empty() || p == self_) return false;
  cc::ScopedLock l(mu_);
  bool ofSession = false;
  for (const Cid& k : ks) {
    if (isWanted(k) || pastWants_.count(k)) {
      ofSession = true;
      break;
    }
  }
  auto it = peers_.find(p);
  if (it != peers_.end() && it->second.cofetcher) {
    if (ofSession) it->second.lastAsked = now;
    return true;
  }
  if (!ofSession) return false;
  if (cofetchers_ >= kMaxCofetchers && !freeCofetcherPlace(now)) return false;
  peerInfo& info = peers_[p];
  info.cofetcher = true;
  info.lastAsked = now;
  ++cofetchers_;
  return true;
}

bool sessionWants::freeCofetcherPlace(Clock::time_point now) {
  if (nextPlaceLook_ && now < *nextPlaceLook_) return false;
  // The quietest first: the one that asked longest ago is likeliest to have stopped, and only
  // it need be asked about while it has.
  std::vector<std::pair<Clock::time_point, ID>> co;
  co.reserve(cofetchers_);
  for (const auto& [q, info] : peers_) {
    if (info.cofetcher) co.emplace_back(info.lastAsked.value_or(Clock::time_point::min()), q);
  }
  std::sort(co.begin(), co.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [asked, q] : co) {
    if (now - asked < kCofetcherQuiet && !(wantsNothing_ && wantsNothing_(q))) continue;
    peerInfo& info = peers_[q];
    info.cofetcher = false;
    info.lastAsked.reset();
    --cofetchers_;
    nextPlaceLook_.reset();
    return true;
  }
  // All still fetching: the next look comes once the quietest may have gone quiet, or a
  // little later for those whose wants may be gone by then.
  nextPlaceLook_ = now + kCofetcherRescan;
  if (!co.empty()) nextPlaceLook_ = std::min(*nextPlaceLook_, co.front().first + kCofetcherQuiet);
  return false;
}

size_t sessionWants::PeerLacksBlocks(const ID& p, const std::vector<Cid>& ks, Clock::time_point now) {
  if (p.empty()) return 0;
  size_t n = 0;
  cc::ScopedLock l(mu_);
  if (!load_.count(p)) return 0;
  for (const Cid& k : ks) {
    auto it = liveWants_.find(k);
    if (it == liveWants_.end() || it->second.peer != p || it->second.lacked) continue;
    it->second.lacked = now;
    ++n;
  }
  return n;
}

void sessionWants::holdBack(const ID& p) {
  if (heldBack_.size() >= kMaxHeldBack && !heldBack_.count(p)) heldBack_.erase(heldBack_.begin());
  heldBack_.insert(p);
}

bool sessionWants::Knows(const ID& p) {
  cc::ScopedLock l(mu_);
  return peers_.count(p) > 0 || load_.count(p) > 0;
}

std::vector<Cid> sessionWants::HoldBack(const ID& p) {
  std::vector<Cid> out;
  cc::ScopedLock l(mu_);
  holdBack(p);
  // Gone, it fetches nothing with this node any more and frees its place among the
  // co-fetchers; should it come back, its wants mark it again.
  if (auto it = peers_.find(p); it != peers_.end() && it->second.cofetcher) {
    it->second.cofetcher = false;
    --cofetchers_;
  }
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

std::vector<Cid> sessionWants::PrepareBroadcast(Clock::time_point now) {
  cc::ScopedLock l(mu_);
  std::vector<Cid> live;
  live.reserve(liveWants_.size());
  for (auto& [c, w] : liveWants_) {
    if (!w.peer.empty()) {
      if (const auto d = deadlineOf(w); d && now < *d) continue;
      holdBack(w.peer);
    }
    live.push_back(c);
    w.sent = now;
    unassign(w);
    w.tried.clear();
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
                 std::shared_ptr<sessiondata::PeerManager> pm, notifications::PubSub& notif,
                 std::chrono::steady_clock::duration initialSearchDelay, DelayFunc periodicSearchDelay)
    : ctx_(ctx),
      wm_(std::move(wm)),
      pm_(std::move(pm)),
      incoming_(cc::Chan<std::shared_ptr<op>>::Make(kIncomingBuffer)),
      getterOps_(std::make_shared<opInbox>()),
      latencyReqs_(cc::Chan<cc::Chan<std::chrono::nanoseconds>>::Make()),
      tickDelayReqs_(cc::Chan<std::chrono::steady_clock::duration>::Make()),
      idleTick_(initialSearchDelay),
      periodicSearchTimer_(periodicSearchDelay()),
      deadlineTimer_(std::chrono::hours(24)),
      initialSearchDelay_(initialSearchDelay),
      periodicSearchDelay_(std::move(periodicSearchDelay)),
      notif_(notif),
      uuid_(decision::NewUUID4()),
      id_(id) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::New(const cc::Context& ctx, uint64_t id, std::shared_ptr<sessiondata::WantManager> wm,
                                      std::shared_ptr<sessiondata::PeerManager> pm, notifications::PubSub& notif,
                                      std::chrono::steady_clock::duration initialSearchDelay,
                                      DelayFunc periodicSearchDelay, const std::shared_ptr<cc::Process>& px,
                                      DelayObserver onIdleArmed, StoredOffer storedOffer, p2p::core::peer::ID self,
                                      PeerLacks peerLacks, PeerWantsNothing peerWantsNothing) {
  auto s = std::shared_ptr<Session>(new Session(ctx, id, std::move(wm), std::move(pm), notif, initialSearchDelay,
                                                std::move(periodicSearchDelay)));
  // The logger exists from the first session on, so that its level can be set before it writes.
  (void)Log();
  s->onIdleArmed_ = std::move(onIdleArmed);
  s->storedOffer_ = std::move(storedOffer);
  s->sw_.SetSelf(std::move(self));
  s->sw_.SetPeerLacks(std::move(peerLacks));
  s->sw_.SetPeerWantsNothing(std::move(peerWantsNothing));
  // Nothing has a deadline yet.
  s->deadlineTimer_.Stop();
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
  const auto deadlineC = deadlineTimer_.C();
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
          .Recv(deadlineC)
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
      case 6: {
        auto o = handleDeadlines();
        co_await std::move(o);
        break;
      }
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
    case opDeadlines: {
      auto t = handleDeadlines();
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
    uniqueBlocks_ += uniq;
    duplicateBlocks_ += dup;
    if (!ks.empty()) {
      sw_.PeerAnswered(from, ks);
      auto t = pm_->RecordPeerResponse(from, ks);
      co_await std::move(t);
    }
  }
  // A block dropped on arrival (nobody wanted it yet when it was looked at) reached no getter:
  // its want stays live until a stored copy comes.
  auto [wanted, totalLatency] = sw_.BlocksReceived(stored, false, from);
  if (wanted.empty()) {
    // A holder's answer may have started the deadlines of wants given to co-fetchers.
    armDeadline();
    co_return;
  }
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
  armDeadline();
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
  armDeadline();
}

void Session::armDeadline() {
  if (!deadlineTimer_.Stop()) deadlineTimer_.C().TryRecv();
  const auto next = sw_.NextDeadline();
  if (!next) return;
  deadlineTimer_.Reset(std::max<std::chrono::steady_clock::duration>(
      *next - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
}

cc::Task<void> Session::handleDeadlines() {
  auto op = pm_->GetOptimizedPeers();
  auto peers = co_await std::move(op);
  auto moves = sw_.TakeExpired(peers, std::chrono::steady_clock::now());
  // The cancel first: the want manager keeps one entry per session and CID, which the want to
  // the next peer then adds again.
  for (auto& pr : moves.cancels) {
    if (Log()->Leveled().Enabled(ipfs::log::LevelInfo)) {
      for (const Cid& k : pr.Keys) Log()->Infof("want {} moves on from {}", k.String(), pr.Peers[0].String());
    }
    auto t = wm_->CancelWants(ctx_, pr.Keys, pr.Peers, id_);
    co_await std::move(t);
  }
  for (auto& pr : moves.wants) {
    auto t1 = pm_->RecordPeerRequests(pr.Peers, pr.Keys);
    co_await std::move(t1);
    auto t2 = wm_->WantBlocks(ctx_, pr.Keys, pr.Peers, id_);
    co_await std::move(t2);
  }
  armDeadline();
}

void Session::PeerWants(const p2p::core::peer::ID& p, const std::vector<Cid>& ks) {
  sw_.NotePeerWants(p, ks);
  // Its deadline has come: the loop moves it on.
  if (sw_.PeerLacksBlocks(p, ks) > 0 && !ctx_.Err()) getterOps_->Push(op{opDeadlines, {}, {}});
}

void Session::PeerDisconnected(p2p::core::peer::ID p) {
  if (ctx_.Err() || p.empty()) return;
  getterOps_->Push(op{opDisconnect, std::move(p), {}});
}

cc::Task<void> Session::handleDisconnect(p2p::core::peer::ID p) {
  // Every session hears of every peer's departure: one that was none of its peers (never found
  // for it, never sent it a block, never asked) changes nothing here, starts no search and is
  // not remembered. Asked of the whole peer set, not of the ranked list the session is handed,
  // which leaves out all but the fastest few.
  bool ours = sw_.Knows(p);
  if (!ours) {
    auto t = pm_->HasPeer(p);
    ours = co_await std::move(t);
  }
  if (!ours) co_return;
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
  // Asked of every peer now: no deadline is left.
  armDeadline();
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
  deadlineTimer_.Stop();
  std::vector<Cid> live = sw_.LiveWants();
  auto t = wm_->CancelWants(ctx_, live, {}, id_);
  co_await std::move(t);
}

}  // namespace ipfs::bitswap::session
