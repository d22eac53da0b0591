// The node's naming and provider settings and its provider system.
//
// Naming: the resolve cache size (0 means 128, negative refused), the republish period (1 min
// to 24 h unless the process-wide debug switch is on) and the record lifetime. Providers: the
// reprovide interval (read before the strategy; empty means 12 h) and the strategy ("all" or
// empty, "pinned", "roots"). Checks run while node construction plans the node, before any
// component exists.
//
// The provider system announces new blocks through the content router and re-announces the
// strategy's keys every interval. An online node runs it from start to stop; an offline node's
// is built (its queue keeps what is provided) but never runs. With StrategicProviding it is a
// system that does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ipfs/config/config.h"
#include "ipfs/core/node/lifecycle.h"
#include "ipfs/pinner/pin.h"
#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/dagservice.h"
#include "platform/datastore/datastore.h"
#include "platform/provider/provider.h"

namespace ipfs::core::node {

// The process-wide debug switch (the runner sets it from its debug option): it lifts the
// bounds of the republish period.
void SetDebug(bool on);
bool Debug();

struct IpnsSettings {
  int64_t ResolveCacheSize = 128;
  std::chrono::nanoseconds RepublishPeriod{0};  // 0: the republisher's default
  std::chrono::nanoseconds RecordLifetime{0};   // 0: 24 h
};
// "cannot specify negative resolve cache size", "failure to parse config setting
// IPNS.RepublishPeriod: %s", "config setting IPNS.RepublishPeriod is not between 1min and
// 1day: %s", "failure to parse config setting IPNS.RecordLifetime: %s", in that order.
Result<IpnsSettings> CheckNaming(const config::Ipns& ipns);

enum class ReproviderStrategy { kAll, kPinned, kRoots };
struct ProviderSettings {
  bool Strategic = false;  // Experimental.StrategicProviding: announce nothing
  std::chrono::milliseconds Interval{std::chrono::hours(12)};
  ReproviderStrategy Strategy = ReproviderStrategy::kAll;
};
// The interval first (its reader's error unchanged), then "unknown reprovider strategy '%s'".
// Nothing is checked when Strategic is set.
Result<ProviderSettings> CheckProviders(const config::Config& cfg);

class ProviderSys {
 public:
  virtual ~ProviderSys() = default;
  virtual void Run() = 0;
  virtual void Close() = 0;
  virtual Result<void> Provide(const platform::cid::Cid& c) = 0;
  virtual Result<void> Reprovide(const Context& ctx) = 0;
};

// What the provider system reads.
struct ProviderInputs {
  MetricsCtx Mctx;
  std::shared_ptr<platform::datastore::Datastore> Datastore;
  std::shared_ptr<platform::provider::ContentRouting> Router;
  std::shared_ptr<platform::blockstore::Blockstore> Blockstore;
  std::shared_ptr<pinner::Pinner> Pinner;
  std::shared_ptr<platform::blockstore::DAGService> Dag;
};

// The persistent queue "provider-v1", the provider, the strategy's key provider and the
// reprovider, joined; with `online` a start hook runs it and a stop hook closes it, without it
// only a stop hook that releases the queue.
Result<std::shared_ptr<ProviderSys>> Providers(bool online, const ProviderSettings& s,
                                               const ProviderInputs& in, Lifecycle& lc);

}  // namespace ipfs::core::node
