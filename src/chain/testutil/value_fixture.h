// Test support: the copyright keeper over real LevelDB stores with the real bank, auth, supply,
// staking, distribution and slashing keepers wired as the chain application wires them, messages
// delivered the way the base application delivers them (on a cache that is kept only when the
// handler succeeds, the events always reaching the block's list), blocks at chosen times, and
// the index tables the begin-block steps write. Included by tests and benchmarks only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/db/index_dbs.h"
#include "chain/node/handler.h"
#include "chain/node/index_batch.h"
#include "chain/node/keeper/keeper.h"
#include "chain/node/types/codec.h"
#include "chain/testutil/init.h"
#include "framework/types/errors/errors.h"
#include "framework/x/bank/internal/keeper/keeper.h"
#include "framework/x/distribution/keeper/invariants.h"
#include "framework/x/slashing/keeper/test_common.h"
#include "framework/x/supply/internal/keeper/keeper.h"
#include "platform/sql/database.h"
#include "platform/testing/temp_dir.h"

namespace chain::testutil {

namespace ft = framework::types;

template <class T>
std::shared_ptr<const T> Borrow(const T* p) {
  return std::shared_ptr<const T>(std::shared_ptr<void>(), p);
}

class ValueFixture {
 public:
  explicit ValueFixture(util::AuthorizeMapObj certs = {})
      : slash({copyrightKey}) {
    InitChain();
    keeper = node::keeper::NewKeeper(
        slash.chain.bk, copyrightKey, node::types::ModuleCdc(), node::keeper::AdaptStakingKeeper(slash.sk),
        node::keeper::AdaptDistributionKeeper(Borrow(slash.dk.get())),
        node::keeper::AdaptSlashingKeeper(Borrow(slash.k.get())),
        node::keeper::AdaptSupplyKeeper(slash.chain.sk),
        std::make_shared<framework::x::auth::keeper::AccountKeeper>(slash.chain.ak), std::move(certs));
    block = std::make_shared<ft::EventManager>();
    slash.ctx = slash.ctx.WithEventManager(block);
  }

  ft::Context& ctx() { return slash.ctx; }

  // A context for one transaction whose bytes are `tx`.
  ft::Context TxCtx(const std::string& tx) { return slash.ctx.WithTxBytes(platform::ToBytes(tx)); }

  // Runs `handler` as the base application runs a message: on a cache, written only on success;
  // the handler's events reach the block's list either way.
  template <class F>
  node::HandlerResult Deliver(const std::string& tx, F&& handler) {
    auto [cache, write] = TxCtx(tx).CacheContext();
    node::HandlerResult r;
    try {
      r = handler(cache);
    } catch (const platform::Panic& p) {
      r = platform::Err(ft::errors::ErrPanic);
    }
    block->EmitEvents(cache.EventManager()->events());
    if (r) write();
    return r;
  }

  // Moves to the next height at Unix time `seconds`, with a fresh event list.
  void NextBlock(int64_t seconds) {
    slash.chain.store.header.Height += 1;
    slash.chain.store.header.Time = platform::proto::Time::Unix(seconds, 0);
    block = std::make_shared<ft::EventManager>();
    slash.ctx = slash.ctx.WithBlockHeader(slash.chain.store.header).WithEventManager(block);
  }

  // The begin block of the current height: on the previous height with this block's time.
  void BeginBlock(node::IndexBatch* batch) {
    auto prev = slash.ctx.WithBlockHeight(slash.ctx.BlockHeight() - 1);
    node::PayRecordedDues(prev, *keeper, batch);
    node::ComplainSettlement(prev, *keeper, batch);
    node::MortgageRelease(prev, *keeper, batch);
  }

  void Fund(const ft::AccAddress& a, int64_t amount) { slash.chain.Fund(slash.ctx, a, amount); }
  int64_t Balance(const ft::AccAddress& a) const {
    auto acc = slash.chain.ak.GetAccount(slash.ctx, a);
    return acc ? acc->GetCoins().AmountOf("kqz").Int64() : 0;
  }
  int64_t Balance(const std::string& bech32) const { return Balance(*ft::AccAddressFromBech32(bech32)); }
  int64_t Supply() const { return slash.chain.sk->GetSupply(slash.ctx).GetTotal().AmountOf("kqz").Int64(); }

  // The supply, balance and distribution invariants; empty when they hold.
  std::string BrokenInvariants() {
    std::string out;
    auto check = [&](const ft::module::Invariant& inv) {
      auto [msg, broken] = inv(slash.ctx);
      if (broken) out += msg;
    };
    check(framework::x::supply::keeper::TotalSupply(slash.chain.sk));
    check(framework::x::bank::keeper::NonnegativeBalanceInvariant(slash.chain.ak));
    check(framework::x::distribution::keeper::NonNegativeOutstandingInvariant(*slash.dk));
    return out;
  }

  // Registers a resource with the given price (base units) and charge rate.
  void Register(const std::string& dataHash, const ft::AccAddress& creator, int64_t price,
                const std::string& chargeRate = "0.2", int64_t size = 1'000'000, int64_t publishPrice = 0) {
    const ft::Coins p = price > 0 ? ft::NewCoins({ft::NewInt64Coin("kqz", price)}) : ft::Coins{};
    const ft::Coins pp = publishPrice > 0 ? ft::NewCoins({ft::NewInt64Coin("kqz", publishPrice)}) : ft::Coins{};
    keeper->CreateCopyright(slash.ctx, dataHash, "", "video", "t", p, pp, creator, {}, size, 0, 0, 0, chargeRate, "",
                            "", "author", "", "");
  }

  // An index database with the node's tables, and a batch runner.
  void OpenIndex() {
    auto db = platform::sql::Database::Open((dir.path / "index.bl").string());
    if (!db) throw platform::Panic(db.error().Text());
    bl = std::move(*db);
    // The tables as the node creates them.
    if (auto r = chain::db::SyncAllTables(*bl, false); !r) throw platform::Panic(r.error().Text());
  }
  void RunBatch(node::IndexBatch& batch) {
    auto r = bl->Transaction([&]() -> platform::Result<void> {
      for (const auto& w : batch.writes()) {
        if (auto x = w(*bl); !x) return x;
      }
      return {};
    });
    if (!r) throw platform::Panic(r.error().Text());
    batch.Clear();
  }

  std::shared_ptr<framework::store::types::KVStoreKey> copyrightKey = framework::store::types::NewKVStoreKey("copyright");
  framework::x::slashing::testing::SlashFixture slash;
  std::shared_ptr<const node::keeper::Keeper> keeper;
  std::shared_ptr<ft::EventManager> block;
  platform::testing::TempDir dir{"zuln-value"};
  std::unique_ptr<platform::sql::Database> bl;
};

}  // namespace chain::testutil
