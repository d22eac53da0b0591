#include "platform/blockstore/idstore.h"

#include "platform/multiformats/multihash.h"

namespace platform::blockstore {
namespace {

namespace mf = platform::multiformats;

// The bytes an identity CID carries, or none for other CIDs.
std::optional<Bytes> Inline(const cid::Cid& c) {
  if (!c.Defined()) return std::nullopt;
  auto d = mf::DecodeMultihash(c.Hash());
  if (!d || d->code != mf::kIdentity) return std::nullopt;
  return std::move(d->digest);
}

class IdStore final : public Blockstore {
 public:
  explicit IdStore(std::shared_ptr<Blockstore> bs) : bs_(std::move(bs)) {}

  Result<void> DeleteBlock(const cid::Cid& c) override {
    if (Inline(c)) return {};
    return bs_->DeleteBlock(c);
  }
  Result<bool> Has(const cid::Cid& c) override {
    if (Inline(c)) return true;
    return bs_->Has(c);
  }
  Result<ipld::Block> Get(const cid::Cid& c) override {
    if (auto d = Inline(c)) return ipld::Block::WithCid(std::move(*d), c);
    return bs_->Get(c);
  }
  Result<ipld::Block> GetCached(const cid::Cid& c) override {
    if (auto d = Inline(c)) return ipld::Block::WithCid(std::move(*d), c);
    return bs_->GetCached(c);
  }
  Result<uint64_t> GetCachedInto(const cid::Cid& c, datastore::Pieces into) override {
    if (auto d = Inline(c)) {
      datastore::CopyInto(*d, into);
      return static_cast<uint64_t>(d->size());
    }
    return bs_->GetCachedInto(c, into);
  }
  // An identity block lives in its CID, not in a file.
  Result<datastore::ValueFile> OpenCachedFile(const cid::Cid& c) override {
    if (Inline(c)) return std::unexpected(datastore::ErrNotCached());
    return bs_->OpenCachedFile(c);
  }
  Result<int64_t> GetSize(const cid::Cid& c) override {
    if (auto d = Inline(c)) return static_cast<int64_t>(d->size());
    return bs_->GetSize(c);
  }
  Result<int64_t> GetSizeCached(const cid::Cid& c) override {
    if (auto d = Inline(c)) return static_cast<int64_t>(d->size());
    return bs_->GetSizeCached(c);
  }
  Result<void> Put(const ipld::Block& b) override {
    if (Inline(b.Cid())) return {};
    return bs_->Put(b);
  }
  Result<void> PutMany(const std::vector<ipld::Block>& bs) override {
    std::vector<ipld::Block> rest;
    for (const ipld::Block& b : bs) {
      if (!Inline(b.Cid())) rest.push_back(b);
    }
    if (rest.empty()) return {};
    return bs_->PutMany(rest);
  }
  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override {
    return bs_->AllKeys(fn);
  }
  bool NeverBlocks() const override { return bs_->NeverBlocks(); }
  void HashOnRead(bool enabled) override { bs_->HashOnRead(enabled); }

 private:
  std::shared_ptr<Blockstore> bs_;
};

}  // namespace

std::shared_ptr<Blockstore> NewIdStore(std::shared_ptr<Blockstore> bs) {
  return std::make_shared<IdStore>(std::move(bs));
}

}  // namespace platform::blockstore
