#include "p2p/peerstore/pstoremem/pstoremem.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/concurrency/select.h"

namespace p2p::peerstore::pstoremem {

namespace cc = platform::concurrency;
using core::peer::ID;
using multiaddr::Multiaddr;
using platform::Result;

const platform::Error& ErrTooManyProtocols() {
  static const auto* e = new platform::Error("too many protocols");
  return *e;
}

struct Peerstore::Record {
  struct Addr {
    Multiaddr addr;
    ps::Duration ttl;
    Clock::time_point expires;
    // A live connection of ours was on this address (it carried the connected TTL at some
    // point): kept over anything another peer names, until it expires.
    bool connected = false;
  };
  std::vector<Addr> addrs;
  core::crypto::PubKeyPtr pub;
  core::crypto::PrivKeyPtr priv;
  std::map<std::string, std::any> meta;
  std::set<std::string> protos;
  std::optional<ps::Duration> latency;

  Addr* FindAddr(const Multiaddr& a) {
    for (auto& x : addrs)
      if (x.addr == a) return &x;
    return nullptr;
  }
  // Appends `a` unless the peer is at kMaxAddrsPerPeer and no entry may make room; true when
  // it was kept. Entries of a connection never make room for others, and permanent ones
  // (which never expire) neither. Of the rest, the one that expires soonest (an expired one
  // awaiting the sweep first) makes room for a connection's address always, and for any other
  // only if it expires before the new one.
  bool PushAddr(const Multiaddr& a, ps::Duration ttl, Clock::time_point exp) {
    const bool connected = ttl == ps::ConnectedAddrTTL;
    if (addrs.size() >= kMaxAddrsPerPeer) {
      auto soonest = addrs.end();
      for (auto it = addrs.begin(); it != addrs.end(); ++it) {
        if (it->connected || it->expires == Clock::time_point::max()) continue;
        if (soonest == addrs.end() || it->expires < soonest->expires) soonest = it;
      }
      if (soonest == addrs.end() || (!connected && soonest->expires >= exp)) return false;
      addrs.erase(soonest);
    }
    addrs.push_back({a, ttl, exp, connected});
    return true;
  }
  bool HasLiveAddr(Clock::time_point now) const {
    return std::any_of(addrs.begin(), addrs.end(), [now](const Addr& a) { return a.expires > now; });
  }
  // An entry that may make room for others at the store's bound: neither a connection's nor
  // permanent.
  static bool Evictable(const Addr& a) { return !a.connected && a.expires != Clock::time_point::max(); }
  // Only what others named: no connection of ours was on any of its addresses, none is
  // permanent, and it is not a key of ours. The whole record may go at the bound.
  bool ThirdParty() const { return !priv && std::all_of(addrs.begin(), addrs.end(), Evictable); }
};

namespace {

// now + ttl, saturating: the permanent and connected TTLs reach the end of time.
Clock::time_point Expiry(Clock::time_point now, ps::Duration ttl) {
  auto left = std::chrono::duration_cast<ps::Duration>(Clock::time_point::max() - now);
  if (ttl >= left) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(ttl);
}

}  // namespace

Peerstore::Peerstore(Options opts) : opts_(std::move(opts)), stop_(cc::Chan<cc::Empty>::Make()) {
  sweeper_ = cc::Thread("peerstore-sweep", [this] {
    for (;;) {
      bool stopped = false;
      cc::Select()
          .Recv(stop_, [&](cc::Empty, bool) { stopped = true; })
          .Timeout(opts_.sweepInterval, [] {})
          .Run();
      if (stopped) return;
      Sweep();
    }
  });
}

Peerstore::~Peerstore() { (void)Close(); }

Result<void> Peerstore::Close() {
  if (!closed_.exchange(true)) {
    stop_.Close();
    sweeper_.Join();
  }
  return {};
}

Peerstore::Record& Peerstore::RecordOf(const ID& p) { return peers_[p]; }

Peerstore::Record* Peerstore::Find(const ID& p) {
  auto it = peers_.find(p);
  return it == peers_.end() ? nullptr : &it->second;
}

void Peerstore::Sweep() {
  const auto now = opts_.now();
  cc::ScopedLock lock(mu_);
  sweepLocked(now);
}

void Peerstore::sweepLocked(Clock::time_point now) {
  lastSweep_ = now;
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& r = it->second;
    addrCount_ -= std::erase_if(r.addrs, [now](const Record::Addr& a) { return a.expires <= now; });
    if (r.addrs.empty() && !r.priv) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

Peerstore::Record* Peerstore::samplePeer(const ID& except, ID* id) {
  if (peers_.empty()) return nullptr;
  // A random bucket, then the first peer from there on: one step on average, since the
  // table's load stays near one while it is full, which is the only time this is asked.
  const size_t buckets = peers_.bucket_count();
  size_t b = std::uniform_int_distribution<size_t>(0, buckets - 1)(rng_);
  for (size_t step = 0; step < buckets; ++step, b = (b + 1) % buckets) {
    const size_t n = peers_.bucket_size(b);
    if (n == 0) continue;
    auto it = peers_.begin(b);
    std::advance(it, std::uniform_int_distribution<size_t>(0, n - 1)(rng_));
    if (it->first == except) return nullptr;
    *id = it->first;
    return &it->second;
  }
  return nullptr;
}

bool Peerstore::evictAddr(const ID& except) {
  // Random entries, not the oldest or the soonest to expire: a flood cannot predict which of
  // its own entries go, nor keep a chosen entry of someone else at the head of a queue. An
  // entry of a peer that only others named goes first; failing that, any entry that is not a
  // connection's or permanent. A few dozen tries find one in a store that the connection
  // manager keeps mostly free of connections' addresses.
  Record* fallback = nullptr;
  ID fallbackID;
  for (int tries = 0; tries < kEvictionTries; ++tries) {
    ID id;
    Record* r = samplePeer(except, &id);
    if (!r || r->addrs.empty()) continue;
    if (r->ThirdParty()) {
      r->addrs.erase(r->addrs.begin() +
                     std::uniform_int_distribution<size_t>(0, r->addrs.size() - 1)(rng_));
      --addrCount_;
      if (r->addrs.empty()) peers_.erase(id);
      return true;
    }
    if (!fallback && std::any_of(r->addrs.begin(), r->addrs.end(), Record::Evictable)) {
      fallback = r;
      fallbackID = id;
    }
  }
  if (!fallback) return false;
  std::vector<size_t> can;
  for (size_t i = 0; i < fallback->addrs.size(); ++i)
    if (Record::Evictable(fallback->addrs[i])) can.push_back(i);
  fallback->addrs.erase(fallback->addrs.begin() +
                        ptrdiff_t(can[std::uniform_int_distribution<size_t>(0, can.size() - 1)(rng_)]));
  --addrCount_;
  return true;
}

bool Peerstore::evictPeer(const ID& except) {
  for (int tries = 0; tries < kEvictionTries; ++tries) {
    ID id;
    Record* r = samplePeer(except, &id);
    if (!r || !r->ThirdParty()) continue;
    addrCount_ -= r->addrs.size();
    peers_.erase(id);
    return true;
  }
  return false;
}

// An address the peer's record does not hold yet.
void Peerstore::addNewAddr(Record*& r, const ID& p, const Multiaddr& a, ps::Duration ttl, Clock::time_point exp,
                           Clock::time_point now) {
  // At the per-peer bound the new entry can only take the place of one of the peer's own,
  // which does not grow the store: nobody else's entry goes to make room for it.
  if (r && r->addrs.size() >= kMaxAddrsPerPeer) {
    r->PushAddr(a, ttl, exp);
    return;
  }
  if (!roomFor(p, ttl, now)) {
    r = Find(p);  // the sweep it ran may have forgotten this very peer
    return;
  }
  // Looked up again: the sweep that made room may have forgotten this very peer.
  r = &RecordOf(p);
  // Counted by what the list grew: at the per-peer bound a new entry replaces an old one.
  const size_t before = r->addrs.size();
  r->PushAddr(a, ttl, exp);
  addrCount_ += r->addrs.size() - before;
}

bool Peerstore::roomFor(const ID& p, ps::Duration ttl, Clock::time_point now) {
  // What a connection of ours or the user put there always goes in (the connections themselves
  // are bounded by the connection manager); it still makes room where it can, so the total
  // holds.
  const bool ours = ttl == ps::ConnectedAddrTTL || ttl == ps::PermanentAddrTTL;
  const bool newPeer = !peers_.contains(p);
  auto peersFull = [&] { return newPeer && peers_.size() >= kMaxPeers; };
  auto addrsFull = [&] { return addrCount_ >= kMaxAddrs; };
  if (!peersFull() && !addrsFull()) return true;
  // Full: what has expired makes room first. The whole store is walked at most once a second,
  // so a flood at the bound costs one walk a second, not one per address.
  if (now - lastSweep_ >= std::chrono::seconds(1)) sweepLocked(now);
  // Then a random entry of what others named: refusing newcomers instead would let a flood of
  // addresses that others name (each kept for its TTL) keep every new peer out.
  if (peersFull() && !evictPeer(p) && !ours) return false;
  if (addrsFull() && !evictAddr(p) && !ours) return false;
  return true;
}

void Peerstore::AddAddr(const ID& p, const Multiaddr& addr, ps::Duration ttl) { AddAddrs(p, {addr}, ttl); }

void Peerstore::AddAddrs(const ID& p, const std::vector<Multiaddr>& addrs, ps::Duration ttl) {
  if (ttl <= ps::Duration::zero()) return;
  const auto now = opts_.now();
  const auto exp = Expiry(now, ttl);
  cc::ScopedLock lock(mu_);
  Record* r = Find(p);
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    if (auto* x = r ? r->FindAddr(a) : nullptr) {
      // An expired entry still waiting for the sweep starts over.
      if (x->expires <= now) {
        *x = {a, ttl, exp, ttl == ps::ConnectedAddrTTL};
        continue;
      }
      if (ttl > x->ttl) x->ttl = ttl;
      if (exp > x->expires) x->expires = exp;
      if (ttl == ps::ConnectedAddrTTL) x->connected = true;
    } else {
      addNewAddr(r, p, a, ttl, exp, now);
    }
  }
}

void Peerstore::SetAddr(const ID& p, const Multiaddr& addr, ps::Duration ttl) { SetAddrs(p, {addr}, ttl); }

void Peerstore::SetAddrs(const ID& p, const std::vector<Multiaddr>& addrs, ps::Duration ttl) {
  const auto now = opts_.now();
  const auto exp = Expiry(now, ttl);
  cc::ScopedLock lock(mu_);
  Record* r = Find(p);
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    if (ttl <= ps::Duration::zero()) {
      if (r) addrCount_ -= std::erase_if(r->addrs, [&a](const Record::Addr& x) { return x.addr == a; });
    } else if (auto* x = r ? r->FindAddr(a) : nullptr) {
      *x = {a, ttl, exp, x->connected || ttl == ps::ConnectedAddrTTL};
    } else {
      addNewAddr(r, p, a, ttl, exp, now);
    }
  }
}

void Peerstore::UpdateAddrs(const ID& p, ps::Duration oldTTL, ps::Duration newTTL) {
  const auto exp = Expiry(opts_.now(), newTTL);
  cc::ScopedLock lock(mu_);
  auto* r = Find(p);
  if (!r) return;
  if (newTTL <= ps::Duration::zero()) {
    addrCount_ -= std::erase_if(r->addrs, [oldTTL](const Record::Addr& x) { return x.ttl == oldTTL; });
    return;
  }
  for (auto& x : r->addrs) {
    if (x.ttl == oldTTL) {
      x.ttl = newTTL;
      x.expires = exp;
    }
  }
}

std::vector<Multiaddr> Peerstore::Addrs(const ID& p) {
  const auto now = opts_.now();
  cc::ScopedLock lock(mu_);
  std::vector<Multiaddr> out;
  if (auto* r = Find(p)) {
    for (const auto& x : r->addrs)
      if (x.expires > now) out.push_back(x.addr);
  }
  return out;
}

void Peerstore::ClearAddrs(const ID& p) {
  cc::ScopedLock lock(mu_);
  if (auto* r = Find(p)) {
    addrCount_ -= r->addrs.size();
    r->addrs.clear();
  }
}

core::peer::IDSlice Peerstore::PeersWithAddrs() {
  const auto now = opts_.now();
  cc::ScopedLock lock(mu_);
  core::peer::IDSlice out;
  for (const auto& [id, r] : peers_)
    if (r.HasLiveAddr(now)) out.push_back(id);
  return out;
}

core::crypto::PubKeyPtr Peerstore::PubKey(const ID& p) {
  {
    cc::ScopedLock lock(mu_);
    if (auto* r = Find(p); r && r->pub) return r->pub;
  }
  auto inlined = core::peer::ExtractPublicKey(p);
  if (!inlined) return nullptr;
  cc::ScopedLock lock(mu_);
  // Any peer ID names a key: past the bound on peers the key is given, not kept.
  if (peers_.size() >= kMaxPeers && !peers_.contains(p)) return *inlined;
  auto& r = RecordOf(p);
  if (!r.pub) r.pub = *inlined;
  return r.pub;
}

Result<void> Peerstore::AddPubKey(const ID& p, const core::crypto::PubKeyPtr& k) {
  if (!k || !core::peer::MatchesPublicKey(p, *k)) return platform::Err("ID does not match PublicKey");
  cc::ScopedLock lock(mu_);
  RecordOf(p).pub = k;
  return {};
}

core::crypto::PrivKeyPtr Peerstore::PrivKey(const ID& p) {
  cc::ScopedLock lock(mu_);
  auto* r = Find(p);
  return r ? r->priv : nullptr;
}

Result<void> Peerstore::AddPrivKey(const ID& p, const core::crypto::PrivKeyPtr& k) {
  if (!k) return platform::Err("sk is nil (PrivKey)");
  if (!core::peer::MatchesPrivateKey(p, *k)) return platform::Err("ID does not match PrivateKey");
  cc::ScopedLock lock(mu_);
  RecordOf(p).priv = k;
  return {};
}

core::peer::IDSlice Peerstore::PeersWithKeys() {
  cc::ScopedLock lock(mu_);
  core::peer::IDSlice out;
  for (const auto& [id, r] : peers_)
    if (r.pub || r.priv) out.push_back(id);
  return out;
}

Result<std::any> Peerstore::Get(const ID& p, const std::string& key) {
  cc::ScopedLock lock(mu_);
  auto* r = Find(p);
  if (!r) return platform::Err(ps::ErrNotFound());
  auto it = r->meta.find(key);
  if (it == r->meta.end()) return platform::Err(ps::ErrNotFound());
  return it->second;
}

Result<void> Peerstore::Put(const ID& p, const std::string& key, std::any value) {
  cc::ScopedLock lock(mu_);
  RecordOf(p).meta[key] = std::move(value);
  return {};
}

void Peerstore::RecordLatency(const ID& p, ps::Duration next) {
  cc::ScopedLock lock(mu_);
  auto& r = RecordOf(p);
  if (!r.latency) {
    r.latency = next;
    return;
  }
  constexpr double s = ps::LatencyEWMASmoothing;
  double ewma = (1.0 - s) * double(r.latency->count()) + s * double(next.count());
  r.latency = ps::Duration(int64_t(ewma));
}

ps::Duration Peerstore::LatencyEWMA(const ID& p) {
  cc::ScopedLock lock(mu_);
  auto* r = Find(p);
  return r && r->latency ? *r->latency : ps::Duration::zero();
}

Result<std::vector<std::string>> Peerstore::GetProtocols(const ID& p) {
  cc::ScopedLock lock(mu_);
  auto* r = Find(p);
  if (!r) return std::vector<std::string>{};
  return std::vector<std::string>(r->protos.begin(), r->protos.end());
}

Result<void> Peerstore::AddProtocols(const ID& p, const std::vector<std::string>& protos) {
  cc::ScopedLock lock(mu_);
  auto& r = RecordOf(p);
  size_t fresh = 0;
  for (const auto& x : protos) fresh += !r.protos.contains(x);
  if (r.protos.size() + fresh > kMaxProtocols) return platform::Err(ErrTooManyProtocols());
  r.protos.insert(protos.begin(), protos.end());
  return {};
}

Result<void> Peerstore::SetProtocols(const ID& p, const std::vector<std::string>& protos) {
  std::set<std::string> next(protos.begin(), protos.end());
  if (next.size() > kMaxProtocols) return platform::Err(ErrTooManyProtocols());
  cc::ScopedLock lock(mu_);
  RecordOf(p).protos = std::move(next);
  return {};
}

Result<void> Peerstore::RemoveProtocols(const ID& p, const std::vector<std::string>& protos) {
  cc::ScopedLock lock(mu_);
  if (auto* r = Find(p)) {
    for (const auto& x : protos) r->protos.erase(x);
  }
  return {};
}

Result<std::vector<std::string>> Peerstore::SupportsProtocols(const ID& p, const std::vector<std::string>& protos) {
  cc::ScopedLock lock(mu_);
  std::vector<std::string> out;
  if (auto* r = Find(p)) {
    for (const auto& x : protos)
      if (r->protos.contains(x)) out.push_back(x);
  }
  return out;
}

Result<std::string> Peerstore::FirstSupportedProtocol(const ID& p, const std::vector<std::string>& protos) {
  cc::ScopedLock lock(mu_);
  if (auto* r = Find(p)) {
    for (const auto& x : protos)
      if (r->protos.contains(x)) return x;
  }
  return std::string();
}

core::peer::AddrInfo Peerstore::PeerInfo(const ID& p) { return core::peer::AddrInfo{p, Addrs(p)}; }

core::peer::IDSlice Peerstore::Peers() {
  const auto now = opts_.now();
  cc::ScopedLock lock(mu_);
  core::peer::IDSlice out;
  for (const auto& [id, r] : peers_)
    if (r.pub || r.priv || r.HasLiveAddr(now)) out.push_back(id);
  return out;
}

}  // namespace p2p::peerstore::pstoremem
