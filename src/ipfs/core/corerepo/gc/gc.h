// The mark-and-sweep garbage collector of the block store. A run holds the GC lock from start
// to end, so adds and pin changes (which hold the pin lock) wait for it. It marks every block
// reachable from recursive pins, the direct pins themselves, everything below the pinner's own
// internal nodes and what is present below the best-effort roots, then deletes every other key
// of the block store, then lets the datastore collect its own garbage.
//
// Reports arrive on the returned stream (room for 128): one item per removed key or failure.
// The stream is closed at the end of the run, after the lock was released. A consumer must
// drain it or end the context; a run whose consumer stops reading holds the lock until then.
// The mark reads only the local block store, 32 blocks at a time on the runtime's blocking
// pool; a block missing below a pin aborts the run before anything is deleted.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "ipfs/pinner/pin.h"
#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/gc.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/datastore/datastore.h"
#include "platform/error.h"

namespace ipfs::core::corerepo::gc {

using platform::Result;
using platform::cid::Cid;
using platform::concurrency::Chan;
using platform::concurrency::Context;

// What kind of failure an item carries.
enum class FailureKind { Other, CannotFetchLinks, CannotDeleteBlock };

// One item of a run: a removed key, or a failure (with the key it names, for the two kinds
// that name one).
struct GCResult {
  Cid KeyRemoved;
  std::optional<platform::Error> Error;
  FailureKind Kind = FailureKind::Other;
  Cid Key;
};

// "could not retrieve links for %s: %s"
platform::Error CannotFetchLinksError(const Cid& key, const platform::Error& err);
// "could not remove %s: %s"
platform::Error CannotDeleteBlockError(const Cid& key, const platform::Error& err);
// "garbage collection aborted: could not retrieve some links"
const platform::Error& ErrCannotFetchAllLinks();
// "garbage collection incomplete: could not delete some blocks"
const platform::Error& ErrCannotDeleteSomeBlocks();

inline constexpr size_t kResultBuffer = 128;
inline constexpr size_t kFetchWorkers = 32;

// Starts a run; returns once the GC lock is held.
Chan<GCResult> GC(const Context& ctx, std::shared_ptr<platform::blockstore::Blockstore> bs,
                  std::shared_ptr<platform::blockstore::GCLocker> locker,
                  std::shared_ptr<platform::datastore::Datastore> dstore, std::shared_ptr<pinner::Pinner> pn,
                  std::vector<Cid> bestEffortRoots);

using CidSet = std::unordered_set<Cid, std::hash<Cid>>;

// The links of a CID, or a failure.
using LinkGetter = std::function<Result<std::vector<Cid>>(const Context&, const Cid&)>;

// Adds each root and everything below it to `set`, each node expanded once, fetching with 32
// workers. The first failing root ends the walk; refusals of insecure identifiers come back in
// their verbose form.
Result<void> Descendants(const Context& ctx, const LinkGetter& getLinks, CidSet& set, const std::vector<Cid>& roots);

}  // namespace ipfs::core::corerepo::gc
