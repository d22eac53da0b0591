#include "p2p/discovery/discovery.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/concurrency/select.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace p2p::discovery {

namespace cc = platform::concurrency;

platform::Result<void> Options::Apply(const std::vector<Option>& opts) {
  for (const auto& o : opts) {
    if (auto r = o(*this); !r) return r;
  }
  return {};
}

Option TTL(Duration ttl) {
  return [ttl](Options& o) -> platform::Result<void> {
    o.Ttl = ttl;
    return {};
  };
}

Option Limit(int limit) {
  return [limit](Options& o) -> platform::Result<void> {
    o.Limit = limit;
    return {};
  };
}

platform::Result<platform::cid::Cid> nsToCid(const std::string& ns) {
  auto mh = platform::multiformats::Sum(
      platform::ByteView(reinterpret_cast<const uint8_t*>(ns.data()), ns.size()), platform::multiformats::kSha2_256);
  if (!mh) return std::unexpected(mh.error());
  return platform::cid::Cid::NewV1(platform::multiformats::kCodecRaw, *mh);
}

platform::Result<Duration> RoutingDiscovery::Advertise(const cc::Context& ctx, const std::string& ns,
                                                       const std::vector<Option>& opts) {
  Options options;
  if (auto r = options.Apply(opts); !r) return std::unexpected(r.error());
  Duration ttl = options.Ttl;
  if (ttl.count() == 0 || ttl > MaxTTL) ttl = MaxTTL;
  auto c = nsToCid(ns);
  if (!c) return std::unexpected(c.error());
  auto [pctx, cancel] = cc::WithTimeout(ctx, ProvideTimeout);
  auto r = ContentRouting.Provide(pctx, *c, true);
  cancel();
  if (!r) return std::unexpected(r.error());
  return ttl;
}

platform::Result<cc::Chan<core::peer::AddrInfo>> RoutingDiscovery::FindPeers(const cc::Context& ctx,
                                                                             const std::string& ns,
                                                                             const std::vector<Option>& opts) {
  Options options;
  if (auto r = options.Apply(opts); !r) return std::unexpected(r.error());
  const int limit = options.Limit == 0 ? DefaultProviderCount : options.Limit;
  auto c = nsToCid(ns);
  if (!c) return std::unexpected(c.error());
  return ContentRouting.FindProvidersAsync(ctx, *c, limit);
}

platform::Result<std::vector<core::peer::AddrInfo>> FindPeers(const cc::Context& ctx, Discoverer& d,
                                                              const std::string& ns,
                                                              const std::vector<Option>& opts) {
  auto ch = d.FindPeers(ctx, ns, opts);
  if (!ch) return std::unexpected(ch.error());
  std::vector<core::peer::AddrInfo> out;
  for (;;) {
    auto [pi, ok] = ch->Recv();
    if (!ok) break;
    out.push_back(std::move(pi));
  }
  return out;
}

AdvertiseLoop::AdvertiseLoop(const cc::Context& ctx, Advertiser& a, std::string ns, std::vector<Option> opts,
                             platform::log::Logger log, Duration retry)
    : thread_("advertise", [ctx, &a, ns = std::move(ns), opts = std::move(opts), log = std::move(log), retry]() {
        for (;;) {
          auto ttl = a.Advertise(ctx, ns, opts);
          Duration wait;
          if (!ttl) {
            log.Debug("Error advertising " + ns + ": " + ttl.error().Text());
            if (ctx.Err()) return;
            wait = retry;
          } else {
            wait = Duration(7 * ttl->count() / 8);
          }
          cc::Select sel;
          bool ended = false;
          sel.Done(ctx, [&] { ended = true; }).Timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
          sel.Run();
          if (ended) return;
        }
      }) {}

AdvertiseLoop::~AdvertiseLoop() { thread_.Join(); }

std::unique_ptr<AdvertiseLoop> Advertise(const cc::Context& ctx, Advertiser& a, std::string ns,
                                         std::vector<Option> opts, platform::log::Logger log) {
  return std::make_unique<AdvertiseLoop>(ctx, a, std::move(ns), std::move(opts), std::move(log), AdvertiseRetry);
}

int64_t Rand::Int63n(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  return int64_t(std::uniform_int_distribution<uint64_t>(0, uint64_t(n) - 1)(rng_));
}

Rand& ProcessRand() {
  static Rand r([] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) | rd();
  }());
  return r;
}

uint64_t NewSeed() { return uint64_t(ProcessRand().Int63n(std::numeric_limits<int64_t>::max())); }

Duration FullJitter(Duration d, Duration min, Duration max, Rand& rng) {
  if (d <= min) return min;
  const Duration n = std::min(d, max) - min;
  Duration r(rng.Int63n(n.count()));
  return std::clamp(min + r, min, max);
}

namespace {

class exponentialBackoff final : public BackoffStrategy {
 public:
  exponentialBackoff(Duration min, Duration max, Jitter jitter, Duration timeUnits, double base, Duration offset,
                     std::shared_ptr<Rand> rng)
      : min_(min), max_(max), jitter_(std::move(jitter)), timeUnits_(timeUnits), base_(base), offset_(offset),
        rng_(std::move(rng)) {}

  Duration Delay() override {
    const int a = attempt_++;
    const long double v = (long double)timeUnits_.count() * std::pow((long double)base_, a);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t d = v >= (long double)kMax ? kMax : int64_t(v);
    d = d > kMax - offset_.count() ? kMax : d + offset_.count();
    return jitter_(Duration(d), min_, max_, *rng_);
  }
  void Reset() override { attempt_ = 0; }

 private:
  int attempt_ = 0;
  Duration min_, max_;
  Jitter jitter_;
  Duration timeUnits_;
  double base_;
  Duration offset_;
  std::shared_ptr<Rand> rng_;
};

}  // namespace

BackoffFactory NewExponentialBackoff(Duration min, Duration max, Jitter jitter, Duration timeUnits, double base,
                                     Duration offset, std::shared_ptr<Rand> rng) {
  return [=]() -> std::unique_ptr<BackoffStrategy> {
    return std::make_unique<exponentialBackoff>(min, max, jitter, timeUnits, base, offset, rng);
  };
}

}  // namespace p2p::discovery
