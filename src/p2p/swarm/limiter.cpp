#include "p2p/swarm/limiter.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "multiaddr/net/filter.h"
#include "p2p/addrutil/addrutil.h"
#include "platform/concurrency/executor.h"

namespace p2p::swarm {

namespace cc = platform::concurrency;

int FdLimitFromEnv(const char* value) {
  if (value == nullptr || *value == '\0') return ConcurrentFdDials;
  std::string_view s(value);
  if (s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return ConcurrentFdDials;
  if (v <= 0) {
    std::fprintf(stderr,
                 "LIBP2P_SWARM_FD_LIMIT=%s would stop every TCP dial; using %d instead\n", value,
                 ConcurrentFdDials);
    return ConcurrentFdDials;
  }
  return v;
}

namespace {

const multiaddr::net::Filters& lowTimeoutFilters() {
  static const multiaddr::net::Filters* filters = [] {
    static constexpr const char* kRanges[] = {
        "/ip4/10.0.0.0/ipcidr/8",       "/ip4/100.64.0.0/ipcidr/10",  "/ip4/169.254.0.0/ipcidr/16",
        "/ip4/172.16.0.0/ipcidr/12",    "/ip4/192.0.0.0/ipcidr/24",   "/ip4/192.0.0.0/ipcidr/29",
        "/ip4/192.0.0.8/ipcidr/32",     "/ip4/192.0.0.170/ipcidr/32", "/ip4/192.0.0.171/ipcidr/32",
        "/ip4/192.0.2.0/ipcidr/24",     "/ip4/192.168.0.0/ipcidr/16", "/ip4/198.18.0.0/ipcidr/15",
        "/ip4/198.51.100.0/ipcidr/24",  "/ip4/203.0.113.0/ipcidr/24", "/ip4/240.0.0.0/ipcidr/4",
    };
    auto* f = new multiaddr::net::Filters();
    for (const char* r : kRanges) {
      auto n = multiaddr::net::NewMask(r);
      if (!n) throw platform::Panic("error in lowTimeoutFilters init: " + n.error().Text());
      f->AddFilter(*n, multiaddr::net::Action::Deny);
    }
    return f;
  }();
  return *filters;
}

}  // namespace

bool IsLowTimeoutAddr(const multiaddr::Multiaddr& a) { return lowTimeoutFilters().AddrBlocked(a); }

std::chrono::seconds dialJob::dialTimeout() const {
  if (IsLowTimeoutAddr(addr)) return DialTimeoutLocal;
  return core::transport::DialTimeout;
}

dialLimiter::dialLimiter(AddrDialFunc dialFunc)
    : dialLimiter(FdLimitFromEnv(std::getenv("LIBP2P_SWARM_FD_LIMIT")), DefaultPerPeerRateLimit,
                  std::move(dialFunc)) {}

dialLimiter::dialLimiter(int fdLimit, int perPeerLimit, AddrDialFunc dialFunc)
    : fdLimit_(fdLimit), perPeerLimit_(perPeerLimit), dialFunc_(std::move(dialFunc)) {}

dialLimiter::~dialLimiter() { running_.Wait(); }

int dialLimiter::fdConsuming() const {
  cc::ScopedLock l(lk_);
  return fdConsuming_;
}

int dialLimiter::activeForPeer(const core::peer::ID& p) const {
  cc::ScopedLock l(lk_);
  auto it = activePerPeer_.find(p);
  return it == activePerPeer_.end() ? 0 : it->second;
}

size_t dialLimiter::waitingOnFd() const {
  cc::ScopedLock l(lk_);
  return waitingOnFd_.size();
}

void dialLimiter::AddDialJob(dialJobPtr job) {
  cc::ScopedLock l(lk_);
  addCheckPeerLimit(std::move(job));
}

void dialLimiter::clearAllPeerDials(const core::peer::ID& p) {
  cc::ScopedLock l(lk_);
  waitingOnPeerLimit_.erase(p);
}

void dialLimiter::addCheckPeerLimit(dialJobPtr job) {
  auto it = activePerPeer_.find(job->peer);
  if (it != activePerPeer_.end() && it->second >= perPeerLimit_) {
    waitingOnPeerLimit_[job->peer].push_back(std::move(job));
    return;
  }
  ++activePerPeer_[job->peer];
  addCheckFdLimit(std::move(job));
}

void dialLimiter::addCheckFdLimit(dialJobPtr job) {
  if (addrutil::IsFDCostlyTransport(job->addr)) {
    if (fdConsuming_ >= fdLimit_) {
      waitingOnFd_.push_back(std::move(job));
      return;
    }
    ++fdConsuming_;
  }
  startDial(std::move(job));
}

void dialLimiter::startDial(dialJobPtr job) {
  running_.Add(1);
  cc::Spawn(cc::ExecutorPool::Network().Executor(), executeDial(std::move(job)));
}

void dialLimiter::freeFDToken() {
  --fdConsuming_;
  // Freeing a cancelled job's peer token may start a waiting job of that peer, which can take
  // the token just freed: check the limit again before each start.
  while (!waitingOnFd_.empty() && fdConsuming_ < fdLimit_) {
    dialJobPtr next = std::move(waitingOnFd_.front());
    waitingOnFd_.pop_front();
    if (next->cancelled()) {
      freePeerToken(next);
      continue;
    }
    ++fdConsuming_;
    startDial(std::move(next));
    return;
  }
}

void dialLimiter::freePeerToken(const dialJobPtr& job) {
  if (auto it = activePerPeer_.find(job->peer); it != activePerPeer_.end()) {
    if (--it->second <= 0) activePerPeer_.erase(it);
  }
  auto wit = waitingOnPeerLimit_.find(job->peer);
  while (wit != waitingOnPeerLimit_.end() && !wit->second.empty()) {
    dialJobPtr next = std::move(wit->second.front());
    wit->second.pop_front();
    if (wit->second.empty()) {
      waitingOnPeerLimit_.erase(wit);
      wit = waitingOnPeerLimit_.end();
    }
    if (next->cancelled()) continue;
    ++activePerPeer_[next->peer];
    addCheckFdLimit(std::move(next));
    return;
  }
}

void dialLimiter::finishedDial(const dialJobPtr& job) {
  cc::ScopedLock l(lk_);
  if (addrutil::IsFDCostlyTransport(job->addr)) freeFDToken();
  freePeerToken(job);
}

Task<void> dialLimiter::executeDial(dialJobPtr job) {
  if (!job->cancelled()) {
    auto [ctx, cancel] = cc::WithTimeout(job->ctx, job->dialTimeout());
    auto op = dialFunc_(ctx, job->peer, job->addr);
    platform::Result<CapableConnPtr> r = co_await std::move(op);
    dialResult res;
    res.Addr = job->addr;
    if (r) {
      res.Conn = *r;
    } else {
      res.Err = r.error();
    }
    CapableConnPtr conn = res.Conn;
    bool taken = false;
    {
      cc::Select sel;
      sel.Send(job->resp, std::move(res), [&] { taken = true; }).Done(job->ctx);
      co_await cc::AsyncRun(sel);
    }
    if (!taken && conn) (void)conn->Close();
    cancel();
  }
  finishedDial(job);
  running_.Done();
}

}  // namespace p2p::swarm
