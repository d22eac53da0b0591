#include "framework/store/rootmulti/store.h"

#include "engine/abci/types/types.h"
#include "framework/types/errors/errors.h"

#include <fmt/format.h>

#include "framework/iavl/proof_ops.h"
#include "framework/store/cachemulti/store.h"
#include "framework/store/rootmulti/proof.h"
#include "framework/store/iavl/store.h"
#include "framework/store/tracekv/store.h"
#include "framework/store/transient/store.h"
#include "platform/amino/amino.h"

namespace framework::store::rootmulti {

Bytes StorePrefix(const std::string& name) { return platform::ToBytes("s/k:" + name + "/"); }

namespace {

const char kLatestKey[] = "s/latest";

Bytes CommitInfoKey(int64_t version) { return platform::ToBytes(fmt::format("s/{}", version)); }

// The latest version: the length-prefixed Amino encoding of the number.
Bytes EncodeLatest(int64_t version) { return Codec().MustMarshalBinaryLengthPrefixed(version); }

platform::Result<int64_t> DecodeLatest(ByteView data) {
  int64_t version = 0;
  if (auto r = Codec().UnmarshalBinaryLengthPrefixed(data, version); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "malformed latest version record"));
  }
  return version;
}

platform::Result<CommitInfo> ReadCommitInfo(platform::kv::DB& db, int64_t version) {
  auto raw = db.Get(CommitInfoKey(version));
  if (!raw) return platform::Err(raw.error());
  if (!raw->has_value()) return platform::Err(fmt::format("failed to get commit info: no data for version {}", version));
  auto ci = CommitInfo::Decode(**raw);
  if (!ci) return platform::Err(platform::Error::Wrap(ci.error(), "failed to get commit info"));
  return ci;
}

}  // namespace

Store::Store(std::shared_ptr<platform::kv::DB> db) : db_(std::move(db)) {}

platform::Result<int64_t> Store::GetLatestVersion(platform::kv::DB& db) {
  auto raw = db.Get(platform::AsBytes(kLatestKey));
  if (!raw) return platform::Err(raw.error());
  if (!raw->has_value()) return 0;
  return DecodeLatest(**raw);
}

void Store::MountStoreWithDB(std::shared_ptr<types::StoreKey> key, types::StoreType type,
                             std::shared_ptr<platform::kv::DB> db) {
  if (!key) throw platform::Panic("MountIAVLStore() key cannot be nil");
  if (db && db != db_) throw platform::Panic("stores must live in the application database");
  for (const auto& m : mounts_) {
    if (m.key == key) throw platform::Panic(fmt::format("Store duplicate store key {}", key->String()));
    if (m.key->Name() == key->Name()) throw platform::Panic(fmt::format("Store duplicate store key name {}", key->Name()));
  }
  mounts_.push_back(Mounted{std::move(key), type, nullptr});
}

Store::Mounted* Store::Find(const types::StoreKey& key) {
  for (auto& m : mounts_) {
    if (m.key.get() == &key) return &m;
  }
  return nullptr;
}

const Store::Mounted* Store::Find(const types::StoreKey& key) const {
  return const_cast<Store*>(this)->Find(key);
}

std::shared_ptr<types::StoreKey> Store::KeyByName(const std::string& name) const {
  for (const auto& m : mounts_) {
    if (m.key->Name() == name) return m.key;
  }
  return nullptr;
}

std::shared_ptr<types::CommitKVStore> Store::GetCommitKVStore(const types::StoreKey& key) {
  Mounted* m = Find(key);
  return m ? m->store : nullptr;
}

platform::Result<void> Store::LoadLatestVersion() {
  auto latest = GetLatestVersion(*db_);
  if (!latest) return platform::Err(latest.error());
  return LoadVersion(*latest);
}

platform::Result<void> Store::LoadVersion(int64_t ver) {
  auto latest = GetLatestVersion(*db_);
  if (!latest) return platform::Err(latest.error());
  CommitInfo info;
  if (ver != 0) {
    auto ci = ReadCommitInfo(*db_, ver);
    if (!ci) return platform::Err(ci.error());
    info = std::move(*ci);
  }
  std::vector<std::shared_ptr<types::CommitKVStore>> loaded;
  for (const auto& m : mounts_) {
    switch (m.type) {
      case types::StoreType::IAVL: {
        int64_t store_version = 0;
        for (const auto& si : info.StoreInfos) {
          if (si.Name == m.key->Name()) store_version = si.CommitID.Version;
        }
        auto tree = std::make_shared<framework::iavl::MutableTree>(db_, StorePrefix(m.key->Name()));
        auto r = tree->LoadVersion(store_version);
        if (!r) {
          return platform::Err(platform::Error::Wrap(r.error(), fmt::format("failed to load store {}", m.key->Name())));
        }
        loaded.push_back(std::make_shared<iavl::Store>(tree));
        break;
      }
      case types::StoreType::Transient:
        loaded.push_back(transient::NewStore());
        break;
      default:
        return platform::Err(fmt::format("unrecognized store type {}", static_cast<int>(m.type)));
    }
  }
  for (size_t i = 0; i < mounts_.size(); ++i) mounts_[i].store = std::move(loaded[i]);
  SetLastCommitInfo(std::move(info));
  forgotten_.clear();
  for (int64_t v = ver + 1; v <= *latest; ++v) forgotten_.push_back(v);
  return {};
}

types::CommitID Store::Commit() {
  int64_t version = last_commit_info_.Version + 1;
  CommitInfo info;
  info.Version = version;
  auto batch = db_->NewBatch();
  for (auto& m : mounts_) {
    if (!m.store) throw platform::Panic("multistore committed before it was loaded");
    if (m.type == types::StoreType::Transient) {
      m.store->Commit();
      continue;
    }
    auto* st = static_cast<iavl::Store*>(m.store.get());
    info.StoreInfos.push_back(StoreInfo{m.key->Name(), st->CommitInto(*batch)});
  }
  auto check = [](platform::Result<void> r) {
    if (!r) throw platform::Panic(r.error().Text());
  };
  for (int64_t v : forgotten_) check(batch->Delete(CommitInfoKey(v)));
  check(batch->Set(CommitInfoKey(version), info.Encode()));
  check(batch->Set(platform::AsBytes(kLatestKey), EncodeLatest(version)));
  check(batch->WriteSync());
  batch->Close();
  for (auto& m : mounts_) {
    if (m.type == types::StoreType::IAVL) static_cast<iavl::Store*>(m.store.get())->Flushed();
  }
  SetLastCommitInfo(std::move(info));
  forgotten_.clear();
  return last_commit_id_;
}

void Store::SetLastCommitInfo(CommitInfo info) {
  last_commit_info_ = std::move(info);
  // Every query asks for the last commit; its hash is worked out once per commit, not per ask.
  last_commit_id_ = last_commit_info_.CommitID();
}

types::CommitID Store::LastCommitID() const {
  if (last_commit_info_.Version == 0 && last_commit_info_.StoreInfos.empty()) return {};
  return last_commit_id_;
}

std::shared_ptr<types::CacheMultiStore> Store::CacheMultiStore() {
  std::vector<std::pair<const types::StoreKey*, std::shared_ptr<types::KVStore>>> stores;
  for (const auto& m : mounts_) {
    if (!m.store) throw platform::Panic("multistore used before it was loaded");
    stores.emplace_back(m.key.get(), m.store);
  }
  return std::make_shared<cachemulti::Store>(stores, writer_, trace_context_);
}

platform::Result<std::shared_ptr<types::CacheMultiStore>> Store::CacheMultiStoreWithVersion(int64_t version) {
  std::vector<std::pair<const types::StoreKey*, std::shared_ptr<types::KVStore>>> stores;
  for (const auto& m : mounts_) {
    if (!m.store) throw platform::Panic("multistore used before it was loaded");
    if (m.type != types::StoreType::IAVL) {
      stores.emplace_back(m.key.get(), m.store);
      continue;
    }
    auto* st = static_cast<iavl::Store*>(m.store.get());
    auto snap = st->Tree()->GetImmutable(version);
    if (!snap) return platform::Err(snap.error());
    stores.emplace_back(m.key.get(), std::make_shared<iavl::Store>(std::move(*snap)));
  }
  return std::make_shared<cachemulti::Store>(stores, writer_, trace_context_);
}

std::shared_ptr<types::KVStore> Store::GetKVStore(const types::StoreKey& key) {
  Mounted* m = Find(key);
  if (!m || !m->store) {
    throw platform::Panic("kv store with key " + key.String() + " has not been registered in stores");
  }
  if (writer_) return tracekv::NewStore(m->store, writer_, trace_context_);
  return m->store;
}

engine::abci::types::ResponseQuery Store::Query(const engine::abci::types::RequestQuery& req) {
  namespace errs = framework::types::errors;
  auto fail = [](const platform::Error& e) { return errs::QueryResult(&e); };
  const std::string& path = req.Path;
  if (path.empty() || path[0] != '/') return fail(errs::Wrap(errs::ErrUnknownRequest, fmt::format("invalid path: {}", path)));
  size_t slash = path.find('/', 1);
  std::string storeName = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string subpath = slash == std::string::npos ? std::string() : path.substr(slash);
  auto key = KeyByName(storeName);
  Mounted* m = key ? Find(*key) : nullptr;
  if (!m || !m->store) return fail(errs::Wrap(errs::ErrUnknownRequest, fmt::format("no such store: {}", storeName)));
  if (m->type != types::StoreType::IAVL) {
    return fail(errs::Wrap(errs::ErrUnknownRequest, fmt::format("store {} doesn't support queries", storeName)));
  }
  if (req.Data.empty()) return fail(errs::Wrap(errs::ErrTxDecode, "query cannot be zero length"));
  if (subpath != "/key") {
    return fail(errs::Wrap(errs::ErrUnknownRequest, fmt::format("unexpected query path: {}", subpath)));
  }
  auto* st = static_cast<iavl::Store*>(m->store.get());
  engine::abci::types::ResponseQuery res;
  res.Height = req.Height == 0 ? st->Tree()->Version() : req.Height;
  res.Key = req.Data;
  auto snap = st->Tree()->GetImmutable(res.Height);
  if (!snap) {
    // A stored version whose records cannot be read is the store's failure, answered as one,
    // not as a height that was never stored.
    auto stored = st->Tree()->HasVersion(res.Height);
    if (!stored) return fail(stored.error());
    if (*stored) return fail(snap.error());
    // A version that is gone cannot be proven either.
    if (req.Prove) {
      return fail(errs::Wrap(errs::ErrInvalidRequest, "proof is unexpectedly empty; ensure height has not been pruned"));
    }
    res.Log = "version does not exist";
    return res;
  }
  if (!req.Prove) {
    if (auto v = snap->Get(req.Data)) res.Value = std::move(*v);
    return res;
  }
  // The tree's proof of the key, then the proof that the tree's root is part of the
  // application hash of that version.
  auto vp = framework::iavl::GetWithProof(*snap, req.Data);
  if (!vp) return fail(errs::Wrap(errs::errInternal, vp.error().Text()));
  auto ci = ReadCommitInfo(*db_, res.Height);
  if (!ci) return fail(errs::Wrap(errs::errInternal, ci.error().Text()));
  engine::abci::types::Proof proof;
  if (vp->value) {
    res.Value = std::move(*vp->value);
    proof.Ops.push_back(framework::iavl::ValueOp(req.Data, std::move(vp->proof)).ProofOp());
  } else {
    proof.Ops.push_back(framework::iavl::AbsenceOp(req.Data, std::move(vp->proof)).ProofOp());
  }
  proof.Ops.push_back(MultiStoreProofOp(platform::ToBytes(storeName), MultiStoreProof{std::move(ci->StoreInfos)}).ProofOp());
  res.Proof = std::move(proof);
  return res;
}

void Store::SetTracingContext(const types::TraceContext& context) {
  for (const auto& [name, v] : context) trace_context_[name] = v;
}

}  // namespace framework::store::rootmulti
