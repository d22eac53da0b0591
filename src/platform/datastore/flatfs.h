// The flat-file block store: one file per key, "<dir>/<shard>/<name>.data", where the shard
// folder comes from the key's name by a shard function. Blocks are written whole or not at all:
// to a temporary file in the folder ".temp", synced (when sync is on), renamed over the final
// name, and the shard folder synced, so a crash at any point leaves either the old file, the new
// one or none, never a torn one; the temporary files a crash leaves behind are removed at the
// next open. The folder records its shard function in the file "SHARDING" and refuses to be
// opened with another.
//
// Keys are one element of upper-case letters, digits and "-", "_", "+", "=" (the Base32 names
// of blocks): Put of any other key is refused with ErrInvalidKey; Get, Has and GetSize treat it
// as absent. Thread-safe: writers of the same key race only to the rename, and either file wins
// whole.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "platform/datastore/datastore.h"

namespace platform::datastore {

// A shard function: which characters of a key's name name its folder.
struct ShardFunc {
  enum class Kind { kPrefix, kSuffix, kNextToLast };
  Kind kind = Kind::kNextToLast;
  int param = 2;

  // "/repo/flatfs/shard/v1/next-to-last/2".
  std::string String() const;
  // The folder name for a key's name. Short names are padded with "_" (at the front for
  // suffix and next-to-last, at the back for prefix).
  std::string Shard(std::string_view name) const;
  friend bool operator==(const ShardFunc&, const ShardFunc&) = default;
};

// Parses "/repo/flatfs/shard/v1/<name>/<param>", name prefix, suffix or next-to-last, param a
// positive decimal. Errors: "invalid or no prefix in shard identifier: %s", "expected 'v1' for
// version string got: %s", "invalid shard identifier: %s", "expected 'prefix', 'suffix' or
// 'next-to-last' got: %s", "invalid parameter: %s".
Result<ShardFunc> ParseShardFunc(std::string_view s);

// The error values of the store; compare with Error::Is.
const Error& ErrInvalidKey();  // "key not supported by flatfs"
// "specified shard func '%s' does not match repo shard func '%s'" is made per call.

class FlatfsDatastore final : public Datastore {
 public:
  // Opens the store at `dir`, creating the folder (with its parents), "_README" and then
  // "SHARDING" when the folder is missing or empty; a folder holding only what an interrupted
  // creation leaves counts as empty. A folder with other files but no "SHARDING" is refused
  // with "SHARDING file not found in datastore"; another shard function with the mismatch
  // error. Temporary files of processes that no longer run are removed (a process is told by
  // its pid and its start time, so a later process that got a dead writer's pid is not taken
  // for it).
  static Result<std::shared_ptr<FlatfsDatastore>> CreateOrOpen(const std::string& dir,
                                                               const ShardFunc& fun,
                                                               bool sync);
  ~FlatfsDatastore() override;

  Result<Bytes> Get(const Key& k) override;
  Result<SharedBytes> GetShared(const Key& k) override;
  // Reads the file asking the kernel not to wait for the disk (ErrNotCached when it would).
  Result<SharedBytes> GetSharedCached(const Key& k) override;
  Result<uint64_t> GetCachedInto(const Key& k, Pieces into) override;
  // The block file itself, once the page cache holds all of it.
  Result<ValueFile> OpenCachedFile(const Key& k) override;
  Result<bool> Has(const Key& k) override;
  Result<int64_t> GetSize(const Key& k) override;
  // Walks the shard folders; only entries with valid names are returned.
  Result<std::unique_ptr<Results>> Query(const datastore::Query& q) override;
  Result<void> Put(const Key& k, ByteView value) override;
  Result<void> Delete(const Key& k) override;
  // With sync off, syncs the files written since the last Sync and their folders; with sync on
  // every write is durable already.
  Result<void> Sync(const Key& prefix) override;
  Result<void> Close() override { return {}; }
  // Gathers puts and deletes and applies them in order at Commit; nothing shows before. With
  // sync on, each put is written to a temporary file at once (so a batch holds no copy of the
  // bytes) and the batch becomes durable as a whole: when Commit returns, every block of it is
  // on disk; a crash before leaves each of its blocks whole or absent, never torn. A failed
  // Commit, or a batch dropped without one, removes the files not yet renamed into place.
  Result<std::unique_ptr<datastore::Batch>> Batch() override;
  // The bytes of every block file.
  Result<uint64_t> DiskUsage() override;

  const std::string& Dir() const { return dir_; }
  const ShardFunc& Shard() const { return shard_; }

  // The internal write path, shared with batches: writes the file of `name`; the shard folder
  // is synced only when `syncDir`.
  Result<void> WriteFile(const std::string& name, ByteView value, bool syncDir);
  Result<void> SyncDir(const std::string& name);
  // The shard folder of `name`, made when missing (true when this call made it).
  Result<bool> MakeShardDir(const std::string& name);
  // A fresh temporary file name of this process in the temporary folder,
  // "<pid>-<start time>-<counter>", unique among all store objects of the process.
  std::string TempPath();
  // The path of the block file of a valid key name.
  std::string FilePathOf(const std::string& name) const { return FilePath(name); }
  bool Syncing() const { return sync_; }

 private:
  FlatfsDatastore(std::string dir, ShardFunc shard, bool sync)
      : dir_(std::move(dir)), shard_(shard), sync_(sync) {}
  // The path of the file of a valid key name.
  std::string FilePath(const std::string& name) const;
  std::string ShardDir(const std::string& name) const;

  // Remembers a file written without sync; past kMaxDirty remembered files they are synced at
  // once, so the list stays bounded.
  Result<void> NoteDirty(std::string path);
  Result<void> RemoveStaleTemps();
  Result<void> SyncDirty();

  static constexpr size_t kMaxDirty = 4096;

  const std::string dir_;
  const ShardFunc shard_;
  const bool sync_;
  std::mutex dirtyMu_;
  std::vector<std::string> dirty_;  // guarded by dirtyMu_
};

// Whether OpenCachedFile can offer block files here at all: the kernel reports which pages of a
// file the page cache holds (Linux 6.5 and later). Elsewhere it always answers ErrNotCached.
bool FlatfsOffersFiles();

// Whether `k` names a block file ("/" and a name of the allowed characters).
bool FlatfsKeyIsValid(const Key& k);

}  // namespace platform::datastore
