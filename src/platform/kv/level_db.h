// The durable database: a LevelDB folder on disk. Safe for use from any number of threads.
// Iterators read a snapshot taken when they are made, so writes and deletions made while they
// run (including of the key they stand on) do not disturb them.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/kv/db.h"
#include "platform/shared_bytes.h"

namespace leveldb {
class DB;
}

namespace platform::kv {

struct LevelDBOptions {
  // Block compression (Snappy) of the stored tables.
  bool compression = true;
  // Bytes of uncompressed table blocks kept in memory for reads. LevelDB's own default (8 MiB)
  // holds a small part of a state tree of a million keys, whose reads are spread over the
  // whole folder; memory is taken only as blocks are read. 0: LevelDB's own default.
  size_t cache_bytes = 64 << 20;
  // Bytes of writes gathered in memory before they become a level-0 table. 0: LevelDB's own
  // default (4 MiB). Up to two such buffers are held at once (one being written out).
  size_t write_buffer_bytes = 0;
  // Size at which a compaction starts a new table file. 0: LevelDB's own default (2 MiB).
  size_t max_file_bytes = 0;
  // A batch of up to this many bytes keeps its buffer, once written or closed, for the next
  // batch: a large batch built anew each time pays for growing its buffer and for faulting in
  // fresh memory. The memory stays held while the database is open. 0: none is kept.
  size_t kept_batch_bytes = 0;

  // For the application's state database: a commit writes a few megabytes of tree nodes at once,
  // which LevelDB's small default buffers would turn into a flush and a compaction per commit.
  static LevelDBOptions StateStore() {
    LevelDBOptions o;
    o.write_buffer_bytes = 64 << 20;
    o.max_file_bytes = 32 << 20;
    o.kept_batch_bytes = 64 << 20;
    return o;
  }
};

class LevelDB final : public DB {
 public:
  // Opens (creating when missing) the LevelDB folder at `path`. A failure, such as another
  // process holding the folder, is the error "Error initializing DB: " + the cause.
  static Result<std::shared_ptr<LevelDB>> Open(const std::string& path,
                                               LevelDBOptions options = {});
  ~LevelDB() override;

  Result<std::optional<Bytes>> Get(ByteView key) override;
  // Finds the key with an iterator, so the value is never copied out, however large. (An
  // absent key costs the read of the table block where it would stand, which a Get skips
  // through the bloom filter.)
  Result<bool> Has(ByteView key) override;
  Result<void> Set(ByteView key, ByteView value) override;
  Result<void> SetSync(ByteView key, ByteView value) override;
  Result<void> Delete(ByteView key) override;
  Result<void> DeleteSync(ByteView key) override;
  Result<std::unique_ptr<kv::Iterator>> Iterator(ByteView start, ByteView end) override;
  Result<std::unique_ptr<kv::Iterator>> ReverseIterator(ByteView start, ByteView end) override;
  std::unique_ptr<kv::Batch> NewBatch() override;
  Result<void> Close() override;
  std::map<std::string, std::string> Stats() override;

  // As Get, in a buffer its readers share: LevelDB's own copy of the value becomes the buffer,
  // so a value is copied once on its way out.
  Result<std::optional<SharedBytes>> GetShared(ByteView key);
  // The byte length of the key's value, or none when the key is absent, read without copying
  // the value.
  Result<std::optional<size_t>> ValueSize(ByteView key);

  const std::string& Path() const { return path_; }

  struct Handle;  // the open LevelDB and its options, shared with iterators and batches

 private:
  LevelDB(std::string path, std::shared_ptr<Handle> handle);
  std::shared_ptr<Handle> Current() const;
  Result<std::unique_ptr<kv::Iterator>> NewIterator(ByteView start, ByteView end, bool reverse);
  Result<void> Put(ByteView key, ByteView value, bool sync);
  Result<void> Remove(ByteView key, bool sync);

  std::string path_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Handle> handle_;  // guarded by mu_; null once closed
};

// Opens the database `name` in the folder `<dir>/<name>.db`, creating folders as needed.
Result<std::shared_ptr<LevelDB>> NewGoLevelDB(std::string_view name, std::string_view dir,
                                              LevelDBOptions options = {});

}  // namespace platform::kv
