#include "p2p/discovery/backoffcache.h"

#include <algorithm>
#include <deque>

#include "p2p/core/network/closure.h"
#include "platform/concurrency/select.h"

namespace p2p::discovery {

namespace cc = platform::concurrency;
using core::peer::AddrInfo;

// One attached caller: the records not yet handed to it, and how it ends.
struct BackoffDiscovery::Sink {
  explicit Sink(int limit) : limit(limit), wake(cc::Chan<cc::Empty>::Make(1)) {}
  const int limit;
  cc::Mutex mu;
  std::deque<AddrInfo> pending GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;  // nothing more will come
  cc::Chan<cc::Empty> wake;            // a record came or the sink closed
  std::function<void()> leave;         // detaches the sink from its search

  void Push(const AddrInfo& pi, bool last) {
    {
      cc::ScopedLock l(mu);
      pending.push_back(pi);
      closed = closed || last;
    }
    wake.TrySend(cc::Empty{});
  }
  void Finish() {
    {
      cc::ScopedLock l(mu);
      closed = true;
    }
    wake.TrySend(cc::Empty{});
  }
};

struct BackoffDiscovery::backoffCache {
  cc::Mutex mux;
  std::optional<std::chrono::steady_clock::time_point> nextDiscover GUARDED_BY(mux);
  std::map<std::string, AddrInfo> prevPeers GUARDED_BY(mux);
  std::map<std::string, AddrInfo> peers GUARDED_BY(mux);
  std::vector<std::shared_ptr<Sink>> sinks GUARDED_BY(mux);
  bool ongoing GUARDED_BY(mux) = false;
  std::unique_ptr<BackoffStrategy> strat GUARDED_BY(mux);
  cc::CancelFunc stopSearch GUARDED_BY(mux);
};

std::optional<AddrInfo> mergeAddrInfos(const AddrInfo& known, const AddrInfo& next) {
  AddrInfo out{known.ID, known.Addrs};
  for (const auto& a : next.Addrs) {
    const std::string t = a.String();
    if (std::none_of(out.Addrs.begin(), out.Addrs.end(), [&](const multiaddr::Multiaddr& b) { return b.String() == t; })) {
      out.Addrs.push_back(a);
    }
  }
  if (out.Addrs.size() > known.Addrs.size()) return out;
  return std::nullopt;
}

bool checkUpdates(const std::map<std::string, AddrInfo>& old, const std::map<std::string, AddrInfo>& next) {
  if (old.size() != next.size()) return true;
  for (const auto& [id, pi] : next) {
    auto it = old.find(id);
    if (it == old.end()) return true;
    if (mergeAddrInfos(it->second, pi)) return true;
  }
  return false;
}

BackoffDiscovery::BackoffDiscovery(Discovery& disc, BackoffFactory f)
    : disc_(disc), stratFactory_(std::move(f)), proc_(cc::Process::New()) {}

platform::Result<std::shared_ptr<BackoffDiscovery>> BackoffDiscovery::New(Discovery& disc, BackoffFactory f,
                                                                         std::vector<BackoffOption> opts) {
  std::shared_ptr<BackoffDiscovery> b(new BackoffDiscovery(disc, std::move(f)));
  for (auto& o : opts) {
    if (auto r = o(*b); !r) return std::unexpected(r.error());
  }
  return b;
}

BackoffDiscovery::~BackoffDiscovery() { Close(); }

void BackoffDiscovery::Close() { (void)proc_->Close(); }

std::shared_ptr<BackoffDiscovery::backoffCache> BackoffDiscovery::cacheFor(const std::string& ns) {
  cc::ScopedLock l(peerCacheMux_);
  auto& c = peerCache_[ns];
  if (!c) {
    c = std::make_shared<backoffCache>();
    cc::ScopedLock cl(c->mux);
    c->strat = stratFactory_();
  }
  return c;
}

platform::Result<cc::Chan<AddrInfo>> BackoffDiscovery::FindPeers(const cc::Context& ctx, const std::string& ns,
                                                                  const std::vector<Option>& opts) {
  Options options;
  if (auto r = options.Apply(opts); !r) return std::unexpected(r.error());
  auto c = cacheFor(ns);
  cc::ScopedLock l(c->mux);
  const auto now = std::chrono::steady_clock::now();
  if (c->nextDiscover && now <= *c->nextDiscover && !c->ongoing) {
    size_t cap = c->prevPeers.size();
    if (options.Limit != 0 && size_t(options.Limit) < cap) cap = size_t(options.Limit);
    auto out = cc::Chan<AddrInfo>::Make(cap);
    size_t n = 0;
    for (const auto& [id, pi] : c->prevPeers) {
      if (n++ == cap) break;
      out.TrySend(pi);
    }
    out.Close();
    return out;
  }
  if (!c->ongoing) {
    // The search belongs to the discovery, not to the caller that happens to start it: it
    // ends with its queue, or when the last caller waiting for it has left.
    auto [sctx, cancel] = cc::WithCancel(proc_->Context());
    auto in = disc_.FindPeers(sctx, ns, opts);
    if (!in) {
      cancel();
      return std::unexpected(in.error());
    }
    c->ongoing = true;
    c->stopSearch = cancel;
    auto chan = *in;
    cc::Context stop = sctx;
    // The tasks hold the namespace's cache, never the discovery: its owner alone ends it.
    if (!proc_->Go(core::network::Hold([c, chan, stop](cc::Context) -> cc::Task<void> {
          auto op = findPeerDispatcher(c, chan, stop);
          co_await std::move(op);
        }))) {
      c->ongoing = false;
      cancel();
      return platform::Err("discovery is closed");
    }
  }
  auto sink = std::make_shared<Sink>(options.Limit);
  {
    cc::ScopedLock sl(sink->mu);
    for (const auto& [id, pi] : c->peers) sink->pending.push_back(pi);
  }
  std::weak_ptr<backoffCache> wc = c;
  Sink* raw = sink.get();
  sink->leave = [wc, raw]() {
    auto cache = wc.lock();
    if (!cache) return;
    cc::ScopedLock cl(cache->mux);
    auto& s = cache->sinks;
    const bool was = std::erase_if(s, [raw](const std::shared_ptr<Sink>& x) { return x.get() == raw; }) > 0;
    // The last caller has gone: nobody waits for the search any more.
    if (was && s.empty() && cache->ongoing && cache->stopSearch) cache->stopSearch();
  };
  c->sinks.push_back(sink);
  auto out = cc::Chan<AddrInfo>::Make(returnedBufSz);
  cc::Context closing = proc_->Context();
  if (!proc_->Go(core::network::Hold([ctx, closing, sink, out](cc::Context) -> cc::Task<void> {
        auto op = findPeerReceiver(ctx, closing, sink, out);
        co_await std::move(op);
      }))) {
    out.Close();
  }
  return out;
}

cc::Task<void> BackoffDiscovery::findPeerDispatcher(std::shared_ptr<backoffCache> c, cc::Chan<AddrInfo> in,
                                                    cc::Context stop) {
  for (;;) {
    AddrInfo pi;
    bool ok = false;
    cc::Select sel;
    sel.Recv(in, [&](AddrInfo v, bool k) {
      pi = std::move(v);
      ok = k;
    });
    sel.Done(stop);
    if (co_await cc::AsyncRun(sel) == 1 || !ok) break;
    cc::ScopedLock l(c->mux);
    const std::string id = pi.ID.raw();
    AddrInfo send = pi;
    if (auto it = c->peers.find(id); it != c->peers.end()) {
      auto merged = mergeAddrInfos(it->second, pi);
      if (!merged) continue;
      send = *merged;
    }
    c->peers[id] = send;
    // Handing over never waits: a slow caller's list grows, an absent one was detached.
    for (auto it = c->sinks.begin(); it != c->sinks.end();) {
      const bool last = (*it)->limit == 1;
      (*it)->Push(send, last);
      if (last) {
        it = c->sinks.erase(it);
        break;  // the callers not yet served do not get this record
      }
      ++it;
    }
  }
  cc::ScopedLock l(c->mux);
  if (checkUpdates(c->prevPeers, c->peers)) {
    c->strat->Reset();
    c->prevPeers = c->peers;
  }
  c->nextDiscover = std::chrono::steady_clock::now() + c->strat->Delay();
  c->ongoing = false;
  c->peers.clear();
  if (c->stopSearch) c->stopSearch();
  c->stopSearch = nullptr;
  // Last, so that a caller whose queue closes finds the cache already updated.
  for (auto& s : c->sinks) s->Finish();
  c->sinks.clear();
}

cc::Task<void> BackoffDiscovery::findPeerReceiver(cc::Context ctx, cc::Context closing, std::shared_ptr<Sink> sink,
                                                  cc::Chan<AddrInfo> out) {
  for (;;) {
    std::optional<AddrInfo> next;
    bool closed;
    {
      cc::ScopedLock l(sink->mu);
      if (!sink->pending.empty()) next = sink->pending.front();
      closed = sink->closed;
    }
    if (!next && closed) break;
    bool sent = false, gone = false, shut = false;
    cc::Select sel;
    if (next) sel.Send(out, *next, [&] { sent = true; });
    sel.Recv(sink->wake);
    sel.Done(ctx, [&] { gone = true; });
    sel.Done(closing, [&] { shut = true; });
    co_await cc::AsyncRun(sel);
    if (gone || shut) {
      // The caller has gone (or the discovery closes): leave the search without waiting.
      sink->leave();
      break;
    }
    if (sent) {
      cc::ScopedLock l(sink->mu);
      sink->pending.pop_front();
    }
  }
  out.Close();
}

}  // namespace p2p::discovery
