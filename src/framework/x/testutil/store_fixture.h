// Test support for the framework modules: a root multistore on a real LevelDB folder (removed at
// the end) with the stores the modules use mounted, and request contexts over it. Included by
// tests only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/libs/log/logger.h"
#include "framework/store/rootmulti/store.h"
#include "framework/store/types/store_key.h"
#include "framework/types/context.h"
#include "platform/kv/level_db.h"

namespace framework::x::testutil {

class StoreFixture {
 public:
  // `extra` are further stores to mount beside the modules' (a chain module's own store).
  explicit StoreFixture(std::vector<std::shared_ptr<store::types::KVStoreKey>> extra = {}) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zuln_x_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    auto db = platform::kv::LevelDB::Open(dir_.string());
    if (!db) throw platform::Panic(db.error().Text());
    db_ = *db;
    cms = std::make_shared<store::rootmulti::Store>(db_);
    for (auto* k : {&acc, &supply, &params, &main, &distr, &slashing}) {
      cms->MountStoreWithDB(*k, store::types::StoreType::IAVL, nullptr);
    }
    for (const auto& k : extra) cms->MountStoreWithDB(k, store::types::StoreType::IAVL, nullptr);
    cms->MountStoreWithDB(tparams, store::types::StoreType::Transient, nullptr);
    if (auto r = cms->LoadLatestVersion(); !r) throw platform::Panic(r.error().Text());
    header.ChainID = "copyright";
    header.Height = 1;
    header.Time = platform::proto::Time::Unix(1'600'000'000, 0);
  }
  ~StoreFixture() {
    cms.reset();
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }

  // A deliver-mode context on the working state with an unlimited gas meter.
  types::Context Ctx() const {
    return types::NewContext(cms, header, false, engine::libs::log::NewNopLogger());
  }
  void Commit() { cms->Commit(); }

  std::shared_ptr<store::types::KVStoreKey> acc = store::types::NewKVStoreKey("acc");
  std::shared_ptr<store::types::KVStoreKey> supply = store::types::NewKVStoreKey("supply");
  std::shared_ptr<store::types::KVStoreKey> params = store::types::NewKVStoreKey("params");
  std::shared_ptr<store::types::KVStoreKey> main = store::types::NewKVStoreKey("main");
  std::shared_ptr<store::types::KVStoreKey> distr = store::types::NewKVStoreKey("distribution");
  std::shared_ptr<store::types::KVStoreKey> slashing = store::types::NewKVStoreKey("slashing");
  std::shared_ptr<store::types::TransientStoreKey> tparams =
      store::types::NewTransientStoreKey("transient_params");
  std::shared_ptr<store::rootmulti::Store> cms;
  engine::abci::types::Header header;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<platform::kv::LevelDB> db_;
};

}  // namespace framework::x::testutil
