// The LevelDB datastore: keys and values in a LevelDB folder. Queries read a snapshot taken
// when they start; a prefix query reads only the key range below the prefix. Batches are
// applied atomically. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "platform/datastore/datastore.h"

namespace platform::kv {
class LevelDB;
}

namespace platform::datastore {

enum class Compression { kDefault, kNone, kSnappy };

class LevelDatastore final : public Datastore {
 public:
  // Opens or creates the folder `path` with the given compression (kDefault is Snappy, the
  // store's own default). A failure is "Error initializing DB: " and the cause.
  static Result<std::shared_ptr<LevelDatastore>> Open(const std::string& path,
                                                      Compression compression);

  Result<Bytes> Get(const Key& k) override;
  // The value in the buffer LevelDB read it into: no copy beyond LevelDB's own.
  Result<SharedBytes> GetShared(const Key& k) override;
  // Neither reads the value out of the store.
  Result<bool> Has(const Key& k) override;
  Result<int64_t> GetSize(const Key& k) override;
  Result<std::unique_ptr<Results>> Query(const datastore::Query& q) override;
  Result<void> Put(const Key& k, ByteView value) override;
  Result<void> Delete(const Key& k) override;
  Result<void> Sync(const Key& prefix) override;
  Result<void> Close() override;
  Result<std::unique_ptr<datastore::Batch>> Batch() override;
  // The bytes of the folder's files.
  Result<uint64_t> DiskUsage() override;

 private:
  LevelDatastore(std::shared_ptr<kv::LevelDB> db, std::string path)
      : db_(std::move(db)), path_(std::move(path)) {}
  std::shared_ptr<kv::LevelDB> db_;
  std::string path_;
};

// Parses the compression setting of a datastore configuration: "" default, "none", "snappy";
// anything else is "unrecognized value for compression: %s".
Result<Compression> ParseCompression(std::string_view s);

}  // namespace platform::datastore
