#include "ipfs/core/node/provider.h"

#include "platform/gotext/duration.h"

namespace ipfs::core::node {

namespace prov = platform::provider;
using namespace std::chrono_literals;

namespace {
std::atomic<bool> g_debug{false};
}  // namespace

void SetDebug(bool on) { g_debug = on; }
bool Debug() { return g_debug; }

Result<IpnsSettings> CheckNaming(const config::Ipns& ipns) {
  IpnsSettings s;
  if (ipns.ResolveCacheSize < 0) return platform::Err("cannot specify negative resolve cache size");
  s.ResolveCacheSize = ipns.ResolveCacheSize == 0 ? 128 : ipns.ResolveCacheSize;
  if (!ipns.RepublishPeriod.empty()) {
    auto d = platform::gotext::ParseDuration(ipns.RepublishPeriod);
    if (!d) {
      return platform::Err("failure to parse config setting IPNS.RepublishPeriod: " +
                           d.error().Text());
    }
    const std::chrono::nanoseconds p(*d);
    if (!Debug() && (p < 1min || p > 24h)) {
      return platform::Err("config setting IPNS.RepublishPeriod is not between 1min and 1day: " +
                           platform::gotext::FormatDuration(*d));
    }
    s.RepublishPeriod = p;
  }
  if (!ipns.RecordLifetime.empty()) {
    auto d = platform::gotext::ParseDuration(ipns.RecordLifetime);
    if (!d) {
      return platform::Err("failure to parse config setting IPNS.RecordLifetime: " +
                           d.error().Text());
    }
    s.RecordLifetime = std::chrono::nanoseconds(*d);
  }
  return s;
}

Result<ProviderSettings> CheckProviders(const config::Config& cfg) {
  ProviderSettings s;
  if (cfg.Experimental.StrategicProviding) {
    s.Strategic = true;
    return s;
  }
  if (!cfg.Reprovider.Interval.empty()) {
    auto d = platform::gotext::ParseDuration(cfg.Reprovider.Interval);
    if (!d) return std::unexpected(d.error());
    s.Interval = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*d));
  }
  const std::string& strategy = cfg.Reprovider.Strategy;
  if (strategy.empty() || strategy == "all") {
    s.Strategy = ReproviderStrategy::kAll;
  } else if (strategy == "roots") {
    s.Strategy = ReproviderStrategy::kRoots;
  } else if (strategy == "pinned") {
    s.Strategy = ReproviderStrategy::kPinned;
  } else {
    return platform::Err("unknown reprovider strategy '" + strategy + "'");
  }
  return s;
}

namespace {

class NoopProviderSys final : public ProviderSys {
 public:
  void Run() override {}
  void Close() override {}
  Result<void> Provide(const platform::cid::Cid&) override { return {}; }
  Result<void> Reprovide(const Context&) override { return {}; }
};

class SimpleProviderSys final : public ProviderSys {
 public:
  SimpleProviderSys(std::shared_ptr<prov::Queue> q, std::shared_ptr<prov::System> sys)
      : queue_(std::move(q)), sys_(std::move(sys)) {}
  void Run() override { sys_->Run(); }
  void Close() override {
    sys_->Close();
    queue_->Close();
  }
  Result<void> Provide(const platform::cid::Cid& c) override { return sys_->Provide(c); }
  Result<void> Reprovide(const Context& ctx) override { return sys_->Reprovide(ctx); }

 private:
  std::shared_ptr<prov::Queue> queue_;
  std::shared_ptr<prov::System> sys_;
};

}  // namespace

Result<std::shared_ptr<ProviderSys>> Providers(bool online, const ProviderSettings& s,
                                               const ProviderInputs& in, Lifecycle& lc) {
  if (s.Strategic) {
    auto noop = std::make_shared<NoopProviderSys>();
    return std::shared_ptr<ProviderSys>(noop);
  }
  auto queue = prov::Queue::NewQueue(LifecycleCtx(in.Mctx, lc), "provider-v1", in.Datastore);
  if (!queue) return std::unexpected(queue.error());
  auto provider = std::make_shared<prov::Provider>(LifecycleCtx(in.Mctx, lc), *queue, in.Router);
  prov::KeyChanFunc keys;
  if (s.Strategy == ReproviderStrategy::kAll) {
    keys = prov::NewBlockstoreProvider(in.Blockstore);
  } else {
    auto pins = in.Pinner;
    keys = prov::NewPinnedProvider(
        s.Strategy == ReproviderStrategy::kRoots,
        [pins](const Context& ctx) -> Result<std::vector<platform::cid::Cid>> {
          return pins->DirectKeys(ctx);
        },
        [pins](const Context& ctx) -> Result<std::vector<platform::cid::Cid>> {
          return pins->RecursiveKeys(ctx);
        },
        in.Dag);
  }
  auto reprovider =
      std::make_shared<prov::Reprovider>(LifecycleCtx(in.Mctx, lc), in.Router, keys, s.Interval);
  auto sys = std::make_shared<SimpleProviderSys>(
      *queue, std::make_shared<prov::System>(provider, reprovider));
  if (online) {
    lc.Append(Hook{[sys]() -> Result<void> {
                     sys->Run();
                     return {};
                   },
                   [sys]() -> Result<void> {
                     sys->Close();
                     return {};
                   }});
  } else {
    // Never run, but its queue's waiters are released when the node stops.
    lc.Append(Hook{nullptr, [sys]() -> Result<void> {
                     sys->Close();
                     return {};
                   }});
  }
  return std::shared_ptr<ProviderSys>(sys);
}

}  // namespace ipfs::core::node
