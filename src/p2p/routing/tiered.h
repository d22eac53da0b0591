// Routing over several routers in tiers: the routers, sorted by ascending priority (a stable
// sort, so equal priorities keep the order given), are asked one after another for values,
// peers and providers until one answers; puts and provides go to every router.
//
// A tier that answers ErrNotFound or ErrNotSupported hands the question on to the next; any
// other failure is remembered and the next tier asked as well. With no answer the failure is
// ErrNotFound when no tier failed otherwise, the one failure, or all of them joined.
// A put or provide succeeds when one router took it; when none did, the failure is
// ErrNotSupported if every router refused that way, else the other failures.
//
// Blocking calls; the provider and value searches forward on a job of the blocking pool that
// ends with the caller's context or the last tier, so the caller reads their channel until it
// closes or ends the context. Thread-safe when the routers are.
#pragma once

#include <memory>
#include <vector>

#include "p2p/record/validator.h"
#include "p2p/routing/compose.h"

namespace p2p::routing {

struct Router {
  std::shared_ptr<core::routing::Routing> Routing;
  int Priority = 0;  // lower is asked first
};

class Tiered final : public core::routing::Routing {
 public:
  Tiered(std::vector<Router> routers, std::shared_ptr<record::Validator> validator);

  Chan<core::peer::AddrInfo> FindProvidersAsync(const Context& ctx, const platform::cid::Cid& c, int count) override;
  platform::Result<void> Provide(const Context& ctx, const platform::cid::Cid& c, bool broadcast) override;
  platform::Result<core::peer::AddrInfo> FindPeer(const Context& ctx, const core::peer::ID& id) override;
  // The first tier's value that the validator accepts.
  platform::Result<platform::Bytes> GetValue(const Context& ctx, std::string_view key,
                                             const std::vector<Option>& opts = {}) override;
  platform::Result<void> PutValue(const Context& ctx, std::string_view key, platform::ByteView value,
                                  const std::vector<Option>& opts = {}) override;
  // The values of the first tier whose search gives any.
  platform::Result<Chan<platform::Bytes>> SearchValue(const Context& ctx, std::string_view key,
                                                      const std::vector<Option>& opts = {}) override;
  // Every router; the failures joined.
  platform::Result<void> Bootstrap(const Context& ctx) override;

  const std::vector<Router>& Routers() const { return routers_; }

 private:
  std::vector<Router> routers_;
  std::shared_ptr<record::Validator> validator_;
};

// The routing of a node that routes nothing: puts, provides and bootstraps succeed doing
// nothing, a peer search answers an empty record, a provider search ends at once, and reading
// or searching a value fails ("tried GetValue from nil routing", "tried SearchValue from nil
// routing").
class NilRouting final : public core::routing::Routing {
 public:
  Chan<core::peer::AddrInfo> FindProvidersAsync(const Context&, const platform::cid::Cid&, int) override {
    return ClosedChan<core::peer::AddrInfo>();
  }
  platform::Result<void> Provide(const Context&, const platform::cid::Cid&, bool) override { return {}; }
  platform::Result<core::peer::AddrInfo> FindPeer(const Context&, const core::peer::ID&) override {
    return core::peer::AddrInfo{};
  }
  platform::Result<platform::Bytes> GetValue(const Context&, std::string_view, const std::vector<Option>& = {}) override {
    return platform::Err("tried GetValue from nil routing");
  }
  platform::Result<void> PutValue(const Context&, std::string_view, platform::ByteView,
                                  const std::vector<Option>& = {}) override {
    return {};
  }
  platform::Result<Chan<platform::Bytes>> SearchValue(const Context&, std::string_view,
                                                      const std::vector<Option>& = {}) override {
    return platform::Err("tried SearchValue from nil routing");
  }
  platform::Result<void> Bootstrap(const Context&) override { return {}; }
};

}  // namespace p2p::routing
