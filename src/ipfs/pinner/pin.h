// The pinner: the roots whose whole DAG stays in the repository (recursive pins), single blocks
// that stay (direct pins), and the nodes that store the pin state (internal pins). Changes are
// made in memory; Flush writes both sets as pin-set trees (set.h) under one root whose CID goes
// to "/local/pins" in the datastore, and LoadPinner reads them back. One readers-writer lock
// guards the sets; nothing fetches from the network while holding the write lock (Pin and
// Update fetch first and check again), so readers never wait on the network behind a writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipfs/pinner/set.h"
#include "platform/datastore/datastore.h"

namespace ipfs::pinner {

enum class Mode : int {
  Recursive = 0,
  Direct = 1,
  Indirect = 2,
  Internal = 3,
  NotPinned = 4,
  Any = 5,
};

// The text name of a mode; not found for a value outside the table.
std::pair<std::string, bool> ModeToString(Mode m);
// The mode of a text name, also "all" for Any; exact match.
std::pair<Mode, bool> StringToMode(std::string_view s);

// "not pinned or pinned indirectly".
const Error& ErrNotPinned();

// The datastore key of the pin state's root CID.
const platform::datastore::Key& pinDatastoreKey();

// Counts the nodes that a recursive pin visits for the first time. A caller that wants to
// follow a long pin places one in the context under kProgressKey.
class ProgressTracker {
 public:
  void Increment() { total_.fetch_add(1, std::memory_order_relaxed); }
  int64_t Value() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> total_{0};
};
inline const cc::ContextKey<std::shared_ptr<ProgressTracker>> kProgressKey{"progress"};

// The answer of CheckIfPinned for one CID.
struct Pinned {
  cid::Cid Key;
  pinner::Mode Mode = pinner::Mode::NotPinned;
  cid::Cid Via;  // the recursive root of an indirect pin

  bool IsPinned() const { return Mode != pinner::Mode::NotPinned; }
  // "pinned via %s", "not pinned" or "pinned: %s".
  std::string String() const;
  friend bool operator==(const Pinned&, const Pinned&) = default;
};

class Pinner {
 public:
  virtual ~Pinner() = default;

  // Answers in three groups: recursive, direct and internal pins in input order; indirect ones
  // in the order found; then the CIDs that are not pinned.
  virtual Result<std::vector<Pinned>> CheckIfPinned(const cc::Context& ctx,
                                                    const std::vector<cid::Cid>& cids) = 0;
  virtual std::vector<cid::Cid> DirectKeys(const cc::Context& ctx) = 0;
  virtual Result<void> Flush(const cc::Context& ctx) = 0;
  virtual std::vector<cid::Cid> InternalPins(const cc::Context& ctx) = 0;
  virtual Result<std::pair<std::string, bool>> IsPinned(const cc::Context& ctx,
                                                        const cid::Cid& c) = 0;
  virtual Result<std::pair<std::string, bool>> IsPinnedWithType(const cc::Context& ctx,
                                                                const cid::Cid& c,
                                                                Mode mode) = 0;
  // Adds the node to the content DAG service; a recursive pin first fetches the whole DAG.
  virtual Result<void> Pin(const cc::Context& ctx, const ipld::Node& node, bool recurse) = 0;
  // Recursive or Direct; other modes change nothing. Nothing is fetched.
  virtual void PinWithMode(const cid::Cid& c, Mode mode) = 0;
  virtual std::vector<cid::Cid> RecursiveKeys(const cc::Context& ctx) = 0;
  // Direct or Recursive; any other mode raises "unrecognized pin type".
  virtual void RemovePinWithMode(const cid::Cid& c, Mode mode) = 0;
  virtual Result<void> Unpin(const cc::Context& ctx, const cid::Cid& c, bool recursive) = 0;
  // Moves a recursive pin from `from` to `to`, fetching what `to` does not share with `from`.
  virtual Result<void> Update(const cc::Context& ctx, const cid::Cid& from, const cid::Cid& to,
                              bool unpin) = 0;
};

// An empty pinner. `dserv` is the node's content DAG service (it may fetch from the network),
// `internal` the one that stores the pin-state nodes (local only).
std::shared_ptr<Pinner> NewPinner(std::shared_ptr<platform::datastore::Datastore> dstore,
                                  std::shared_ptr<DAGService> dserv,
                                  std::shared_ptr<DAGService> internal);

// The pinner stored in `dstore`, read within 5 seconds.
Result<std::shared_ptr<Pinner>> LoadPinner(std::shared_ptr<platform::datastore::Datastore> dstore,
                                           std::shared_ptr<DAGService> dserv,
                                           std::shared_ptr<DAGService> internal);

}  // namespace ipfs::pinner
