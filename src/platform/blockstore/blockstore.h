// Blockstores: blocks kept by CID. The block store proper keeps each block's bytes in a
// datastore under "/blocks/" followed by the unpadded upper-case Base32 text of the CID's
// binary form (so one content under a version-0 and a version-1 CID is stored twice). Wrappers
// add caches (caching.h), identity CIDs (idstore.h) and the garbage-collection lock (gc.h).
// Every blockstore is safe for use from any number of threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/cid/cid.h"
#include "platform/datastore/datastore.h"
#include "platform/ipld/block.h"

namespace platform::blockstore {

// "blockstore: block not found"; compare with Error::Is.
const Error& ErrNotFound();
// "block in storage has different hash than requested".
const Error& ErrHashMismatch();

class Blockstore {
 public:
  virtual ~Blockstore() = default;

  // Removes a block; an absent block is no error.
  virtual Result<void> DeleteBlock(const cid::Cid& c) = 0;
  virtual Result<bool> Has(const cid::Cid& c) = 0;
  // The block, or ErrNotFound.
  virtual Result<ipld::Block> Get(const cid::Cid& c) = 0;
  // Get when the block can be read without waiting for the disk; datastore::ErrNotCached when
  // it cannot, or the store cannot tell (the default). On any error the caller asks Get, whose
  // answer is the one that counts, so a store may refuse whatever it cannot answer at once.
  virtual Result<ipld::Block> GetCached(const cid::Cid& c);
  // GetCached into the caller's memory: the block's length, with its bytes laid across `into`
  // in order when that length is the pieces' total (otherwise the pieces' content is
  // unspecified). A block read this way has passed every check Get makes of the bytes it
  // returns (with HashOnRead, its hash) before the call succeeds. Errors as GetCached's. By
  // default GetCached and a copy.
  virtual Result<uint64_t> GetCachedInto(const cid::Cid& c, datastore::Pieces into);
  // The open file that holds the block's bytes, when the store keeps blocks in files and the
  // page cache holds all of this one (datastore OpenCachedFile): its bytes are the block's,
  // having passed every check Get makes of them (so a store that hashes on read refuses).
  // datastore::ErrNotCached otherwise, ErrNotFound when absent. As with GetCached, any error
  // sends the caller to Get. By default ErrNotCached.
  virtual Result<datastore::ValueFile> OpenCachedFile(const cid::Cid& c);
  // The block's size in bytes, or ErrNotFound.
  virtual Result<int64_t> GetSize(const cid::Cid& c) = 0;
  // GetSize when the answer is already known in memory (a cache remembers the block's size, or
  // that it is absent), without a look-up in the store below; datastore::ErrNotCached when it
  // is not. As with GetCached, a caller that gets any error other than ErrNotFound asks
  // GetSize. By default ErrNotCached.
  virtual Result<int64_t> GetSizeCached(const cid::Cid& c);
  // Stores a block; a block already present is not written again.
  virtual Result<void> Put(const ipld::Block& b) = 0;
  virtual Result<void> PutMany(const std::vector<ipld::Block>& bs) = 0;
  // Calls `fn` with the CID of every stored block until it returns false. Keys that do not
  // name a CID are skipped.
  virtual Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) = 0;
  // True when no call waits for a disk, the network or another process (the store keeps its
  // blocks in memory), as Datastore::NeverBlocks. By default false.
  virtual bool NeverBlocks() const;
  // When on, every block read is hashed again and refused with ErrHashMismatch when its bytes
  // do not hash to the CID asked for.
  virtual void HashOnRead(bool enabled) = 0;
};

// The datastore key of a CID: "/blocks/" + upper-case unpadded Base32 of its bytes.
datastore::Key CidToDsKey(const cid::Cid& c);
// The CID a key names (its last element), or an error.
Result<cid::Cid> DsKeyToCid(const datastore::Key& k);

// The block store over `ds`.
std::shared_ptr<Blockstore> NewBlockstore(std::shared_ptr<datastore::Datastore> ds);

}  // namespace platform::blockstore
