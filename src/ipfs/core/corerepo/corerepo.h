// Collection over a whole node and repository statistics: one-off collection (the files root
// kept as a best-effort root), the periodic watermark check, and the size and object counts
// that "repo stat" shows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipfs/core/corerepo/gc/gc.h"
#include "ipfs/core/node/builder.h"

namespace ipfs::core::corerepo {

using platform::Result;
using platform::concurrency::Chan;
using platform::concurrency::Context;
using Node = node::IpfsNode;

// "maximum storage limit exceeded. Try to unpin some files"
const platform::Error& ErrMaxStorageExceeded();

// A size text: a number (digits, "." and ","; commas are dropped), optional blanks and an
// optional unit, case-insensitive: b, k/kb .. e/eb (powers of 1000), ki/kib .. ei/eib (powers
// of 1024). Failures: "too large: %v" (the text) at 2^64 or more, "unhandled size name: %v" (the
// unit, trimmed and lower-cased), the float parser's failure without a number.
Result<uint64_t> ParseBytes(std::string_view s);

// The failures of a drained stream: all but the last, then the last. Text: each of Errors
// followed by "; ", then Summary.
platform::Error MultiError(const std::vector<platform::Error>& errors, const platform::Error& summary);

std::vector<gc::Cid> BestEffortRoots(const node::FilesRoot& root);
Chan<gc::GCResult> GarbageCollectAsync(Node& n, const Context& ctx);
Result<void> GarbageCollect(Node& n, const Context& ctx);
// Drains `results` on the caller's thread, calling `removed` for each removed key; none, the
// one failure, or a MultiError. The context's end counts as a failure and stops the reading.
Result<void> CollectResult(const Context& ctx, const Chan<gc::GCResult>& results,
                           const std::function<void(const gc::Cid&)>& removed = nullptr);

// The periodic collector's settings, read once.
struct GC {
  Node* node = nullptr;
  uint64_t StorageMax = 0;
  uint64_t StorageGC = 0;  // StorageMax × watermark ÷ 100
};

// Reads the maximum and the watermark, writing "10GB" and 90 into the configuration when they
// are empty or zero. The watermark share is computed exactly: a product beyond 64 bits or a
// negative watermark is refused instead of wrapping around.
Result<GC> NewGC(Node& n);
// The check: collects when usage + offset is above StorageGC.
Result<void> maybeGC(const GC& g, const Context& ctx, uint64_t offset);
// Checks once per Datastore.GCPeriod ("1h" when empty) until `ctx` ends; returns at once for
// a zero period. A failing check is logged and the loop goes on.
Result<void> PeriodicGC(const Context& ctx, Node& n);

inline constexpr uint64_t kNoLimit = UINT64_MAX;

struct SizeStat {
  uint64_t RepoSize = 0;
  uint64_t StorageMax = 0;
};
struct Stat {
  uint64_t RepoSize = 0;
  uint64_t StorageMax = 0;
  uint64_t NumObjects = 0;
  std::string RepoPath;
  std::string Version;
  // {"RepoSize":..,"StorageMax":..,"NumObjects":..,"RepoPath":"..","Version":".."}
  std::string MarshalJSON() const;
};

Result<SizeStat> RepoSize(const Context& ctx, Node& n);
Result<Stat> RepoStat(const Context& ctx, Node& n);

}  // namespace ipfs::core::corerepo
