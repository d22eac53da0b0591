// Building blocks for composing routers: `Null` supports nothing; `Compose` takes its value,
// peer and content routing from separate parts (a missing part behaves as Null);
// `LimitedValueStore` passes on only keys of the namespaces it names; `MultiError` joins the
// failures of several routers into one error.
//
// These hold no state of their own beyond the parts they were given; thread safety is that of
// the parts. Calls block as the parts do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2p/core/routing/routing.h"

namespace p2p::routing {

using core::routing::Option;
using platform::concurrency::Chan;
using platform::concurrency::Context;

// Every call fails with ErrNotSupported, except the provider search (a closed channel) and
// Bootstrap (nothing to do).
class Null final : public core::routing::Routing {
 public:
  Chan<core::peer::AddrInfo> FindProvidersAsync(const Context&, const platform::cid::Cid&, int) override;
  platform::Result<void> Provide(const Context&, const platform::cid::Cid&, bool) override;
  platform::Result<core::peer::AddrInfo> FindPeer(const Context&, const core::peer::ID&) override;
  platform::Result<platform::Bytes> GetValue(const Context&, std::string_view, const std::vector<Option>& = {}) override;
  platform::Result<void> PutValue(const Context&, std::string_view, platform::ByteView,
                                  const std::vector<Option>& = {}) override;
  platform::Result<Chan<platform::Bytes>> SearchValue(const Context&, std::string_view,
                                                      const std::vector<Option>& = {}) override;
  platform::Result<void> Bootstrap(const Context&) override { return {}; }
};

class Compose final : public core::routing::Routing {
 public:
  std::shared_ptr<core::routing::ValueStore> ValueStore;
  std::shared_ptr<core::routing::PeerRouting> PeerRouting;
  std::shared_ptr<core::routing::ContentRouting> ContentRouting;

  Chan<core::peer::AddrInfo> FindProvidersAsync(const Context& ctx, const platform::cid::Cid& c, int count) override;
  platform::Result<void> Provide(const Context& ctx, const platform::cid::Cid& c, bool broadcast) override;
  platform::Result<core::peer::AddrInfo> FindPeer(const Context& ctx, const core::peer::ID& id) override;
  platform::Result<platform::Bytes> GetValue(const Context& ctx, std::string_view key,
                                             const std::vector<Option>& opts = {}) override;
  platform::Result<void> PutValue(const Context& ctx, std::string_view key, platform::ByteView value,
                                  const std::vector<Option>& opts = {}) override;
  platform::Result<Chan<platform::Bytes>> SearchValue(const Context& ctx, std::string_view key,
                                                      const std::vector<Option>& opts = {}) override;
  // Bootstraps each part that is a whole router, once each; the first failure is returned.
  platform::Result<void> Bootstrap(const Context& ctx) override;
};

// A value store for the keys of `Namespaces` only ("ipns" for "/ipns/..."). Other keys: puts
// fail with ErrNotSupported, reads with ErrNotFound, searches give a closed channel.
class LimitedValueStore final : public core::routing::ValueStore {
 public:
  LimitedValueStore(std::shared_ptr<core::routing::ValueStore> store, std::vector<std::string> namespaces)
      : store_(std::move(store)), namespaces_(std::move(namespaces)) {}
  bool KeySupported(std::string_view key) const;
  platform::Result<platform::Bytes> GetValue(const Context& ctx, std::string_view key,
                                             const std::vector<Option>& opts = {}) override;
  platform::Result<void> PutValue(const Context& ctx, std::string_view key, platform::ByteView value,
                                  const std::vector<Option>& opts = {}) override;
  platform::Result<Chan<platform::Bytes>> SearchValue(const Context& ctx, std::string_view key,
                                                      const std::vector<Option>& opts = {}) override;

 private:
  std::shared_ptr<core::routing::ValueStore> store_;
  std::vector<std::string> namespaces_;
};

// One error for several: the error itself when there is one, else "<n> errors occurred:" with
// one "\t* <text>" line per error.
platform::Error MultiError(const std::vector<platform::Error>& errs);

// A channel that is already closed.
template <class T>
Chan<T> ClosedChan() {
  auto ch = Chan<T>::Make(0);
  ch.Close();
  return ch;
}

}  // namespace p2p::routing
