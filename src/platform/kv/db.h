// The ordered key-value database interface shared by the chain engine, the application stores
// and the IPFS repository. Keys and values are byte strings ordered as unsigned bytes.
//
// Contract common to every implementation:
//  - A `DB` may be used from any number of threads at once.
//  - `Get` tells an absent key (no value) apart from a present empty value.
//  - Range bounds: `start` is inclusive, `end` exclusive; an empty bound means unbounded on that
//    side. A range whose start is not below its end visits nothing.
//  - An iterator may outlive changes to the database, including the deletion (through the DB) of
//    the key it stands on; it never visits a key twice and never crashes because of them. Whether
//    it sees writes made after it was created depends on the backend: LevelDB iterators read a
//    snapshot taken at creation; memory iterators read the database in chunks.
//  - An iterator and a batch are used by one thread at a time.
//  - After `Close` every operation of the DB fails with an error; iterators made before may
//    still be read and closed safely.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::kv {

// A cursor over a key range, ascending or descending.
class Iterator {
 public:
  virtual ~Iterator() = default;
  Iterator() = default;
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // The bounds the iterator was made with (empty = unbounded).
  virtual ByteView Start() const = 0;
  virtual ByteView End() const = 0;

  // True while the iterator stands on a key of its range.
  virtual bool Valid() const = 0;
  // Moves to the next key in iteration order. Raises a Panic when not valid.
  virtual void Next() = 0;
  // The current key and value; the views stay valid until the next `Next` or `Close`. Raise a
  // Panic when not valid.
  virtual ByteView Key() const = 0;
  virtual ByteView Value() const = 0;
  // A failure the backend met while iterating (the iterator then reports not valid).
  virtual Result<void> Error() const = 0;
  // Releases the iterator's resources; it is invalid afterwards. Closing twice is harmless.
  virtual void Close() = 0;
};

// A group of writes applied at once by `Write` or `WriteSync`. After a write or `Close` the batch
// refuses further use with an error, so that its operations can never be applied twice.
class Batch {
 public:
  virtual ~Batch() = default;
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  virtual Result<void> Set(ByteView key, ByteView value) = 0;
  virtual Result<void> Delete(ByteView key) = 0;
  // Applies every operation atomically, in the order given.
  virtual Result<void> Write() = 0;
  // As `Write`, and returns only once the writes are on stable storage.
  virtual Result<void> WriteSync() = 0;
  virtual void Close() = 0;
};

class DB {
 public:
  virtual ~DB() = default;
  DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The value of `key`, or no value when the key is absent.
  virtual Result<std::optional<Bytes>> Get(ByteView key) = 0;
  virtual Result<bool> Has(ByteView key) = 0;
  // Writes `key`; an empty value is stored as a present empty value.
  virtual Result<void> Set(ByteView key, ByteView value) = 0;
  // As `Set`, and returns only once the write is on stable storage.
  virtual Result<void> SetSync(ByteView key, ByteView value) = 0;
  // Removes `key`; an absent key is no error.
  virtual Result<void> Delete(ByteView key) = 0;
  virtual Result<void> DeleteSync(ByteView key) = 0;
  // Ascending over [start, end).
  virtual Result<std::unique_ptr<kv::Iterator>> Iterator(ByteView start, ByteView end) = 0;
  // Descending over [start, end): from the largest key below `end` down to `start`.
  virtual Result<std::unique_ptr<kv::Iterator>> ReverseIterator(ByteView start, ByteView end) = 0;
  virtual std::unique_ptr<kv::Batch> NewBatch() = 0;
  // Closes the database; later operations fail. Closing twice is harmless.
  virtual Result<void> Close() = 0;
  // Backend figures by name, for diagnostics.
  virtual std::map<std::string, std::string> Stats() = 0;
};

// Backend names accepted by `NewDB`.
inline constexpr std::string_view kGoLevelDBBackend = "goleveldb";
inline constexpr std::string_view kMemDBBackend = "memdb";

// Opens the database `name` of the given backend: for "goleveldb" the folder `<name>.db` inside
// `dir` (created when missing); for "memdb" a new empty memory database (`dir` unused). An
// unknown backend name is an error.
Result<std::shared_ptr<DB>> NewDB(std::string_view name, std::string_view backend,
                                  std::string_view dir);

}  // namespace platform::kv
