// The base of datastores that serve every operation from other datastores (the logging,
// measuring and retrying wrappers, the mount datastore). A key's operation goes to the store that Route names
// for the key, with the key that store sees; by default that is the one child, unchanged. Every
// other operation goes to the child, and a store that joins several overrides those. A wrapper
// that watches the traffic overrides Begin and End, which bracket each call passed on, batch
// writes included; a store that tries a failed call again (the retrying wrapper) overrides
// Again. Thread-safe as the stores it forwards to are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/datastore/datastore.h"

namespace platform::datastore {

// The operations a forwarding datastore passes on, in the words its log uses.
enum class ForwardedOp : uint8_t {
  kGet,             // Get and GetShared
  kGetCached,       // GetSharedCached
  kGetCachedInto,
  kOpenCachedFile,
  kHas,
  kGetSize,
  kQuery,
  kPut,
  kDelete,
  kSync,
  kClose,
  kBatch,
  kCheck,
  kScrub,
  kCollectGarbage,
  kDiskUsage,
  kBatchPut,        // Put and PutShared of a batch
  kBatchDelete,
  kBatchCommit,
};

// "Get", "GetCached", ..., "BatchCommit".
std::string_view ForwardedOpName(ForwardedOp op);

// A wrapper kept by shared ownership is kept alive by each batch it hands out, so a batch stays
// usable after its last other holder let go (a batch's writes are bracketed by the wrapper's
// own calls and go to the child it holds). A wrapper held otherwise must outlive its batches.
class ForwardingDatastore : public Datastore, public std::enable_shared_from_this<ForwardingDatastore> {
 public:
  Result<Bytes> Get(const Key& k) final;
  Result<SharedBytes> GetShared(const Key& k) final;
  Result<SharedBytes> GetSharedCached(const Key& k) final;
  Result<uint64_t> GetCachedInto(const Key& k, Pieces into) final;
  Result<ValueFile> OpenCachedFile(const Key& k) final;
  // A key that no store serves: absent for reads, nothing to do for Delete, Unrouted for Put.
  Result<bool> Has(const Key& k) final;
  Result<int64_t> GetSize(const Key& k) final;
  Result<void> Put(const Key& k, ByteView value) final;
  Result<void> Delete(const Key& k) final;

  Result<std::unique_ptr<Results>> Query(const datastore::Query& q) override;
  Result<void> Sync(const Key& prefix) override;
  Result<void> Close() override;
  // The child's batch, its writes bracketed by Begin and End as the store's own are; it holds
  // this store (see above).
  Result<std::unique_ptr<datastore::Batch>> Batch() override;
  Result<void> Check() override;
  Result<void> Scrub() override;
  Result<void> CollectGarbage() override;
  Result<uint64_t> DiskUsage() override;


 protected:
  // What a watcher of the traffic is told around each call passed on: Begin before, with the
  // operation and its key (a query's prefix; empty for operations on the whole store), and End
  // after, with the token Begin answered, whether the call succeeded and the bytes of the value
  // it read or wrote (-1 when none). A read from memory (GetCached, GetCachedInto,
  // OpenCachedFile) that did not give the whole value counts as not served: `ok` is false. By
  // default nothing.
  virtual uint64_t Begin(ForwardedOp op, std::string_view key);
  virtual void End(ForwardedOp op, uint64_t token, bool ok, int64_t bytes);
  // Asked when a key's call or a call on the whole store (not a batch's write) has failed with
  // `error` on its `tries`-th try, before End: true makes the call again. A store that answers
  // false may first replace `error` with the one the call is to fail with. By default false:
  // each call is made once.
  virtual bool Again(ForwardedOp op, int tries, Error& error);

  // `child` may be null for a store that routes every call itself.
  explicit ForwardingDatastore(std::shared_ptr<Datastore> child) : child_(std::move(child)) {}

  // The store that serves `k` and the key it sees there (none: `k` itself); no target when no
  // store serves it.
  struct Target {
    Datastore* store;
    std::optional<Key> key;
  };
  virtual std::optional<Target> Route(const Key& k);
  // Put's refusal of a key that Route gives no store; by default ErrNotFound.
  virtual Error Unrouted(const Key& k) const;

  Datastore& Child() const { return *child_; }

 private:
  friend class ForwardingBatch;
  template <class R, class Absent, class Call, class Size>
  R Forward(ForwardedOp op, const Key& k, Absent&& absent, Call&& call, Size&& size);
  template <class R, class Call>
  R Whole(ForwardedOp op, std::string_view key, Call&& call);

  std::shared_ptr<Datastore> child_;
};

}  // namespace platform::datastore
