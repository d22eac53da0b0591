#include "platform/blockstore/blockstore.h"

#include "platform/multiformats/multibase.h"

namespace platform::blockstore {
namespace {

namespace mf = platform::multiformats;

class DsBlockstore final : public Blockstore {
 public:
  explicit DsBlockstore(std::shared_ptr<datastore::Datastore> ds) : ds_(std::move(ds)) {}

  Result<void> DeleteBlock(const cid::Cid& c) override { return ds_->Delete(CidToDsKey(c)); }

  Result<bool> Has(const cid::Cid& c) override { return ds_->Has(CidToDsKey(c)); }

  // The shared read: the block, the node decoded from it and the file bytes in it are all
  // slices of the one buffer the datastore read the block into.
  Result<ipld::Block> Get(const cid::Cid& c) override { return read(c, &datastore::Datastore::GetShared); }
  Result<ipld::Block> GetCached(const cid::Cid& c) override {
    return read(c, &datastore::Datastore::GetSharedCached);
  }
  // With HashOnRead the block is read whole and hashed before any of it is laid out.
  Result<uint64_t> GetCachedInto(const cid::Cid& c, datastore::Pieces into) override {
    if (rehash_.load(std::memory_order_relaxed)) return Blockstore::GetCachedInto(c, into);
    if (!c.Defined()) return std::unexpected(ErrNotFound());
    auto n = ds_->GetCachedInto(CidToDsKey(c), into);
    if (!n && n.error().Is(datastore::ErrNotFound())) return std::unexpected(ErrNotFound());
    return n;
  }

  // A file's bytes are never hashed on their way out: with HashOnRead there is no file to give.
  Result<datastore::ValueFile> OpenCachedFile(const cid::Cid& c) override {
    if (rehash_.load(std::memory_order_relaxed)) return std::unexpected(datastore::ErrNotCached());
    if (!c.Defined()) return std::unexpected(ErrNotFound());
    auto f = ds_->OpenCachedFile(CidToDsKey(c));
    if (!f && f.error().Is(datastore::ErrNotFound())) return std::unexpected(ErrNotFound());
    return f;
  }

  Result<int64_t> GetSize(const cid::Cid& c) override {
    auto s = ds_->GetSize(CidToDsKey(c));
    if (!s && s.error().Is(datastore::ErrNotFound())) return std::unexpected(ErrNotFound());
    return s;
  }

  Result<void> Put(const ipld::Block& b) override {
    datastore::Key k = CidToDsKey(b.Cid());
    // Blocks are immutable: one already stored needs no second write.
    if (auto has = ds_->Has(k); has && *has) return {};
    return ds_->Put(k, b.RawData());
  }

  Result<void> PutMany(const std::vector<ipld::Block>& bs) override {
    auto batch = ds_->Batch();
    if (!batch) return std::unexpected(batch.error());
    for (const ipld::Block& b : bs) {
      datastore::Key k = CidToDsKey(b.Cid());
      if (auto has = ds_->Has(k); has && *has) continue;
      // The block's own bytes go into the batch; a batch that holds its writes until Commit
      // keeps them rather than a copy.
      if (auto r = (*batch)->PutShared(k, b.SharedData()); !r) return r;
    }
    return (*batch)->Commit();
  }

  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override {
    datastore::Query q;
    q.Prefix = "/blocks";
    q.KeysOnly = true;
    auto res = ds_->Query(q);
    if (!res) return std::unexpected(res.error());
    for (;;) {
      auto e = (*res)->Next();
      if (!e) return std::unexpected(e.error());
      if (!*e) return {};
      auto c = DsKeyToCid(datastore::Key::Raw((*e)->Key));
      if (!c) continue;  // not a block key
      if (!fn(*c)) {
        (*res)->Close();
        return {};
      }
    }
  }

  bool NeverBlocks() const override { return ds_->NeverBlocks(); }

  void HashOnRead(bool enabled) override { rehash_.store(enabled, std::memory_order_relaxed); }

 private:
  // `get` is the datastore's shared read, or the one that only answers from memory.
  template <class Read>
  Result<ipld::Block> read(const cid::Cid& c, Read get) {
    if (!c.Defined()) return std::unexpected(ErrNotFound());
    auto data = ((*ds_).*get)(CidToDsKey(c));
    if (!data) {
      if (data.error().Is(datastore::ErrNotFound())) return std::unexpected(ErrNotFound());
      return std::unexpected(data.error());
    }
    if (rehash_.load(std::memory_order_relaxed) && !ipld::Matches(*data, c)) {
      return std::unexpected(ErrHashMismatch());
    }
    return ipld::Block::WithCid(std::move(*data), c);
  }

  std::shared_ptr<datastore::Datastore> ds_;
  std::atomic<bool> rehash_{false};
};

}  // namespace

const Error& ErrNotFound() {
  static const auto* e = new Error("blockstore: block not found");
  return *e;
}

const Error& ErrHashMismatch() {
  static const auto* e = new Error("block in storage has different hash than requested");
  return *e;
}

Result<ipld::Block> Blockstore::GetCached(const cid::Cid&) {
  return std::unexpected(datastore::ErrNotCached());
}

bool Blockstore::NeverBlocks() const { return false; }

Result<int64_t> Blockstore::GetSizeCached(const cid::Cid&) {
  return std::unexpected(datastore::ErrNotCached());
}

Result<datastore::ValueFile> Blockstore::OpenCachedFile(const cid::Cid&) {
  return std::unexpected(datastore::ErrNotCached());
}

Result<uint64_t> Blockstore::GetCachedInto(const cid::Cid& c, datastore::Pieces into) {
  auto b = GetCached(c);
  if (!b) return std::unexpected(b.error());
  datastore::CopyInto(b->RawData(), into);
  return static_cast<uint64_t>(b->Size());
}

datastore::Key CidToDsKey(const cid::Cid& c) {
  return datastore::Key::Raw("/blocks/" + mf::EncodeIn(mf::Multibase::kBase32Upper, c.ToBytes()));
}

Result<cid::Cid> DsKeyToCid(const datastore::Key& k) {
  auto bytes = mf::DecodeIn(mf::Multibase::kBase32Upper, k.BaseNamespace());
  if (!bytes) return std::unexpected(bytes.error());
  return cid::Cast(*bytes);
}

std::shared_ptr<Blockstore> NewBlockstore(std::shared_ptr<datastore::Datastore> ds) {
  return std::make_shared<DsBlockstore>(std::move(ds));
}

}  // namespace platform::blockstore
