// The chain application: the base application with the framework modules (accounts, bank,
// supply, staking, distribution, slashing, parameters, genesis transactions) and the copyright
// module assembled in their fixed order, and the application's own begin- and end-of-block work
// that feeds the chain event index.
//
// Start-up: call InitApp once on the start-up thread before anything else of this file (it makes
// the process-wide codec and error registrations in one fixed order). Then NewcopyrightApp builds
// the application over the LevelDB database `application`:
//
//   chain::node::InitApp();
//   auto app = chain::node::NewcopyrightApp(logger, db, blIndex, certs, {baseapp::SetMinGasPrices(p)});
//   if (!app) { print app.error(); exit(1); }   // a store that cannot be loaded ends the start
//   (*app)->SetBlock2Db(chain::db::blockchain::MakeBlock2Db(dbs, &(*app)->AccountKeeper(), settings,
//                                                           sensitive));  // the index replay
//
// The index. `bl` is the writer connection of the chain event index `.bl` (may be null: the node
// then keeps no index). Everything that executing height H writes to the index (the replay of
// H-1, the begin block's settlement and release rows, the staking hooks' rows, the end block's
// `block_events` row) is gathered in an IndexBatch and written at Commit in one transaction that
// also records H in the table `index_height`, before the stores commit. A height found recorded
// is skipped (a block executed again after a crash writes nothing twice); a transaction that
// fails is rolled back, logged with its height, and tried again before the next height's. The
// index never stops the chain and never changes chain state.
//
// Threads: the engine calls the application through its one application lock (every ABCI call
// but PreVerifyTx is serialised), so nothing here locks but the pre-verifier. The `bl` connection may be shared with other threads
// (it serialises its own calls).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/node/index_batch.h"
#include "chain/node/init.h"
#include "chain/node/keeper/keeper.h"
#include "chain/node/signature_preverifier.h"
#include "chain/util/cert_map.h"
#include "engine/types/genesis.h"
#include "framework/baseapp/baseapp.h"
#include "framework/types/module/module.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/bank/internal/keeper/keeper.h"
#include "framework/x/distribution/keeper/keeper.h"
#include "framework/x/params/keeper.h"
#include "framework/x/slashing/keeper/keeper.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/supply/internal/keeper/keeper.h"

namespace platform::sql {
class Database;
}  // namespace platform::sql

namespace chain::node {

// The nine module basics (genesis tools, auth, bank, staking, distribution, params, slashing,
// supply, copyright), for codec registration and the REST server's routes. After InitApp.
const framework::types::module::BasicManager& ModuleBasics();
// The permissions of the four module accounts; none may mint.
const std::map<std::string, std::vector<std::string>>& MaccPerms();
// The bech32 addresses of the module accounts, each mapped to true.
std::map<std::string, bool> ModuleAccountAddrs();

// The texts of a `block_events` row. `status`: each transaction hash with 1 or 0, keys in
// ascending order, no blanks. `events`: the block's events in emission order as JSON, type,
// attributes, keys and values (standard Base64) each left out when empty.
std::string BlockStatusJSON(const engine::abci::types::StatusMap& status);
std::string BlockEventsJSON(const framework::types::Events& events);

// The replay of a stored block into the index: called at the begin of height H with the context
// of H-1 and H-1; it adds its writes to `batch` (they run inside H's index transaction).
using Block2DbFn = std::function<void(const framework::types::Context& prevCtx, int64_t height, IndexBatch& batch)>;

namespace detail {
struct CodecHolder {
  std::unique_ptr<platform::amino::Codec> cdc;
};
}  // namespace detail

class copyrightApp : private detail::CodecHolder, public framework::baseapp::BaseApp {
 public:
  // Prefer NewcopyrightApp, which also loads the stores.
  copyrightApp(framework::types::Logger logger, std::shared_ptr<platform::kv::DB> db, platform::sql::Database* bl,
               util::AuthorizeMapObj certs, const std::vector<framework::baseapp::Option>& options);
  copyrightApp(const copyrightApp&) = delete;
  copyrightApp& operator=(const copyrightApp&) = delete;

  // The init-chain, begin-block and end-block functions registered with the base application.
  engine::abci::types::ResponseInitChain InitChainer(framework::types::Context ctx,
                                                     const engine::abci::types::RequestInitChain& req);
  engine::abci::types::ResponseBeginBlock BeginBlocker(framework::types::Context ctx,
                                                       const engine::abci::types::RequestBeginBlock& req);
  engine::abci::types::ResponseEndBlock EndBlocker(framework::types::Context ctx,
                                                   const engine::abci::types::RequestEndBlock& req);
  // Ends the block; the height's index batch is complete then and is written (with any
  // earlier one still pending) once the application's lock is released, still before Commit;
  // a batch that reads the state when it is written is left for Commit, under the lock.
  engine::abci::types::ResponseEndBlock EndBlock(const engine::abci::types::RequestEndBlock& req) override;
  // Writes the index batches still pending if the block's end block did not, then commits;
  // the accounts committed are where PreVerifyTx reads from next.
  engine::abci::types::ResponseCommit Commit() override;
  // Verifies the transaction's signatures against the last committed accounts, so that its
  // check finds them verified (see SignaturePreVerifier); any thread, without the lock.
  void PreVerifyTx(platform::ByteView tx) override { preVerifier_->Verify(tx); }

  // The persistent or transient store key of that name, or null.
  std::shared_ptr<framework::store::types::KVStoreKey> GetKey(const std::string& storeKey) const;
  std::shared_ptr<framework::store::types::TransientStoreKey> GetTKey(const std::string& storeKey) const;
  // Loads that committed version of every store.
  platform::Result<void> LoadHeight(int64_t height);
  const platform::amino::Codec& Codec() const { return *cdc; }

  struct Export {
    std::string appState;
    std::vector<engine::types::GenesisValidator> validators;
  };
  // Every module's genesis at the last commit, as indented JSON, and the last validator set.
  platform::Result<Export> ExportAppStateAndValidators(bool forZeroHeight, const std::vector<std::string>& jailWhiteList);

  // Sets the index replay (before the first block).
  void SetBlock2Db(Block2DbFn fn) { block2Db_ = std::move(fn); }
  // Heights whose index writes have not gone in yet (oldest first).
  std::vector<int64_t> PendingIndexHeights() const;

  // The keepers, for the node and for tests.
  const framework::x::auth::keeper::AccountKeeper& AccountKeeper() const { return accountKeeper_; }
  const std::shared_ptr<framework::x::bank::keeper::BaseKeeper>& BankKeeper() const { return bankKeeper_; }
  const framework::x::staking::keeper::Keeper& StakingKeeper() const { return *stakingKeeper_; }
  const framework::x::distribution::keeper::Keeper& DistrKeeper() const { return *distrKeeper_; }
  const framework::x::slashing::keeper::Keeper& SlashingKeeper() const { return *slashingKeeper_; }
  const std::shared_ptr<framework::x::supply::keeper::Keeper>& SupplyKeeper() const { return supplyKeeper_; }
  const std::shared_ptr<const keeper::Keeper>& CopyrightKeeper() const { return nsKeeper_; }
  framework::types::module::Manager& ModuleManager() { return mm_; }

 private:
  // The batch of the height being executed, or null when nothing is indexed in `ctx`.
  IndexBatch* BatchFor(const framework::types::Context& ctx);
  void FlushIndex();

  std::map<std::string, std::shared_ptr<framework::store::types::KVStoreKey>> keys_;
  std::map<std::string, std::shared_ptr<framework::store::types::TransientStoreKey>> tkeys_;
  framework::x::params::Keeper paramsKeeper_;
  std::map<std::string, framework::x::params::subspace::Subspace> subspaces_;
  framework::x::auth::keeper::AccountKeeper accountKeeper_;
  std::shared_ptr<framework::x::bank::keeper::BaseKeeper> bankKeeper_;
  std::shared_ptr<framework::x::supply::keeper::Keeper> supplyKeeper_;
  std::unique_ptr<framework::x::staking::keeper::Keeper> stakingKeeper_;
  std::unique_ptr<framework::x::distribution::keeper::Keeper> distrKeeper_;
  std::unique_ptr<framework::x::slashing::keeper::Keeper> slashingKeeper_;
  std::shared_ptr<const keeper::Keeper> nsKeeper_;
  framework::types::module::Manager mm_;

  platform::sql::Database* bl_;
  Block2DbFn block2Db_;
  int64_t batchHeight_ = 0;
  // Whether Commit must write the index itself: cleared by each end block that writes it.
  bool indexFlushDue_ = true;
  IndexBatch batch_;
  // Heights whose index transaction failed, with their writes, oldest first.
  std::deque<std::pair<int64_t, IndexBatch>> pending_;

  // The header of the block being executed (from its begin block), which the check state takes
  // at its commit.
  struct BlockHeader {
    std::string chainID;
    int64_t height = 0;
  };
  std::optional<BlockHeader> blockHeader_;
  std::unique_ptr<SignaturePreVerifier> preVerifier_;
};

// Builds the application and loads its latest committed version; the load's error is returned
// (the caller ends the start).
platform::Result<std::shared_ptr<copyrightApp>> NewcopyrightApp(framework::types::Logger logger,
                                                                  std::shared_ptr<platform::kv::DB> db,
                                                                  platform::sql::Database* bl,
                                                                  util::AuthorizeMapObj certs,
                                                                  const std::vector<framework::baseapp::Option>& options);

}  // namespace chain::node
