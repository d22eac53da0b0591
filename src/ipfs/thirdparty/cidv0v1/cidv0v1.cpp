#include "ipfs/thirdparty/cidv0v1/cidv0v1.h"

#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::thirdparty::cidv0v1 {

using platform::Result;
namespace cid = platform::cid;
namespace mf = platform::multiformats;

cid::Cid tryOtherCidVersion(const cid::Cid& c) {
  if (!c.Defined()) return {};
  auto p = c.GetPrefix();
  if (p.Codec != mf::kCodecDagProtobuf || p.MhType != mf::kSha2_256 || p.MhLength != 32) return {};
  if (c.Version() == 0) return cid::Cid::NewV1(mf::kCodecDagProtobuf, c.Hash()).value_or(cid::Cid());
  return cid::Cid::NewV0(c.Hash()).value_or(cid::Cid());
}

Result<bool> blockstore::Has(const cid::Cid& c) {
  auto have = Blockstore_->Has(c);
  if (!have || *have) return have;
  cid::Cid other = tryOtherCidVersion(c);
  if (!other.Defined()) return false;
  return Blockstore_->Has(other);
}

Result<platform::ipld::Block> blockstore::Get(const cid::Cid& c) {
  auto b = Blockstore_->Get(c);
  if (b || !b.error().Is(bs::ErrNotFound())) return b;
  cid::Cid other = tryOtherCidVersion(c);
  if (!other.Defined()) return b;
  auto found = Blockstore_->Get(other);
  if (!found) return found;
  auto again = platform::ipld::Block::WithCid(platform::Bytes(found->RawData().begin(),
                                                              found->RawData().end()),
                                              c);
  if (auto r = Blockstore_->Put(again); !r) return std::unexpected(r.error());
  return again;
}

Result<platform::ipld::Block> blockstore::GetCached(const cid::Cid& c) {
  auto b = Blockstore_->GetCached(c);
  if (!b && b.error().Is(bs::ErrNotFound())) {
    return std::unexpected(platform::datastore::ErrNotCached());
  }
  return b;
}

Result<uint64_t> blockstore::GetCachedInto(const cid::Cid& c, platform::datastore::Pieces into) {
  auto n = Blockstore_->GetCachedInto(c, into);
  if (!n && n.error().Is(bs::ErrNotFound())) {
    return std::unexpected(platform::datastore::ErrNotCached());
  }
  return n;
}

Result<platform::datastore::ValueFile> blockstore::OpenCachedFile(const cid::Cid& c) {
  auto f = Blockstore_->OpenCachedFile(c);
  if (!f && f.error().Is(bs::ErrNotFound())) {
    return std::unexpected(platform::datastore::ErrNotCached());
  }
  return f;
}

Result<int64_t> blockstore::GetSize(const cid::Cid& c) {
  auto size = Blockstore_->GetSize(c);
  if (size || !size.error().Is(bs::ErrNotFound())) return size;
  cid::Cid other = tryOtherCidVersion(c);
  if (!other.Defined()) return size;
  return Blockstore_->GetSize(other);
}

}  // namespace ipfs::thirdparty::cidv0v1
