// The datastore interface of the IPFS node's repository: values under hierarchical keys, with
// queries and batches. Every datastore here is safe for use from any number of threads; a batch
// and a query's results belong to one thread at a time.
//
// Contract: Get, GetSize of an absent key fail with ErrNotFound; Delete of an absent key
// succeeds; Put replaces. A source of query results that skips reading values (keys-only) sets
// Size itself when the query asks for sizes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/bytes.h"
#include "platform/datastore/key.h"
#include "platform/datastore/query.h"
#include "platform/error.h"
#include "platform/shared_bytes.h"

namespace platform::datastore {

// "datastore: key not found"; compare with Error::Is.
const Error& ErrNotFound();
// "datastore: batch already committed".
const Error& ErrBatchCommitted();
// "datastore: value not in memory": GetSharedCached could not give the value without waiting
// for the disk.
const Error& ErrNotCached();

// Where GetCachedInto puts a value: its bytes in order across these pieces.
using Pieces = std::span<const std::span<uint8_t>>;

// An open file that holds a value's bytes: `size` bytes from `offset`. Owns its descriptor.
class ValueFile {
 public:
  ValueFile() = default;
  ValueFile(int fd, int64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  ~ValueFile();
  ValueFile(ValueFile&& o) noexcept;
  ValueFile& operator=(ValueFile&& o) noexcept;
  ValueFile(const ValueFile&) = delete;
  ValueFile& operator=(const ValueFile&) = delete;
  int Fd() const { return fd_; }
  int64_t Offset() const { return offset_; }
  uint64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  int64_t offset_ = 0;
  uint64_t size_ = 0;
};

// A group of writes. Commit applies them in the order given; a committed batch refuses more use.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual Result<void> Put(const Key& k, ByteView value) = 0;
  // Put of bytes shared by reference (a block's): a batch that holds its writes until Commit
  // may keep `value` itself rather than a copy of it. By default it is Put.
  virtual Result<void> PutShared(const Key& k, const SharedBytes& value) {
    return Put(k, value.View());
  }
  virtual Result<void> Delete(const Key& k) = 0;
  virtual Result<void> Commit() = 0;
};

class Datastore {
 public:
  virtual ~Datastore() = default;

  virtual Result<Bytes> Get(const Key& k) = 0;
  // Get, with the value in a buffer that its readers may share (a block and the nodes decoded
  // from it keep slices of it). Same results and errors as Get; by default it is Get. Wrappers
  // pass it on, so a store that reads into a fresh buffer (the flat-file store) saves the copy.
  virtual Result<SharedBytes> GetShared(const Key& k);
  // GetShared when the store can give the value without waiting for the disk (its bytes are in
  // memory); ErrNotCached when it cannot, or cannot tell, and ErrNotFound when the key is
  // absent. A caller that gets any error asks GetShared, whose answer is the one that counts.
  // By default ErrNotCached. Wrappers pass it on.
  virtual Result<SharedBytes> GetSharedCached(const Key& k);
  // GetSharedCached into the caller's memory: the value's length, with its bytes laid across
  // `into` in order when that length is the pieces' total (otherwise what the pieces hold is
  // unspecified). Errors as GetSharedCached's. By default GetSharedCached and a copy (which
  // leaves the pieces untouched when the length differs); wrappers pass it on.
  virtual Result<uint64_t> GetCachedInto(const Key& k, Pieces into);
  // The file that holds the value of `k`, open for reading, when the store keeps each value in
  // a file of its own and every byte of it lies in memory (reading them waits for no disk): a
  // caller may then have the kernel send the bytes on (sendfile) instead of reading them. The
  // bytes are those GetCachedInto would give. ErrNotCached when the store keeps no such files
  // or the bytes are not all in memory, ErrNotFound when the key is absent. By default
  // ErrNotCached; wrappers pass it on.
  virtual Result<ValueFile> OpenCachedFile(const Key& k);
  virtual Result<bool> Has(const Key& k) = 0;
  virtual Result<int64_t> GetSize(const Key& k) = 0;
  virtual Result<std::unique_ptr<Results>> Query(const datastore::Query& q) = 0;
  virtual Result<void> Put(const Key& k, ByteView value) = 0;
  virtual Result<void> Delete(const Key& k) = 0;
  // Makes every write below `prefix` durable.
  virtual Result<void> Sync(const Key& prefix) = 0;
  virtual Result<void> Close() = 0;
  // A batch over this store; by default one that replays its writes through Put and Delete.
  virtual Result<std::unique_ptr<datastore::Batch>> Batch();

  // True when every call is answered from memory: none waits for a disk, the network or another
  // process, only for locks other calls hold briefly. A caller on an event loop may then call
  // the store in place rather than hand the call to the blocking pool. By default false.
  virtual bool NeverBlocks() const { return false; }

  // Optional maintenance, reached through wrappers: a store without it succeeds doing nothing
  // (DiskUsage answers 0).
  virtual Result<void> Check() { return {}; }
  virtual Result<void> Scrub() { return {}; }
  virtual Result<void> CollectGarbage() { return {}; }
  virtual Result<uint64_t> DiskUsage() { return uint64_t{0}; }
};

// Lays `value` across `into` when its length is the pieces' total; else leaves them untouched.
void CopyInto(ByteView value, Pieces into);

// A batch that gathers writes and replays them on `ds` at Commit.
std::unique_ptr<Batch> NewBasicBatch(Datastore& ds);

// A datastore in memory: a map behind a mutex. A batch's PutShared keeps the shared bytes it is
// given (a received block's own buffer) rather than a copy of them, and GetShared hands the kept
// bytes out as they are; Put copies, as the caller's bytes are not shared. A kept value holds
// alive whatever buffer it is a slice of (a received block keeps at most four times its size).
class MapDatastore final : public Datastore {
 public:
  Result<Bytes> Get(const Key& k) override;
  Result<SharedBytes> GetShared(const Key& k) override;
  Result<bool> Has(const Key& k) override;
  Result<int64_t> GetSize(const Key& k) override;
  Result<std::unique_ptr<Results>> Query(const datastore::Query& q) override;
  Result<void> Put(const Key& k, ByteView value) override;
  Result<void> Delete(const Key& k) override;
  Result<void> Sync(const Key&) override { return {}; }
  Result<void> Close() override { return {}; }
  bool NeverBlocks() const override { return true; }
  Result<uint64_t> DiskUsage() override;
  Result<std::unique_ptr<datastore::Batch>> Batch() override;

 private:
  std::mutex mu_;
  std::map<std::string, SharedBytes> values_;  // guarded by mu_
};

}  // namespace platform::datastore
