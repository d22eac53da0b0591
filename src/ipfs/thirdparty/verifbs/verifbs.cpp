#include "ipfs/thirdparty/verifbs/verifbs.h"

namespace ipfs::thirdparty::verifbs {

using platform::Result;

Result<void> VerifBS::Put(const platform::ipld::Block& b) {
  if (auto r = platform::cid::ValidateCid(b.Cid()); !r) return r;
  return Blockstore_->Put(b);
}

Result<void> VerifBS::PutMany(const std::vector<platform::ipld::Block>& blocks) {
  for (const auto& b : blocks) {
    if (auto r = platform::cid::ValidateCid(b.Cid()); !r) return r;
  }
  return Blockstore_->PutMany(blocks);
}

Result<platform::ipld::Block> VerifBS::Get(const platform::cid::Cid& c) {
  if (auto r = platform::cid::ValidateCid(c); !r) return std::unexpected(r.error());
  return Blockstore_->Get(c);
}

Result<platform::ipld::Block> VerifBS::GetCached(const platform::cid::Cid& c) {
  if (auto r = platform::cid::ValidateCid(c); !r) return std::unexpected(r.error());
  return Blockstore_->GetCached(c);
}

Result<uint64_t> VerifBS::GetCachedInto(const platform::cid::Cid& c,
                                        platform::datastore::Pieces into) {
  if (auto r = platform::cid::ValidateCid(c); !r) return std::unexpected(r.error());
  return Blockstore_->GetCachedInto(c, into);
}

platform::Result<platform::datastore::ValueFile> VerifBS::OpenCachedFile(
    const platform::cid::Cid& c) {
  if (auto r = platform::cid::ValidateCid(c); !r) return std::unexpected(r.error());
  return Blockstore_->OpenCachedFile(c);
}

}  // namespace ipfs::thirdparty::verifbs
