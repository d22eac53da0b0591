// A blockstore that finds a block under either version of its CID. A dag-pb CID of a 32-byte
// SHA2-256 digest names the same content in version 0 and version 1, but the block store keys
// blocks by the whole CID; reads that miss under one version try the other. A Get that finds
// the block under the other version stores it again under the CID asked for, so later reads
// find it directly. Writes, deletes and listings pass through. Stateless: safe from any thread
// as the wrapped store is.
#pragma once

#include <memory>

#include "platform/blockstore/blockstore.h"

namespace ipfs::thirdparty::cidv0v1 {

namespace bs = platform::blockstore;

// The other version's CID of a dag-pb, SHA2-256, 32-byte CID; the undefined CID for any other.
platform::cid::Cid tryOtherCidVersion(const platform::cid::Cid& c);

class blockstore final : public bs::Blockstore {
 public:
  explicit blockstore(std::shared_ptr<bs::Blockstore> wrapped) : Blockstore_(std::move(wrapped)) {}

  platform::Result<bool> Has(const platform::cid::Cid& c) override;
  platform::Result<platform::ipld::Block> Get(const platform::cid::Cid& c) override;
  // Only the CID asked for: a block found under the other version is left to Get, which also
  // stores it again under this one.
  platform::Result<platform::ipld::Block> GetCached(const platform::cid::Cid& c) override;
  platform::Result<uint64_t> GetCachedInto(const platform::cid::Cid& c,
                                           platform::datastore::Pieces into) override;
  platform::Result<platform::datastore::ValueFile> OpenCachedFile(
      const platform::cid::Cid& c) override;
  // The not-found error when neither version is there (the size -1 of the original form).
  platform::Result<int64_t> GetSize(const platform::cid::Cid& c) override;

  platform::Result<void> DeleteBlock(const platform::cid::Cid& c) override {
    return Blockstore_->DeleteBlock(c);
  }
  platform::Result<void> Put(const platform::ipld::Block& b) override { return Blockstore_->Put(b); }
  platform::Result<void> PutMany(const std::vector<platform::ipld::Block>& blocks) override {
    return Blockstore_->PutMany(blocks);
  }
  platform::Result<void> AllKeys(
      const std::function<bool(const platform::cid::Cid&)>& fn) override {
    return Blockstore_->AllKeys(fn);
  }
  void HashOnRead(bool enabled) override { Blockstore_->HashOnRead(enabled); }

 private:
  std::shared_ptr<bs::Blockstore> Blockstore_;
};

}  // namespace ipfs::thirdparty::cidv0v1
