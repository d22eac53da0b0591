// Test support: the chain application over a real LevelDB folder with a real SQLite chain event
// index beside it, a genesis made from the test's own keys (one funded account per key and one
// genesis transaction that bonds the validator), and blocks driven through the ABCI calls the
// engine makes. Included by tests and benchmarks only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/node/app.h"
#include "engine/abci/types/types.h"
#include "engine/libs/log/logger.h"
#include "framework/x/auth/types/genesis.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/staking/keeper/test_common.h"
#include "framework/x/staking/module.h"
#include "framework/x/testutil/chain_fixture.h"
#include "platform/kv/level_db.h"
#include "platform/sql/database.h"
#include "platform/testing/temp_dir.h"

namespace chain::testutil {

namespace ft = framework::types;
namespace fx = framework::x;
using fx::testutil::Kqz;
using fx::testutil::SignedTx;
using fx::testutil::TestKey;

// The index tables the application writes, as the index schema declares them.
inline void CreateIndexTables(platform::sql::Database& bl) {
  auto check = [](auto r) {
    if (!r) throw platform::Panic(r.error().Text());
  };
  check(bl.Exec(
      "CREATE TABLE IF NOT EXISTS block_events (uid integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
      "blocknum bigint NOT NULL DEFAULT 0 UNIQUE, status varchar(255) NOT NULL DEFAULT '', "
      "events varchar(255) NOT NULL DEFAULT '', createTimeStamp bigint NOT NULL DEFAULT 0)"));
  check(bl.Exec(
      "CREATE TABLE IF NOT EXISTS delegation_slash (uid integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
      "validatorAddress varchar(255) NOT NULL DEFAULT '', account varchar(255) NOT NULL DEFAULT '', "
      "amount varchar(255), blocknum bigint NOT NULL DEFAULT 0, createTimeStamp bigint NOT NULL DEFAULT 0)"));
  check(bl.Exec(
      "CREATE TABLE IF NOT EXISTS trade_infor (uid integer NOT NULL PRIMARY KEY AUTOINCREMENT, blocknum bigint, "
      "txhash varchar(255), facc varchar(255), tacc varchar(255), token varchar(255), amount varchar(255) DEFAULT '0', "
      "time varchar(255), remark varchar(255), tradeType varchar(255), status integer NOT NULL DEFAULT 0, "
      "errmsg varchar(255), createTimeStamp bigint NOT NULL DEFAULT 0, fee varchar(255) NOT NULL DEFAULT '0', "
      "toBalance varchar(255) NOT NULL DEFAULT '0', fromBalance varchar(255) NOT NULL DEFAULT '0')"));
}

// A signed genesis transaction that makes `key`'s account a validator with `stake` bonded.
inline std::string GenTx(const platform::amino::Codec& cdc, const TestKey& key, int64_t stake,
                         const std::string& chainID = "copyright") {
  ft::ValAddress val(platform::Bytes(key.addr.Bytes().begin(), key.addr.Bytes().end()));
  auto msg = std::make_shared<fx::staking::types::MsgCreateValidator>(fx::staking::types::NewMsgCreateValidator(
      val, fx::staking::testing::ConsKey(7), ft::NewInt64Coin("kqz", stake),
      fx::staking::types::NewDescription("local", "", "", "", ""),
      fx::staking::types::NewCommissionRates(ft::Dec::NewDecWithPrec(1, 1), ft::Dec::NewDecWithPrec(2, 1),
                                             ft::Dec::NewDecWithPrec(1, 2)),
      ft::Int::NewInt(1)));
  auto tx = SignedTx({msg}, fx::auth::types::NewStdFee(200000, {}), {{&key, 0, 0}}, "", chainID);
  return cdc.MustMarshalJSON(tx);
}

// The application state of a local network: every module's default genesis, the accounts with
// their balances (base units of "kqz", account numbers in list order) and, when `validator` is
// set, its genesis transaction bonding `stake`.
inline std::string AppState(const platform::amino::Codec& cdc,
                            const std::vector<std::pair<const TestKey*, int64_t>>& balances,
                            const TestKey* validator = nullptr, int64_t stake = 0) {
  auto genesis = node::ModuleBasics().DefaultGenesis();
  fx::auth::types::GenesisAccounts accounts;
  uint64_t n = 0;
  for (const auto& [key, amount] : balances) {
    accounts.push_back(std::make_shared<fx::auth::types::BaseAccount>(
        fx::auth::types::NewBaseAccount(key->addr, Kqz(amount), nullptr, n++, 0)));
  }
  genesis["auth"] = fx::auth::types::ModuleCdc().MustMarshalJSON(
      fx::auth::types::NewGenesisState(fx::auth::types::DefaultParams(), accounts));
  genesis["bank"] = R"({"send_enabled":true})";
  genesis["genutil"] = validator ? R"({"gentxs":[)" + GenTx(cdc, *validator, stake) + "]}" : R"({"gentxs":[]})";
  std::string out = "{";
  for (const auto& [name, raw] : genesis) {
    if (raw.empty()) continue;
    if (out.size() > 1) out += ',';
    out += "\"" + name + "\":" + raw;
  }
  return out + "}";
}

class AppFixture {
 public:
  explicit AppFixture(util::AuthorizeMapObj certs = {}, bool index = true) {
    node::InitApp();
    auto db = platform::kv::LevelDB::Open(dir.File("application"));
    if (!db) throw platform::Panic(db.error().Text());
    db_ = *db;
    if (index) {
      auto bl = platform::sql::Database::Open(dir.File(".bl"));
      if (!bl) throw platform::Panic(bl.error().Text());
      this->bl = std::move(*bl);
      CreateIndexTables(*this->bl);
    }
    auto app = node::NewcopyrightApp(engine::libs::log::NewNopLogger(), db_, this->bl.get(), std::move(certs), {});
    if (!app) throw platform::Panic(app.error().Text());
    this->app = *app;
  }
  ~AppFixture() {
    app.reset();
    (void)db_->Close();
  }

  // Starts the chain from `appState` at `time`.
  engine::abci::types::ResponseInitChain InitChain(const std::string& appState, int64_t time = 1'700'000'000) {
    engine::abci::types::RequestInitChain req;
    req.ChainId = "copyright";
    req.Time = platform::proto::Time::Unix(time, 0);
    req.AppStateBytes = platform::ToBytes(appState);
    return app->InitChain(req);
  }

  platform::Bytes Encode(const fx::auth::types::StdTx& tx) const {
    auto bz = fx::auth::types::DefaultTxEncoder(app->Codec())(std::make_shared<fx::auth::types::StdTx>(tx));
    if (!bz) throw platform::Panic(bz.error().Text());
    return *bz;
  }

  // One block: begin at `time` seconds, deliver `txs` in order, end with their outcome map,
  // commit. Answers the deliveries.
  std::vector<engine::abci::types::ResponseDeliverTx> Block(int64_t height, const std::vector<platform::Bytes>& txs,
                                                            int64_t time = 0) {
    engine::abci::types::RequestBeginBlock begin;
    begin.Header.ChainID = "copyright";
    begin.Header.Height = height;
    begin.Header.Time = platform::proto::Time::Unix(time ? time : 1'700'000'000 + height * 5, 0);
    (void)app->BeginBlock(begin);
    std::vector<engine::abci::types::ResponseDeliverTx> out;
    auto status = std::make_shared<engine::abci::types::StatusMap>();
    for (const auto& tx : txs) {
      engine::abci::types::RequestDeliverTx req;
      req.Tx = tx;
      out.push_back(app->DeliverTx(req));
      engine::abci::types::RecordTxStatus(*status, tx, out.back().Code);
    }
    engine::abci::types::RequestEndBlock end;
    end.Height = height;
    end.Status = status;
    (void)app->EndBlock(end);
    (void)app->Commit();
    return out;
  }

  // A read-only context on the last committed state.
  ft::Context QueryCtx() const {
    engine::abci::types::Header h;
    h.ChainID = "copyright";
    h.Height = app->LastBlockHeight();
    return app->NewContext(true, h);
  }
  // The account number the chain gave `addr` (0 when it has no account).
  uint64_t Number(const ft::AccAddress& addr) const {
    auto acc = app->AccountKeeper().GetAccount(QueryCtx(), addr);
    return acc ? acc->GetAccountNumber() : 0;
  }
  int64_t Balance(const ft::AccAddress& addr) const {
    auto acc = app->AccountKeeper().GetAccount(QueryCtx(), addr);
    return acc ? acc->GetCoins().AmountOf("kqz").Int64() : 0;
  }

  platform::testing::TempDir dir{"zuln-app"};
  std::unique_ptr<platform::sql::Database> bl;
  std::shared_ptr<node::copyrightApp> app;

 private:
  std::shared_ptr<platform::kv::LevelDB> db_;
};

}  // namespace chain::testutil
