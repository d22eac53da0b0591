// The mount datastore: several datastores joined under key prefixes. A key is served by the
// first mount, in mount order, whose prefix is the key or an ancestor of it; the child sees the
// key with the prefix removed. Mounts are sorted by prefix text, greatest first, so "/blocks"
// comes before "/". Thread-safe as its children are.
#pragma once

#include <memory>
#include <vector>

#include "platform/datastore/forwarding.h"

namespace platform::datastore {

struct Mount {
  Key Prefix;
  std::shared_ptr<Datastore> Store;
};

class MountDatastore final : public ForwardingDatastore {
 public:
  explicit MountDatastore(std::vector<Mount> mounts);

  // Operations on one key go to the mount that serves it; a key no mount serves is absent, and
  // Put refuses it with "datastore: no mount for key %s".
  //
  // Queries every mount whose keys can match, in mount order, skipping keys that another mount
  // serves, and applies the query's order, offset and limit over the whole.
  Result<std::unique_ptr<Results>> Query(const datastore::Query& q) override;
  // Syncs the mounts that hold keys below `prefix`.
  Result<void> Sync(const Key& prefix) override;
  // Closes every mount; the first error is returned after all were tried.
  Result<void> Close() override;
  // One batch per mount touched, committed in mount order.
  Result<std::unique_ptr<datastore::Batch>> Batch() override;
  Result<void> Check() override;
  Result<void> Scrub() override;
  Result<void> CollectGarbage() override;
  Result<uint64_t> DiskUsage() override;

  const std::vector<Mount>& Mounts() const { return mounts_; }

  // The mount serving `k` (index into Mounts()) and the key the child sees, or none.
  std::optional<std::pair<size_t, Key>> Lookup(const Key& k) const;

 private:
  std::optional<Target> Route(const Key& k) override;
  Error Unrouted(const Key& k) const override;
  template <class F>
  Result<void> ForEach(F&& f);

  std::vector<Mount> mounts_;
};

}  // namespace platform::datastore
