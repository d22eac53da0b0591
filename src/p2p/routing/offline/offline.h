// The router of a node that does not reach the network: values are kept in and answered from
// the node's own datastore, checked by the record validator on the way in and on the way out;
// content and peer routing are refused with ErrOffline. Publishing a name offline therefore
// makes it resolvable on this node only. Safe from any thread when the datastore is.
#pragma once

#include <memory>
#include <mutex>

#include "p2p/core/routing/routing.h"
#include "p2p/record/validator.h"
#include "platform/datastore/datastore.h"

namespace p2p::routing::offline {

// "routing system in offline mode"
const platform::Error& ErrOffline();

class OfflineRouter final : public core::routing::Routing {
 public:
  OfflineRouter(std::shared_ptr<platform::datastore::Datastore> ds,
                std::shared_ptr<p2p::record::Validator> validator);

  // Validates, then keeps `value` unless the stored one is better by the validator's Select.
  platform::Result<void> PutValue(const core::routing::Context& ctx, std::string_view key,
                                  platform::ByteView value,
                                  const std::vector<core::routing::Option>& opts = {}) override;
  // The stored value, validated again (it may have expired since); routing's ErrNotFound when
  // there is none.
  platform::Result<platform::Bytes> GetValue(const core::routing::Context& ctx, std::string_view key,
                                             const std::vector<core::routing::Option>& opts = {}) override;
  // A closed channel holding GetValue's value; GetValue's failure otherwise.
  platform::Result<core::routing::Chan<platform::Bytes>> SearchValue(
      const core::routing::Context& ctx, std::string_view key,
      const std::vector<core::routing::Option>& opts = {}) override;

  core::routing::Chan<core::peer::AddrInfo> FindProvidersAsync(const core::routing::Context& ctx,
                                                              const platform::cid::Cid& c, int count) override;
  platform::Result<void> Provide(const core::routing::Context& ctx, const platform::cid::Cid& c,
                                 bool broadcast) override;
  platform::Result<core::peer::AddrInfo> FindPeer(const core::routing::Context& ctx,
                                                  const core::peer::ID& id) override;
  platform::Result<void> Bootstrap(const core::routing::Context&) override { return {}; }

 private:
  std::shared_ptr<platform::datastore::Datastore> ds_;
  std::shared_ptr<p2p::record::Validator> validator_;
  std::mutex mu_;  // orders the check-then-write of PutValue
};

// The datastore key that holds the value of routing key `key`: "/routing/" followed by the
// unpadded base32 text of the key's bytes (any byte may appear in a routing key).
platform::datastore::Key RecordDsKey(std::string_view key);

}  // namespace p2p::routing::offline
