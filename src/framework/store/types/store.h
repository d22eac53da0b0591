// The store interfaces: key/value stores, cache layers over them, and multistores that hold one
// store per store key.
//
// Contract common to every store:
//  - Keys and values are byte strings; `Get` tells an absent key (no value) apart from a present
//    empty value, and an empty value may be written.
//  - Iterator bounds: `start` inclusive, `end` exclusive, an empty bound meaning unbounded on that
//    side; a range whose start is not below its end visits nothing. The caller closes iterators.
//    Deleting or writing keys (the current key included) through the same store while an
//    iterator is open is allowed: the iterator goes on over the keys it would have visited.
//  - Stores are used by one thread at a time (the application serialises its calls under one
//    lock). Store objects are held by shared pointer: a cache layer keeps its parent alive.
//  - A failure of the database beneath is raised as platform::Panic, as are misuses the
//    individual operations document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include "framework/store/types/store_key.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/kv/db.h"

namespace framework::store::types {

using platform::Bytes;
using platform::ByteView;

enum class StoreType { Multi, DB, IAVL, Transient };

// An iterator over a store: the database iterator contract (Valid, Next, Key, Value, Close).
using Iterator = platform::kv::Iterator;

// Where traced operations go: one JSON document per line. Tracing context values are integers
// or texts, written under their names in each line's "metadata".
using TraceWriter = std::shared_ptr<std::ostream>;
using TraceValue = std::variant<int64_t, std::string>;
using TraceContext = std::map<std::string, TraceValue>;

class CacheKVStore;

class KVStore {
 public:
  virtual ~KVStore() = default;
  KVStore() = default;
  KVStore(const KVStore&) = delete;
  KVStore& operator=(const KVStore&) = delete;

  virtual StoreType GetStoreType() const = 0;
  virtual std::optional<Bytes> Get(ByteView key) = 0;
  virtual bool Has(ByteView key) = 0;
  virtual void Set(ByteView key, ByteView value) = 0;
  // Removing an absent key is no error.
  virtual void Delete(ByteView key) = 0;
  // Ascending over [start, end).
  virtual std::unique_ptr<types::Iterator> Iterator(ByteView start, ByteView end) = 0;
  // Descending over [start, end).
  virtual std::unique_ptr<types::Iterator> ReverseIterator(ByteView start, ByteView end) = 0;
  // A cache layer over this store: reads see the layer's writes first, writes stay in the layer
  // until its `Write`.
  virtual std::shared_ptr<CacheKVStore> CacheWrap() = 0;
  // As CacheWrap, tracing the operations that reach this store to `writer`.
  virtual std::shared_ptr<CacheKVStore> CacheWrapWithTrace(TraceWriter writer,
                                                           TraceContext context) = 0;
};

// A cache layer over a key/value store.
class CacheKVStore : public KVStore {
 public:
  // Writes the layer's changes into the parent in ascending key order (deletions as deletions)
  // and empties the layer, so a second Write writes only later changes.
  virtual void Write() = 0;
};

// The version and hash of a committed state. The empty commit id is version 0 with no hash.
struct CommitID {
  int64_t Version = 0;
  Bytes Hash;

  bool IsZero() const { return Version == 0 && Hash.empty(); }
  // "CommitID{<version>:<HASH IN UPPER-CASE HEX>}".
  std::string String() const;
  friend bool operator==(const CommitID&, const CommitID&) = default;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CommitID", a::Field(1, "version", &CommitID::Version),
                     a::Field(2, "hash", &CommitID::Hash));
  }
};

// How many old versions a persistent store keeps.
struct PruningOptions {
  int64_t KeepRecent = 0;  // versions kept behind the latest (0: keep every version)
  int64_t KeepEvery = 1;   // also keep every n-th version
};

// Something that commits a version of its state.
class Committer {
 public:
  virtual ~Committer() = default;
  // Makes the current working state the next version and returns its id.
  virtual CommitID Commit() = 0;
  virtual CommitID LastCommitID() const = 0;
  virtual void SetPruning(PruningOptions options) = 0;
};

// A key/value store that commits versions (the persistent and the transient stores).
class CommitKVStore : public KVStore, public Committer {};

class CacheMultiStore;

class MultiStore {
 public:
  virtual ~MultiStore() = default;
  MultiStore() = default;
  MultiStore(const MultiStore&) = delete;
  MultiStore& operator=(const MultiStore&) = delete;

  virtual StoreType GetStoreType() const = 0;
  // A cache layer over this multistore: each store gets its own cache layer.
  virtual std::shared_ptr<types::CacheMultiStore> CacheMultiStore() = 0;
  // A cache layer over the committed state of `version` (a root multistore only; other
  // multistores raise a failure). An error when that version cannot be loaded.
  virtual platform::Result<std::shared_ptr<types::CacheMultiStore>> CacheMultiStoreWithVersion(
      int64_t version) = 0;
  // The store mounted under `key` (compared by identity; in a cache layer, the layer's cache of
  // that store). Raises "kv store with key <key> has not been registered in stores" for a key
  // that is not mounted.
  virtual std::shared_ptr<KVStore> GetKVStore(const StoreKey& key) = 0;

  virtual bool TracingEnabled() const = 0;
  // Installs (or, with null, removes) the trace writer.
  virtual void SetTracer(TraceWriter writer) = 0;
  // Merges `context` into the tracing context.
  virtual void SetTracingContext(const TraceContext& context) = 0;
};

class CacheMultiStore : public MultiStore {
 public:
  // Writes every store's changes into the multistore below, store by store, and empties the
  // layer.
  virtual void Write() = 0;
};

// A multistore that commits: mounts stores on a database and loads versions.
class CommitMultiStore : public MultiStore, public Committer {
 public:
  // Mounts a store of `type` under `key`; its data lives in `db` (null: the multistore's own
  // database). Raises a failure for a key or name mounted twice. Call before loading.
  virtual void MountStoreWithDB(std::shared_ptr<StoreKey> key, StoreType type,
                                std::shared_ptr<platform::kv::DB> db) = 0;
  // The committing store mounted under `key`, or null.
  virtual std::shared_ptr<CommitKVStore> GetCommitKVStore(const StoreKey& key) = 0;
  // Loads the latest committed version (an empty state on a fresh database).
  virtual platform::Result<void> LoadLatestVersion() = 0;
  // Loads the committed version `ver` (0: the empty state).
  virtual platform::Result<void> LoadVersion(int64_t ver) = 0;
};

}  // namespace framework::store::types
