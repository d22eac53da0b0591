// The IPNS republisher: puts every record the node has published back into routing, with a
// fresh end of life, once per interval (first after one minute, or the interval when that is
// shorter; after a failed pass again after five minutes when that is shorter than the
// interval). It republishes the node's own key and each keystore key that has a stored record;
// keys that never published are skipped. Since the stored path is published again, records
// keep their sequence numbers.
//
// A failure on one key is logged and ends that key's turn only for the node's own key: the
// keystore keys are still republished in that pass, and the pass reports the first failure.
// Run is one long-lived loop, driven by the node's life cycle; passes never overlap.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "ipfs/core/node/naming.h"
#include "ipfs/keystore/keystore.h"
#include "ipfs/namesys/namesys.h"
#include "p2p/core/crypto/key.h"
#include "platform/datastore/datastore.h"

namespace ipfs::namesys::republisher {

inline constexpr std::chrono::hours DefaultRebroadcastInterval{4};
inline constexpr std::chrono::minutes InitialRebroadcastDelay{1};
inline constexpr std::chrono::minutes FailureRetryInterval{5};
inline constexpr std::chrono::hours DefaultRecordLifetime{24};

class Republisher final : public core::node::Republisher {
 public:
  Republisher(std::shared_ptr<Publisher> ns, std::shared_ptr<platform::datastore::Datastore> ds,
              p2p::core::crypto::PrivKeyPtr self, std::shared_ptr<keystore::Keystore> ks);

  void SetInterval(std::chrono::nanoseconds d) override;
  void SetRecordLifetime(std::chrono::nanoseconds d) override;
  std::chrono::nanoseconds Interval() const;
  std::chrono::nanoseconds RecordLifetime() const;

  // Passes at the intervals above until `ctx` ends; a pass running then ends with it.
  void Run(Context ctx) override;
  // One pass: the first failure, or none.
  Result<void> republishEntries(const Context& ctx);
  Result<void> republishEntry(const Context& ctx, const p2p::core::crypto::PrivKey& sk);

 private:
  std::shared_ptr<Publisher> ns_;
  std::shared_ptr<platform::datastore::Datastore> ds_;
  p2p::core::crypto::PrivKeyPtr self_;
  std::shared_ptr<keystore::Keystore> ks_;
  mutable std::mutex mu_;
  std::chrono::nanoseconds interval_ = DefaultRebroadcastInterval;  // guarded by mu_
  std::chrono::nanoseconds lifetime_ = DefaultRecordLifetime;       // guarded by mu_
};

}  // namespace ipfs::namesys::republisher
