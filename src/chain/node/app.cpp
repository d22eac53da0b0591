#include "chain/node/app.h"

#include <algorithm>
#include <mutex>

#include "chain/node/handler.h"
#include "chain/node/hooks.h"
#include "chain/node/module.h"
#include "chain/node/types/codec.h"
#include "chain/node/types/errors.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/simapp/simapp.h"
#include "framework/store/iavl/store.h"
#include "framework/store/rootmulti/store.h"
#include "framework/types/codec.h"
#include "framework/x/auth/module.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/auth/vesting/types.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/bank/module.h"
#include "framework/x/crisis/crisis.h"
#include "framework/x/evidence/types/types.h"
#include "framework/x/mint/types/types.h"
#include "framework/x/upgrade/client/proposal_handler.h"
#include "framework/x/upgrade/types/types.h"
#include "framework/x/distribution/client/proposal_handler.h"
#include "framework/x/distribution/module.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/distribution/types/proposal.h"
#include "framework/x/genutil/genutil.h"
#include "framework/x/gov/types/types.h"
#include "framework/x/params/client/proposal_handler.h"
#include "framework/x/params/types/proposal.h"
#include "framework/x/simulation/simulation.h"
#include "framework/x/slashing/module.h"
#include "framework/x/staking/client/cli/cli.h"
#include "framework/x/staking/genesis.h"
#include "framework/x/staking/module.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/supply/internal/types/types.h"
#include "framework/x/supply/module.h"
#include "platform/concurrency/after_unlock.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"
#include "platform/sql/database.h"

namespace chain::node {

namespace abci = engine::abci::types;
namespace ft = framework::types;
namespace fx = framework::x;
namespace module = framework::types::module;

void InitApp() {
  static std::once_flag once;
  std::call_once(once, [] {
    engine::crypto::cryptoamino::InitCodecs();
    framework::codec::InitCdc();
    fx::auth::types::InitCodec();
    fx::auth::vesting::InitCodec();
    fx::bank::types::InitCodec();
    fx::bank::types::RegisterErrors();
    fx::supply::types::InitCodec();
    fx::params::types::InitCodec();
    fx::params::types::RegisterErrors();
    fx::staking::types::InitCodec();
    fx::staking::types::RegisterErrors();
    fx::staking::client::cli::InitFlagSets();
    // Governance first: the distribution and params proposal kinds register into it.
    fx::gov::types::InitCodec();
    fx::gov::types::RegisterErrors();
    fx::slashing::types::InitCodec();
    fx::slashing::types::RegisterErrors();
    fx::distribution::types::InitCodec();
    fx::distribution::types::RegisterErrors();
    fx::distribution::types::RegisterProposalKind();
    fx::distribution::client::InitProposalHandler();
    fx::params::types::RegisterProposalKind();
    fx::params::client::InitProposalHandler();
    fx::upgrade::types::RegisterProposalKinds();
    fx::upgrade::types::InitCodec();
    fx::upgrade::client::InitProposalHandler();
    fx::crisis::InitCodec();
    fx::crisis::RegisterErrors();
    fx::mint::types::InitCodec();
    fx::evidence::types::InitModule();
    fx::genutil::InitCodec();
    fx::simulation::InitDefaultMatrices();
    types::InitCodec();
    types::RegisterErrors();
    // Last: the reference application's list takes the proposal handler pairs built above.
    framework::simapp::Init();
  });
}

const module::BasicManager& ModuleBasics() {
  static const auto* basics = new module::BasicManager(module::NewBasicManager({
      std::make_shared<fx::genutil::AppModuleBasic>(),
      std::make_shared<fx::auth::AppModuleBasic>(),
      std::make_shared<fx::bank::AppModuleBasic>(),
      std::make_shared<fx::staking::AppModuleBasic>(),
      std::make_shared<fx::distribution::AppModuleBasic>(),
      std::make_shared<fx::params::AppModuleBasic>(),
      std::make_shared<fx::slashing::AppModuleBasic>(),
      std::make_shared<fx::supply::AppModuleBasic>(),
      std::make_shared<AppModuleBasic>(),
  }));
  return *basics;
}

const std::map<std::string, std::vector<std::string>>& MaccPerms() {
  static const auto* perms = new std::map<std::string, std::vector<std::string>>{
      {"fee_collector", {}},
      {"distribution", {}},
      {"bonded_tokens_pool", {"burner", "staking"}},
      {"not_bonded_tokens_pool", {"burner", "staking"}},
  };
  return *perms;
}

std::unique_ptr<platform::amino::Codec> MakeCodec() {
  auto cdc = framework::codec::New();
  ModuleBasics().RegisterCodec(*cdc);
  fx::auth::vesting::RegisterCodec(*cdc);
  ft::RegisterCodec(*cdc);
  engine::crypto::cryptoamino::RegisterAmino(*cdc);
  return cdc;
}

std::map<std::string, bool> ModuleAccountAddrs() {
  std::map<std::string, bool> out;
  for (const auto& [name, _] : MaccPerms()) out[fx::supply::types::NewModuleAddress(name).String()] = true;
  return out;
}

namespace {

// A non-owning handle: the framework keepers live in the application, which outlives every
// keeper copy that points into it.
template <class T>
std::shared_ptr<const T> Borrow(const T* p) {
  return std::shared_ptr<const T>(std::shared_ptr<void>(), p);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

copyrightApp::copyrightApp(ft::Logger logger, std::shared_ptr<platform::kv::DB> db, platform::sql::Database* bl,
                           util::AuthorizeMapObj certs, const std::vector<framework::baseapp::Option>& options)
    : detail::CodecHolder{MakeCodec()},
      BaseApp("copyright", std::move(logger), db,
              // A transaction that the pre-verifier decoded on this thread moments before (its
              // check, right after the offer) is taken as it was decoded, for the very same bytes
              // only; everything else is decoded here.
              [this, decode = fx::auth::types::DefaultTxDecoder(*cdc)](platform::ByteView tx)
                  -> platform::Result<ft::TxPtr> {
                if (preVerifier_) {
                  if (auto taken = preVerifier_->TakeDecoded(tx)) return taken;
                }
                return decode(tx);
              },
              options),
      bl_(bl) {
  const auto& c = *cdc;
  keys_ = framework::store::types::NewKVStoreKeys(
      {"main", "acc", "staking", "supply", "distribution", "slashing", "params", "copyright"});
  tkeys_ = framework::store::types::NewTransientStoreKeys({"transient_params"});

  paramsKeeper_ = fx::params::NewKeeper(c, keys_["params"], tkeys_["transient_params"]);
  for (const char* name : {"auth", "bank", "staking", "distribution", "slashing"}) {
    subspaces_[name] = paramsKeeper_.Subspace(name);
  }

  const auto blocked = ModuleAccountAddrs();
  accountKeeper_ =
      fx::auth::keeper::AccountKeeper(c, keys_["acc"], subspaces_["auth"], fx::auth::types::ProtoBaseAccount);
  preVerifier_ = std::make_unique<SignaturePreVerifier>(db, framework::store::rootmulti::StorePrefix("acc"), accountKeeper_,
                                                        fx::auth::types::DefaultTxDecoder(c));
  bankKeeper_ = std::make_shared<fx::bank::keeper::BaseKeeper>(accountKeeper_, subspaces_["bank"], blocked);
  supplyKeeper_ =
      std::make_shared<fx::supply::keeper::Keeper>(c, keys_["supply"], accountKeeper_, bankKeeper_, MaccPerms());
  stakingKeeper_ = std::make_unique<fx::staking::keeper::Keeper>(c, keys_["staking"], supplyKeeper_,
                                                                 subspaces_["staking"], accountKeeper_);
  distrKeeper_ = std::make_unique<fx::distribution::keeper::Keeper>(
      keys_["distribution"], subspaces_["distribution"], *stakingKeeper_, supplyKeeper_, "fee_collector", blocked);
  slashingKeeper_ = std::make_unique<fx::slashing::keeper::Keeper>(c, keys_["slashing"], *stakingKeeper_,
                                                                   subspaces_["slashing"]);

  auto copyrightHooks =
      std::make_shared<CopyrightHooks>([this](const ft::Context& ctx) { return BatchFor(ctx); });
  stakingKeeper_->SetHooks(fx::staking::types::NewMultiStakingHooks(
      {distrKeeper_->Hooks(), slashingKeeper_->Hooks(), std::move(copyrightHooks)}));

  nsKeeper_ = keeper::NewKeeper(bankKeeper_, keys_["copyright"], c, keeper::AdaptStakingKeeper(Borrow(stakingKeeper_.get())),
                                keeper::AdaptDistributionKeeper(Borrow(distrKeeper_.get())),
                                keeper::AdaptSlashingKeeper(Borrow(slashingKeeper_.get())),
                                keeper::AdaptSupplyKeeper(supplyKeeper_),
                                std::make_shared<const fx::auth::keeper::AccountKeeper>(accountKeeper_), std::move(certs));

  auto deliver = [this](const abci::RequestDeliverTx& req) { return DeliverTx(req); };
  mm_ = module::NewManager({
      module::NewGenesisOnlyAppModule(std::make_shared<fx::genutil::AppModule>(*stakingKeeper_, deliver)),
      std::make_shared<fx::auth::AppModule>(accountKeeper_),
      std::make_shared<fx::bank::AppModule>(bankKeeper_, accountKeeper_),
      std::make_shared<AppModule>(nsKeeper_, bankKeeper_),
      std::make_shared<fx::supply::AppModule>(supplyKeeper_, accountKeeper_),
      std::make_shared<fx::distribution::AppModule>(*distrKeeper_),
      std::make_shared<fx::slashing::AppModule>(*slashingKeeper_, *stakingKeeper_),
      std::make_shared<fx::staking::AppModule>(*stakingKeeper_, accountKeeper_, supplyKeeper_),
  });
  mm_.SetOrderBeginBlockers({"distribution", "slashing"});
  mm_.SetOrderEndBlockers({"staking", "distribution"});
  mm_.SetOrderInitGenesis({"distribution", "staking", "auth", "bank", "slashing", "copyright", "supply", "genutil"});
  mm_.RegisterRoutes(Router(), QueryRouter());

  SetInitChainer([this](ft::Context ctx, const abci::RequestInitChain& req) { return InitChainer(ctx, req); });
  SetBeginBlocker([this](ft::Context ctx, const abci::RequestBeginBlock& req) { return BeginBlocker(ctx, req); });
  SetEndBlocker([this](ft::Context ctx, const abci::RequestEndBlock& req) { return EndBlocker(ctx, req); });
  SetAnteHandler(fx::auth::NewAnteHandler(accountKeeper_, supplyKeeper_, fx::auth::DefaultSigVerificationGasConsumer));

  MountKVStores(keys_);
  MountTransientStores(tkeys_);

  if (bl_) {
    auto r = bl_->Exec(
        "CREATE TABLE IF NOT EXISTS index_height (height bigint NOT NULL PRIMARY KEY, createTimeStamp bigint NOT NULL)");
    if (!r) Logger()->Error("index progress table", {"err", r.error().Text()});
  }
}

abci::ResponseInitChain copyrightApp::InitChainer(ft::Context ctx, const abci::RequestInitChain& req) {
  std::string text(req.AppStateBytes.begin(), req.AppStateBytes.end());
  auto node = platform::json::Parse(text);
  if (!node) throw platform::ErrorPanic(node.error());
  if (node->kind != platform::json::Node::Kind::kObject) {
    throw platform::Panic("application state is not a JSON object");
  }
  module::GenesisMap genesis;
  for (const auto& member : node->children) genesis[member.key] = std::string(member.raw);
  return mm_.InitGenesis(ctx, genesis);
}

std::shared_ptr<framework::store::types::KVStoreKey> copyrightApp::GetKey(const std::string& storeKey) const {
  auto it = keys_.find(storeKey);
  return it == keys_.end() ? nullptr : it->second;
}

std::shared_ptr<framework::store::types::TransientStoreKey> copyrightApp::GetTKey(const std::string& storeKey) const {
  auto it = tkeys_.find(storeKey);
  return it == tkeys_.end() ? nullptr : it->second;
}

platform::Result<void> copyrightApp::LoadHeight(int64_t height) {
  // The check state now starts from another version, with no header until the next commit.
  preVerifier_->Forget();
  return LoadVersion(height, keys_.at("main"));
}

platform::Result<copyrightApp::Export> copyrightApp::ExportAppStateAndValidators(bool,
                                                                                 const std::vector<std::string>&) {
  abci::Header header;
  header.Height = LastBlockHeight();
  ft::Context ctx = NewContext(true, header);
  module::GenesisMap genesis = mm_.ExportGenesis(ctx);
  platform::json::Writer w;
  w.BeginObject();
  for (const auto& [name, raw] : genesis) {
    w.Key(name);
    // A module that exports nothing (the genesis tools) keeps its name with no value.
    if (raw.empty()) {
      w.Null();
    } else {
      w.Raw(raw);
    }
  }
  w.EndObject();
  auto compact = w.Finish();
  std::string state = compact ? platform::json::Indent(*compact, "", "  ") : std::string();
  std::printf("结束返回状态%s\n", state.c_str());
  if (!compact) return platform::Err(compact.error());
  return Export{std::move(state), fx::staking::WriteValidators(ctx, *stakingKeeper_)};
}

std::vector<int64_t> copyrightApp::PendingIndexHeights() const {
  std::vector<int64_t> out;
  for (const auto& [h, _] : pending_) out.push_back(h);
  return out;
}

IndexBatch* copyrightApp::BatchFor(const ft::Context& ctx) {
  if (!bl_ || ctx.IsCheckTx()) return nullptr;
  return &batch_;
}

abci::ResponseEndBlock copyrightApp::EndBlock(const abci::RequestEndBlock& req) {
  abci::ResponseEndBlock res = BaseApp::EndBlock(req);
  // Every row of the height is in the batch now: the end block's row was the last. Its SQLite
  // transaction is a synced write, so it runs once the application's lock is released (the
  // engine's end block call opens that scope), where checks of new transactions need not wait
  // for it, and before the engine commits the block, which it does under the mempool's lock.
  // Only the thread that executes blocks touches the batch: checks and queries index nothing.
  // A write that fails stays pending for the next block's, as before.
  // A batch whose writes read the application's state when they run stays for Commit, under
  // the lock: checks read the same trees meanwhile, and those are for the lock's holder only.
  const bool earlierPending = !pending_.empty();
  if (batch_.ReadsState(earlierPending) ||
      std::any_of(pending_.begin(), pending_.end(), [](const auto& p) { return p.second.ReadsState(true); })) {
    return res;
  }
  indexFlushDue_ = false;
  platform::concurrency::RunAfterUnlock([this] { FlushIndex(); });
  return res;
}

abci::ResponseCommit copyrightApp::Commit() {
  // Only a block committed without its end block, or whose batch reads the state when it is
  // written, still has its batch to write here.
  if (indexFlushDue_) FlushIndex();
  indexFlushDue_ = true;
  abci::ResponseCommit res = BaseApp::Commit();
  // The check state is now a cache over the version just saved, under the block's header.
  auto accounts = std::dynamic_pointer_cast<framework::store::iavl::Store>(CommitMultiStore()->GetCommitKVStore(*keys_.at("acc")));
  auto saved = accounts && accounts->Tree() ? accounts->Tree()->GetImmutable(accounts->Tree()->Version())
                                            : platform::Result<framework::iavl::ImmutableTree>(platform::Err("no tree"));
  // The account reads of the checks that follow find the nodes the pre-verifier read for them.
  if (saved) saved->NodeDatabase()->ReadFrom(preVerifier_->Reads());
  if (accounts && accounts->Tree()) accounts->Tree()->TakeReadsAhead(true);
  if (saved && blockHeader_) {
    preVerifier_->Committed(std::move(blockHeader_->chainID), blockHeader_->height, saved->Root().get());
  } else {
    preVerifier_->Forget();
  }
  blockHeader_.reset();
  return res;
}

void copyrightApp::FlushIndex() {
  if (!bl_) {
    batch_.Clear();
    return;
  }
  if (!batch_.empty()) pending_.emplace_back(batchHeight_, std::move(batch_));
  batch_ = IndexBatch{};
  while (!pending_.empty()) {
    const int64_t height = pending_.front().first;
    const IndexBatch& writes = pending_.front().second;
    platform::Result<void> r;
    try {
      r = bl_->Transaction([&]() -> platform::Result<void> {
        auto done = bl_->Query("SELECT 1 FROM index_height WHERE height = ?", height);
        if (!done) return platform::Err(done.error());
        // Executed again after a crash: its rows are already in.
        if (!done->empty()) return {};
        for (const auto& write : writes.writes()) {
          if (auto w = write(*bl_); !w) return w;
        }
        auto mark = bl_->Exec("INSERT INTO index_height (height, createTimeStamp) VALUES (?, ?)", height, NowSeconds());
        if (!mark) return platform::Err(mark.error());
        return {};
      });
    } catch (const std::exception& e) {
      r = platform::Err(platform::Error(e.what()));
    }
    if (!r) {
      // Kept in order with the later heights and tried again at the next commit.
      Logger()->Error("index writes of a block failed; retried with the next block",
                      {"height", height, "err", r.error().Text()});
      return;
    }
    pending_.pop_front();
  }
}

platform::Result<std::shared_ptr<copyrightApp>> NewcopyrightApp(ft::Logger logger, std::shared_ptr<platform::kv::DB> db,
                                                                  platform::sql::Database* bl,
                                                                  util::AuthorizeMapObj certs,
                                                                  const std::vector<framework::baseapp::Option>& options) {
  InitApp();
  auto app = std::make_shared<copyrightApp>(std::move(logger), std::move(db), bl, std::move(certs), options);
  if (auto r = app->LoadLatestVersion(app->GetKey("main")); !r) return platform::Err(r.error());
  return app;
}

}  // namespace chain::node
