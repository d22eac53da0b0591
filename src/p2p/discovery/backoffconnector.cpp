#include "p2p/discovery/backoffconnector.h"

#include "p2p/core/network/closure.h"
#include "platform/concurrency/select.h"

namespace p2p::discovery {

namespace cc = platform::concurrency;

BackoffConnector::BackoffConnector(core::host::Host& h, platform::cache::TwoQueueCache<std::string, connCacheData> cache,
                                   Duration connTryDur, BackoffFactory backoff, platform::log::Logger log)
    : host_(h),
      cache_(std::move(cache)),
      connTryDur_(connTryDur),
      backoff_(std::move(backoff)),
      log_(std::move(log)),
      proc_(cc::Process::New()) {}

platform::Result<std::unique_ptr<BackoffConnector>> BackoffConnector::New(core::host::Host& h, int cacheSize,
                                                                           Duration connectionTryDuration,
                                                                           BackoffFactory backoff,
                                                                           platform::log::Logger log) {
  auto cache = platform::cache::TwoQueueCache<std::string, connCacheData>::New(cacheSize, 0.25, 0.5);
  if (!cache) return std::unexpected(cache.error());
  return std::unique_ptr<BackoffConnector>(
      new BackoffConnector(h, std::move(*cache), connectionTryDuration, std::move(backoff), std::move(log)));
}

BackoffConnector::~BackoffConnector() { Close(); }

void BackoffConnector::Close() { (void)proc_->Close(); }

bool BackoffConnector::due(const core::peer::ID& p) {
  const auto now = std::chrono::steady_clock::now();
  cc::ScopedLock l(mux_);
  if (auto* e = cache_.Get(p.raw())) {
    if (now < e->nextTry) return false;
    e->nextTry = now + e->strat->Delay();
    return true;
  }
  connCacheData d{now, backoff_()};
  d.nextTry = now + d.strat->Delay();
  cache_.Add(p.raw(), std::move(d));
  return true;
}

cc::Task<void> BackoffConnector::Connect(cc::Context ctx, cc::Chan<core::peer::AddrInfo> peers) {
  for (;;) {
    core::peer::AddrInfo pi;
    bool ok = false;
    cc::Select sel;
    sel.Recv(peers, [&](core::peer::AddrInfo v, bool k) {
      pi = std::move(v);
      ok = k;
    });
    sel.Done(ctx);
    if (co_await cc::AsyncRun(sel) == 1) {
      log_.Info("discovery: backoff connector context error " + ctx.Err()->Text());
      co_return;
    }
    if (!ok) co_return;
    if (pi.ID.raw().empty() || pi.ID == host_.ID()) continue;
    if (!due(pi.ID)) continue;
    auto* h = &host_;
    auto log = log_;
    const Duration limit = connTryDur_;
    proc_->Go(core::network::Hold([h, log, limit, ctx, pi](cc::Context) -> cc::Task<void> {
      auto timed = cc::WithTimeout(ctx, limit);
      auto op = h->Connect(timed.first, pi);
      platform::Result<void> r = co_await std::move(op);
      timed.second();
      if (!r) log.Debug("Error connecting to pubsub peer " + pi.ID.String() + ": " + r.error().Text());
    }));
  }
}

}  // namespace p2p::discovery
