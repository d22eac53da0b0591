#include "p2p/connmgr/connmgr.h"

#include <algorithm>
#include <optional>

#include "platform/concurrency/select.h"

namespace p2p::connmgr {

namespace cc = platform::concurrency;
using core::network::Conn;
using core::peer::ID;

BasicConnMgr::BasicConnMgr(int lowWater, int highWater, Clock::duration gracePeriod, Options opts)
    : lowWater_(lowWater),
      highWater_(highWater),
      gracePeriod_(gracePeriod),
      opts_(opts),
      wake_(cc::Chan<cc::Empty>::Make(1)),
      stop_(cc::Chan<cc::Empty>::Make()) {
  background_ = cc::Thread("connmgr", [this] {
    for (;;) {
      bool stopped = false;
      cc::Select()
          .Recv(stop_, [&](cc::Empty, bool) { stopped = true; })
          .Recv(wake_, [](cc::Empty, bool) {})
          .Timeout(opts_.tick, [] {})
          .Run();
      if (stopped) return;
      if (connCount_.load() > highWater_) TrimOpenConns(cc::Context());
    }
  });
}

BasicConnMgr::~BasicConnMgr() { (void)Close(); }

platform::Result<void> BasicConnMgr::Close() {
  if (!closed_.exchange(true)) {
    stop_.Close();
    background_.Join();
  }
  return {};
}

void BasicConnMgr::NotifeeImpl::Connected(core::network::Network&, Conn& c) {
  const auto now = cm_.opts_.now();
  {
    cc::ScopedLock lock(cm_.mu_);
    auto [it, fresh] = cm_.peers_.try_emplace(c.RemotePeer());
    auto& info = it->second;
    if (fresh) {
      info.firstSeen = now;
      info.firstSeenWall = std::chrono::system_clock::now();
    }
    // A second notification for one connection changes nothing.
    if (!info.conns.try_emplace(&c, c.weak_from_this(), now).second) return;
  }
  if (cm_.connCount_.fetch_add(1) + 1 > cm_.highWater_) cm_.wake_.TrySend(cc::Empty{});
}

void BasicConnMgr::NotifeeImpl::Disconnected(core::network::Network&, Conn& c) {
  cc::ScopedLock lock(cm_.mu_);
  auto it = cm_.peers_.find(c.RemotePeer());
  if (it == cm_.peers_.end() || it->second.conns.erase(&c) == 0) return;
  if (it->second.conns.empty()) cm_.peers_.erase(it);
  cm_.connCount_.fetch_sub(1);
}

core::connmgr::TagInfo BasicConnMgr::GetTagInfo(const ID& p) {
  cc::ScopedLock lock(mu_);
  core::connmgr::TagInfo out;
  auto it = peers_.find(p);
  if (it == peers_.end()) return out;
  const auto& info = it->second;
  out.FirstSeen = info.firstSeenWall;
  out.Value = info.value;
  for (const auto& [tag, w] : info.tags) out.Tags[tag] = w;
  const auto steadyNow = opts_.now();
  const auto wallNow = std::chrono::system_clock::now();
  for (const auto& [ptr, entry] : info.conns) {
    if (auto conn = entry.first.lock()) {
      out.Conns[conn->RemoteMultiaddr().String()] =
          wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyNow - entry.second);
    }
  }
  return out;
}

void BasicConnMgr::Protect(const ID& p, std::string_view tag) {
  cc::ScopedLock lock(mu_);
  protected_[p].emplace(tag);
}

bool BasicConnMgr::Unprotect(const ID& p, std::string_view tag) {
  cc::ScopedLock lock(mu_);
  auto it = protected_.find(p);
  if (it == protected_.end()) return false;
  if (auto t = it->second.find(tag); t != it->second.end()) it->second.erase(t);
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

void BasicConnMgr::TagPeer(const ID& p, std::string_view tag, int weight) {
  UpsertTag(p, tag, [weight](int) { return weight; });
}

void BasicConnMgr::UntagPeer(const ID& p, std::string_view tag) {
  cc::ScopedLock lock(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  auto& info = it->second;
  if (auto t = info.tags.find(tag); t != info.tags.end()) {
    info.value -= t->second;
    info.tags.erase(t);
  }
}

void BasicConnMgr::UpsertTag(const ID& p, std::string_view tag, const std::function<int(int)>& update) {
  cc::ScopedLock lock(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  auto& info = it->second;
  auto t = info.tags.find(tag);
  int old = t == info.tags.end() ? 0 : t->second;
  int next = update(old);
  info.value += next - old;
  if (t == info.tags.end()) {
    info.tags.emplace(std::string(tag), next);
  } else {
    t->second = next;
  }
}

std::vector<std::shared_ptr<Conn>> BasicConnMgr::ConnsToClose() {
  std::vector<std::shared_ptr<Conn>> selected;
  if (lowWater_ <= 0 || highWater_ <= 0) return selected;
  const int nconns = connCount_.load();
  if (nconns <= lowWater_) return selected;
  const auto now = opts_.now();
  cc::ScopedLock lock(mu_);
  struct Candidate {
    int value;
    const PeerInfo* info;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, info] : peers_) {
    if (protected_.contains(id)) continue;
    if (now - info.firstSeen < gracePeriod_) continue;
    candidates.push_back({info.value, &info});
  }
  // Least valued first; equal values keep no particular order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value < b.value; });
  int target = nconns - lowWater_;
  for (const auto& c : candidates) {
    if (target <= 0) break;
    for (const auto& [ptr, entry] : c.info->conns) {
      if (target <= 0) break;
      // A young connection of an old peer stays too.
      if (now - entry.second < gracePeriod_) continue;
      if (auto conn = entry.first.lock()) {
        selected.push_back(std::move(conn));
        --target;
      }
    }
  }
  return selected;
}

void BasicConnMgr::TrimOpenConns(const cc::Context& ctx) {
  // One trim at a time: a trim asked for while one runs waits for it, and then runs only
  // when the silence period since that one has passed.
  cc::ScopedLock trim(trimMu_);
  const auto now = opts_.now();
  if (lastTrim_ && now - *lastTrim_ < opts_.silencePeriod) return;
  for (auto& c : ConnsToClose()) {
    if (ctx.Err()) break;
    (void)c->Close();
  }
  lastTrim_ = opts_.now();
}

}  // namespace p2p::connmgr
