// The root multistore: the committing multistore of the application. Each persistent store
// lives in the application database under "s/k:<name>/"; the commit info of each version under
// "s/<version>" and the latest version under "s/latest". A commit writes every store's new
// nodes, the commit info and the latest version in one durable batch, so a process killed at
// any point of a commit restarts at the last committed version with the same application hash.
// Loading an older version forgets the later ones; the next commit deletes them in its batch.
// Used by one thread at a time (the application lock).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/store/rootmulti/commit_info.h"
#include "framework/store/types/store.h"

namespace engine::abci::types {
struct RequestQuery;
struct ResponseQuery;
}  // namespace engine::abci::types

namespace framework::store::rootmulti {

// The prefix under which the persistent store `name` keeps its tree in the application database.
platform::Bytes StorePrefix(const std::string& name);

class Store final : public types::CommitMultiStore {
 public:
  explicit Store(std::shared_ptr<platform::kv::DB> db);

  types::StoreType GetStoreType() const override { return types::StoreType::Multi; }
  // Only the application database is supported: a store's `db` must be null or that database.
  void MountStoreWithDB(std::shared_ptr<types::StoreKey> key, types::StoreType type,
                        std::shared_ptr<platform::kv::DB> db) override;
  std::shared_ptr<types::CommitKVStore> GetCommitKVStore(const types::StoreKey& key) override;
  platform::Result<void> LoadLatestVersion() override;
  platform::Result<void> LoadVersion(int64_t ver) override;

  types::CommitID Commit() override;
  types::CommitID LastCommitID() const override;
  void SetPruning(types::PruningOptions) override {}

  std::shared_ptr<types::CacheMultiStore> CacheMultiStore() override;
  platform::Result<std::shared_ptr<types::CacheMultiStore>> CacheMultiStoreWithVersion(int64_t version) override;
  // With tracing enabled, the store comes wrapped in a tracing store.
  std::shared_ptr<types::KVStore> GetKVStore(const types::StoreKey& key) override;
  bool TracingEnabled() const override { return writer_ != nullptr; }
  void SetTracer(types::TraceWriter writer) override { writer_ = std::move(writer); }
  void SetTracingContext(const types::TraceContext& context) override;

  // A store query: `req.Path` is "/<store name>/<sub-path>". The persistent stores answer the
  // sub-path "/key" (the value of the key in `req.Data` at version `req.Height`, 0 meaning the
  // latest). With `req.Prove` the answer carries the proof of the value (or of its absence):
  // the tree's operation ("iavl:v" or "iavl:a", keyed by the key), then the "multistore"
  // operation keyed by the store name, verifiable against that version's application hash with
  // `DefaultProofRuntime`. Errors come back as failed answers.
  engine::abci::types::ResponseQuery Query(const engine::abci::types::RequestQuery& req);

  // The key mounted under `name`, or null.
  std::shared_ptr<types::StoreKey> KeyByName(const std::string& name) const;
  const CommitInfo& LastCommitInfo() const { return last_commit_info_; }

  // The latest committed version recorded in `db` (0 when none).
  static platform::Result<int64_t> GetLatestVersion(platform::kv::DB& db);

 private:
  struct Mounted {
    std::shared_ptr<types::StoreKey> key;
    types::StoreType type;
    std::shared_ptr<types::CommitKVStore> store;  // set once loaded
  };
  Mounted* Find(const types::StoreKey& key);
  const Mounted* Find(const types::StoreKey& key) const;

  std::shared_ptr<platform::kv::DB> db_;
  std::vector<Mounted> mounts_;  // in mount order
  void SetLastCommitInfo(CommitInfo info);

  CommitInfo last_commit_info_;
  types::CommitID last_commit_id_;  // last_commit_info_.CommitID(), kept with it
  std::vector<int64_t> forgotten_;  // commit records the next commit deletes
  types::TraceWriter writer_;
  types::TraceContext trace_context_;
};

}  // namespace framework::store::rootmulti
