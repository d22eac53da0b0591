// Test support: a copyright keeper over a real LevelDB folder with the "copyright" store mounted,
// fakes of the keepers it reaches, and request contexts over it. Included by tests only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/node/keeper/keeper.h"
#include "chain/node/types/codec.h"
#include "chain/testutil/init.h"
#include "engine/abci/types/types.h"
#include "engine/libs/log/logger.h"
#include "framework/store/rootmulti/store.h"
#include "framework/types/context.h"
#include "platform/kv/level_db.h"
#include "platform/testing/temp_dir.h"

namespace chain::testutil {

class FakeDistribution final : public node::keeper::DistributionKeeper {
 public:
  platform::Result<void> BindValidatorPubkey(const framework::types::Context&, const std::string& old,
                                             const std::string& now) const override {
    calls.emplace_back(old, now);
    if (!old.empty()) bound.erase(old);
    bound[now] = true;
    return {};
  }
  bool GetBindValidatorPubkey(const framework::types::Context&, const std::string& text) const override {
    return bound.count(text) > 0;
  }
  platform::Result<framework::types::Coins> WithdrawDelegationRewards(const framework::types::Context&,
                                                                      const framework::types::AccAddress&,
                                                                      const framework::types::ValAddress&) const override {
    return platform::Err("not available");
  }
  platform::Result<framework::types::Coins> WithdrawValidatorCommission(
      const framework::types::Context&, const framework::types::ValAddress&) const override {
    return platform::Err("not available");
  }
  framework::types::AccAddress GetDelegatorWithdrawAddr(const framework::types::Context&,
                                                        const framework::types::AccAddress& d) const override {
    return d;
  }
  platform::Result<framework::types::Coins> WithdrawCommunityPool(const framework::types::Context&,
                                                                  const framework::types::AccAddress&) const override {
    return platform::Err("not available");
  }
  std::string CommunityAccount(const framework::types::Context&) const override { return community; }
  // The community account of the fixture's "parameters".
  std::string community = framework::types::AccAddress(platform::Bytes(20, 0xC0)).String();
  mutable std::vector<std::pair<std::string, std::string>> calls;
  mutable std::map<std::string, bool> bound;
};

class FakeSupply final : public node::keeper::SupplyKeeper {
 public:
  framework::x::supply::types::Supply GetSupply(const framework::types::Context&) const override { return supply; }
  void SetSupply(const framework::types::Context&, const framework::x::supply::types::Supply& s) const override {
    supply = s;
  }
  mutable framework::x::supply::types::Supply supply;
};

class KeeperFixture {
 public:
  explicit KeeperFixture(util::AuthorizeMapObj certs = {}) {
    InitChain();
    auto db = platform::kv::LevelDB::Open((dir.path / "db").string());
    if (!db) throw platform::Panic(db.error().Text());
    db_ = *db;
    cms = std::make_shared<framework::store::rootmulti::Store>(db_);
    cms->MountStoreWithDB(key, framework::store::types::StoreType::IAVL, nullptr);
    if (auto r = cms->LoadLatestVersion(); !r) throw platform::Panic(r.error().Text());
    header.ChainID = "copyright";
    header.Height = 1;
    header.Time = platform::proto::Time::Unix(1'700'000'000, 0);
    keeper = node::keeper::NewKeeper(nullptr, key, node::types::ModuleCdc(), nullptr, distr, nullptr, supply,
                                     nullptr, std::move(certs));
  }
  ~KeeperFixture() {
    keeper.reset();
    cms.reset();
    (void)db_->Close();
  }

  framework::types::Context Ctx() const {
    return framework::types::NewContext(cms, header, false, engine::libs::log::NewNopLogger());
  }

  platform::testing::TempDir dir{"zuln-copyright"};
  std::shared_ptr<framework::store::types::KVStoreKey> key = framework::store::types::NewKVStoreKey("copyright");
  std::shared_ptr<framework::store::rootmulti::Store> cms;
  engine::abci::types::Header header;
  std::shared_ptr<FakeDistribution> distr = std::make_shared<FakeDistribution>();
  std::shared_ptr<FakeSupply> supply = std::make_shared<FakeSupply>();
  std::shared_ptr<const node::keeper::Keeper> keeper;

 private:
  std::shared_ptr<platform::kv::LevelDB> db_;
};

}  // namespace chain::testutil
