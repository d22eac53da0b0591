// zuln: the back-end process. Start-up runs the subsystems in their fixed order: the BitTorrent
// session, the chain node, the local database and its defaults, the repository folder and its
// limit, the IPFS node with the address book, the automatic pinning, the selected account's
// wallet address and tasks, the task engine with its workers, the coin table, and after five
// seconds the local API. The process then serves until an interrupt (exit code 130) or a
// termination signal (143), which stops the task engine and its workers, then the local API,
// then the chain node, joining their threads.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chain/node/chain_node.h"
#include "client/api/api_server.h"
#include "client/chain/bridge.h"
#include "client/chain/node.h"
#include "client/core/globals.h"
#include "client/core/seed.h"
#include "client/ipfs/api/api_client.h"
#include "client/p2p/client.h"
#include "client/task/engine.h"
#include "client/workers/background.h"
#include "client/workers/workers.h"
#include "ipfs/bitswap/decision/account_contribute.h"
#include "p2p/nat/gateway.h"
#include "client/db/user/user_db.h"
#include "client/util/aes/crypt.h"
#include "client/main/ipfs_start.h"
#include "client/main/local_start.h"
#include "client/main/startup.h"
#include "client/main/summary.h"
#include "client/util/player/player.h"
#include "client/util/plog/plog.h"
#include "engine/cmd/commands/commands.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/server/trap_signal.h"
#include "framework/types/errors/errors.h"
#include "platform/os/heap.h"

namespace {

constexpr const char* kChainLogLevel =
    "main:debug,txindex:debug,spider:debug,rest-server:debug,p2p:error,blockchain:error,state:error,*:error";

// The chain node, once built; the signal clean-up stops it.
std::mutex nodeMu;
chain::node::Node* runningNode = nullptr;  // guarded by nodeMu

// The local API, once started; it stops before the chain node it reads from.
std::mutex apiMu;
client::api::LocalApi* runningApi = nullptr;  // guarded by apiMu

void StopApi() {
  std::lock_guard l(apiMu);
  if (runningApi) runningApi->Stop();
}

// The task engine and the background threads, once started; they stop (joined) before the
// local API whose handlers reach them. They are started under the same lock, so a stop that a
// signal brings during the start-up either comes first, after which nothing starts, or finds
// them started: never a thread being started while it is stopped.
std::mutex workMu;
client::task::TaskEngine* runningEngine = nullptr;      // guarded by workMu
client::workers::AutoPinner* runningPinner = nullptr;   // guarded by workMu
client::workers::AddressBook* runningBook = nullptr;    // guarded by workMu
client::main::CoinLoader* runningCoins = nullptr;       // guarded by workMu
bool workStopped = false;                               // guarded by workMu

void StopWork() {
  std::lock_guard l(workMu);
  workStopped = true;
  if (runningEngine) runningEngine->Stop();
  if (runningPinner) runningPinner->Stop();
  if (runningBook) runningBook->Stop();
  if (runningCoins) runningCoins->Stop();
}

// What the workers reach; it outlives the engine, which joins the workers in Stop.
client::workers::WorkerDeps workerDeps;

// The IPFS node's start; its daemon stops on the same signal that stops the chain.
client::main::IpfsNodeStart ipfsStart;

// Set once an interrupt or termination signal has begun the shutdown.
std::atomic<bool> signalled{false};
std::mutex stopMu;
bool stopped = false;  // guarded by stopMu

// Stops everything once; a second caller (the signal thread and the start-up thread can both
// get here) waits until the first has finished.
void StopChain() {
  std::lock_guard stop(stopMu);
  if (stopped) return;
  stopped = true;
  StopWork();
  StopApi();
  // The client gives the node back first: calls in flight end before the node stops.
  client::chain::SetChainNode(nullptr);
  {
    std::lock_guard l(nodeMu);
    if (runningNode) runningNode->Stop();
  }
  // The interrupt or termination signal reached the IPFS daemon's own handler too, which shuts
  // it down; give it time to close its repository before the process ends.
  // (Without a signal nothing asked the daemon to stop, and the process ends without it.)
  ipfsStart.Abort();
  if (signalled.load() && !ipfsStart.WaitStopped(std::chrono::seconds(30))) {
    // Said, so that a repository left open (and its lock file) has an explanation.
    std::fprintf(stderr, "zuln: the IPFS daemon did not stop within 30 s; the process ends without it\n");
  }
}

// Registries filled once, in a fixed order, before anything reads them.
void InitRegistries() {
  engine::crypto::cryptoamino::InitCodecs();
  // The engine's command package: its codec, default configuration and flags (no command runs).
  engine::cmd::commands::Init();
  framework::codec::InitCdc();
  framework::types::errors::RegisterFrameworkErrors();
}

// A failure of the start-up steps: its text goes to log/panic.log and the log, and the process
// ends. It ends with code 1: a start-up that failed is not a success.
[[noreturn]] void StartupFailed(const std::string& workDir, const client::util::plog::Logger& log,
                                const std::string& text) {
  // A signal that came during start-up stops the parts being started, whose failures then
  // show here: the signal's own ending (130 or 143) is the process's, not this one.
  if (signalled.load()) {
    for (;;) ::pause();
  }
  (void)client::util::plog::WritePanicLog(workDir, text);
  log.Error(text);
  StopChain();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main() {
  // Before any thread allocates: large buffers get pages of their own (see the header).
  (void)platform::os::KeepLargeBuffersOutOfArenas();
  // Signals first, so that no thread started later takes them: the trap's thread stops the chain
  // node (joining its threads) and ends the process with 130 or 143.
  auto trap = framework::server::TrapSignal([] {
    signalled.store(true);
    StopChain();
  });

  std::error_code ec;
  const std::string workDir = std::filesystem::current_path(ec).string();
  if (ec) {
    std::fprintf(stderr, "zuln: cannot read the working folder: %s\n", ec.message().c_str());
    return 1;
  }
  client::util::plog::Logger bootLog;
  std::unique_ptr<chain::node::Node> node;
  std::unique_ptr<client::api::LocalApi> api;
  std::unique_ptr<client::p2p::Client> bt;
  std::unique_ptr<client::task::TaskEngine> engine;
  std::unique_ptr<client::workers::AutoPinner> pinner;
  std::unique_ptr<client::workers::AddressBook> book;
  std::unique_ptr<client::main::CoinLoader> coins;
  std::unique_ptr<client::core::SeedConnector> seed;
  client::api::ApiOptions apiOptions;
  client::main::RunningSummary summary;
  try {
    InitRegistries();
    // The monitor's start time is the process start until the mining switch changes it.
    client::core::InitStartTime();
    auto settings = client::main::LoadStartSettings(workDir + "/zuln.toml");
    if (!settings) StartupFailed(workDir, bootLog, settings.error().Text());
    client::util::player::SetPlayerPath(settings->player_path);
    client::util::player::SetPlayerId(settings->player_id);

    if (auto r = client::main::CheckPorts(settings->CheckedPorts()); !r) {
      StartupFailed(workDir, bootLog, r.error().Text());
    }

    auto log = client::util::plog::Logger::Open(workDir, {});
    if (!log) StartupFailed(workDir, bootLog, log.error().Text());

    // Without a default route no gateway can map a port: said once, as information.
    if (!p2p::nat::HasDefaultRoute()) {
      log->Info("no default route: the IPFS swarm's and the BitTorrent session's ports are not mapped on a UPnP or "
                "NAT-PMP gateway, so peers outside this network cannot dial in");
    }

    // The BitTorrent session: a port it cannot listen on ends the start.
    {
      client::p2p::ClientSettings bts;
      bts.port = settings->bt_port;
      bts.port_mapping = settings->bt_port_mapping;
      bts.dht_routers = settings->bt_dht_routers;
      auto made = client::p2p::Client::Create(bts);
      if (!made) StartupFailed(workDir, *log, made.error().Text());
      bt = std::move(*made);
    }

    const std::string dataPath = ".data";
    // A first start writes the genesis account's file; the summary says where.
    const std::string accountFile = workDir + "/" + dataPath + "/config/genesis_account.txt";
    const bool hadAccountFile = std::filesystem::exists(accountFile, ec);
    auto seeds = client::main::LoadSeeds(dataPath + "/config/" + chain::node::kSeedsFile);
    if (!seeds) StartupFailed(workDir, *log, seeds.error().Text());
    auto chainLogger = chain::node::CreateLogger(dataPath, kChainLogLevel, false);
    if (!chainLogger) StartupFailed(workDir, *log, chainLogger.error().Text());
    auto made = chain::node::NewNode("vuravi1", "copyright", dataPath, *seeds, std::to_string(settings->p2p_port),
                                     std::to_string(settings->rpc_port),
                                     "tcp://127.0.0.1:" + std::to_string(settings->rest_port),
                                     settings->prometheus_addr, *chainLogger);
    if (!made) StartupFailed(workDir, *log, made.error().Text());
    node = std::move(*made);
    auto& cs = *node->config->Consensus;
    cs.TimeoutPropose = settings->timeout_propose;
    cs.TimeoutPrevote = settings->timeout_prevote;
    cs.TimeoutPrecommit = settings->timeout_precommit;
    cs.TimeoutCommit = settings->timeout_commit;
    cs.CreateEmptyBlocks = settings->create_empty_blocks;
    node->SetLocalComplainPeriod(settings->complain_period.count());
    node->InitLog(false, 2);
    node->config->P2P->SeedMode = false;
    node->config->P2P->PersistentPeers = settings->persistent_peers;
    node->config->P2P->AddrBookStrict = settings->addr_book_strict;
    {
      std::lock_guard l(nodeMu);
      runningNode = node.get();
    }
    if (auto r = node->DoStart(false, false); !r) StartupFailed(workDir, *log, r.error().Text());
    client::chain::SetChainNode(node.get());
    log->Info("chain node started", {{"rpc", std::to_string(settings->rpc_port)},
                                     {"rest", std::to_string(settings->rest_port)}});

    auto apiLog = std::make_shared<const client::util::plog::Logger>(*log);
    client::api::Services services;
    services.log = apiLog;
    // The client's tables live in the chain side's `.cl` writer; without it the routes that need
    // them answer their database error.
    if (auto cl = chain::node::IndexFiles().cl()) {
      auto crypt = client::util::aes::Crypt::Open(dataPath);
      if (!crypt) StartupFailed(workDir, *log, crypt.error().Text());
      workerDeps.crypt = std::make_shared<const client::util::aes::Crypt>(std::move(*crypt));
      auto db = client::db::user::UserDb::Open(cl, workerDeps.crypt, apiLog,
                                               [files = chain::node::IndexFiles()] { return files.ReadCl(); });
      if (!db) StartupFailed(workDir, *log, db.error().Text());
      services.db = std::move(*db);
      services.crypt = workerDeps.crypt;
      // The default settings, written only where the user has none.
      if (auto r = client::main::WriteDefaultSettings(*services.db, workDir, settings->network_seed); !r) {
        StartupFailed(workDir, *log, r.error().Text());
      }
      // The mining switch as the user left it: off, the automatic pinning stays off and the
      // monitor's start time is 0; on, mining runs from the process start.
      if (auto mint = services.db->GetConfigKey("mint"); mint && *mint == "true") {
        client::core::StartMint.store(true);
      } else {
        client::core::SwitchMint(false);
      }
      // The local network this start made: its genesis account (the one holding its coins) is
      // one of the user's wallet accounts from the first moment.
      if (const auto& genesis = node->MadeGenesisAccount()) {
        if (auto r = client::main::RecordGenesisAccount(*services.db, genesis->name, genesis->address); !r) {
          StartupFailed(workDir, *log, r.error().Text());
        }
      }
    }
    // The repository folder and the byte limit of the automatic pinning.
    std::string repoPath = settings->repo_path;
    if (services.db) {
      // The start-up settings name the folder until the user picks another one.
      if (auto have = services.db->GetConfigKey("repo_path"); have && *have == ".zuln") {
        (void)services.db->SetConfigKey("repo_path", settings->repo_path);
      }
      auto fixed = client::main::FixRepository(*services.db);
      if (!fixed) StartupFailed(workDir, *log, fixed.error().Text());
      repoPath = *fixed;
    }
    client::chain::BridgeOptions bridgeOptions;
    bridgeOptions.base = "127.0.0.1:" + std::to_string(settings->rest_port);
    bridgeOptions.logger = apiLog;
    services.bridge = std::make_shared<const client::chain::Bridge>(bridgeOptions);
    // The bridge calls this node's own REST server (its listener's very address), so the account
    // routes may keep that server's answers until the node commits a block.
    services.bridge_node_height = client::chain::OwnRestServerHeight(*services.bridge);
    if (!services.bridge_node_height) log->Info("chain answers are not kept: the REST server is not this node's");
    services.local_height = []() -> std::optional<int64_t> {
      std::lock_guard l(nodeMu);
      if (runningNode == nullptr || !runningNode->GetNode()) return std::nullopt;
      return runningNode->GetBlockHeight();
    };
    client::main::IpfsStartSettings ipfs;
    ipfs.repo_path = repoPath;
    const std::string bookPath = client::main::IpfsRepoPath(repoPath) + "/address.json";
    for (const auto& e : client::workers::ReadBook(bookPath)) {
      if (!e.link.empty()) ipfs.saved_peers.push_back(e.link);
    }
    ipfs.seed = settings->ipfs_seed;
    ipfs.api_port = settings->ipfs_api_port;
    ipfs.gateway_port = settings->gateway_port;
    ipfs.swarm_port = settings->ipfs_swarm_port;
    if (auto r = ipfsStart.Start(ipfs, *log); !r) StartupFailed(workDir, *log, r.error().Text());
    log->Info("ipfs node started", {{"api", std::to_string(settings->ipfs_api_port)},
                                    {"gateway", std::to_string(settings->gateway_port)}});
    if (auto ipfsApi = ipfsStart.Api()) {
      services.ipfs = ipfsApi;
      services.repo_status = [ipfsApi](const platform::concurrency::Context& ctx) { return ipfsApi->RepoStatus(ctx); };
      services.bandwidth = [ipfsApi](const platform::concurrency::Context& ctx) { return ipfsApi->Bandwidth(ctx); };
      workerDeps.ipfs = ipfsApi;
      seed = std::make_unique<client::core::SeedConnector>(client::core::NodeSeedHooks(ipfsApi), settings->network_seed);
      services.seed = seed.get();
      book = std::make_unique<client::workers::AddressBook>(
          client::workers::BookOptions{.ipfs = ipfsApi, .logger = apiLog, .path = bookPath});
    }

    // The automatic pinning, the task engine with its workers, the selected account's tasks.
    workerDeps.bridge = services.bridge;
    workerDeps.bt = bt.get();
    workerDeps.logger = apiLog;
    workerDeps.supplier = [](const std::string& cid) {
      return ipfs::bitswap::decision::AccountContribute().Load(cid);
    };
    services.bt = bt.get();
    services.p2p_lan_peer = settings->bt_lan_peer;
    services.p2p_seed_peer = settings->bt_seed_peer;
    pinner = std::make_unique<client::workers::AutoPinner>(
        client::workers::PinOptions{.ipfs = workerDeps.ipfs, .bridge = services.bridge, .logger = apiLog});
    if (services.db) {
      client::task::EngineOptions eo;
      eo.query_tx = client::task::QueryTxFromBridge(services.bridge);
      if (auto ipfsApi = workerDeps.ipfs) {
        eo.pin_rm = [ipfsApi](const std::string& cid, std::chrono::seconds limit) { return ipfsApi->PinRm(cid, limit); };
      }
      eo.logger = apiLog;
      engine = std::make_unique<client::task::TaskEngine>(*services.db, std::move(eo));
      client::workers::RegisterWorkers(*engine, workerDeps);
      services.engine = engine.get();
      services.progress = &engine->Progress();
    }
    bool workStarted = false;
    {
      std::lock_guard l(workMu);
      if (!workStopped) {
        runningEngine = engine.get();
        runningPinner = pinner.get();
        runningBook = book.get();
        if (book) book->Start();
        pinner->Start();
        // The dispatcher runs before the reload, so a reload of more tasks than its queue holds
        // does not wait for a reader that has not started.
        if (engine) engine->StartDispatcher();
        workStarted = true;
      }
    }
    if (engine && workStarted) {
      client::main::SwitchToSelectedAccount(*services.db, *engine, *log);
      coins = std::make_unique<client::main::CoinLoader>(*services.db, services.bridge, apiLog, std::chrono::seconds(2),
                                                         services.local_height);
      // Its first attempt runs here, outside the lock, so that a stop does not wait for it; a
      // retrying loader that a stop has missed meanwhile is stopped here.
      if (!coins->Start()) {
        std::lock_guard l(workMu);
        if (workStopped) {
          coins->Stop();
        } else {
          runningCoins = coins.get();
        }
      }
    }
    // What the summary shows once the local API listens.
    summary.chain_id = node->GetNode() ? node->GetNode()->GenesisDoc().ChainID : std::string("copyright");
    summary.listeners = {
        {"chain REST", "127.0.0.1:" + std::to_string(settings->rest_port)},
        {"chain RPC", "127.0.0.1:" + std::to_string(settings->rpc_port)},
        {"chain peers", "0.0.0.0:" + std::to_string(settings->p2p_port)},
        {"chain metrics", settings->prometheus_addr},
        {"IPFS API", "127.0.0.1:" + std::to_string(settings->ipfs_api_port)},
        {"IPFS gateway", "127.0.0.1:" + std::to_string(settings->gateway_port)},
        {"IPFS swarm", "0.0.0.0:" + std::to_string(settings->ipfs_swarm_port) + " (UDP, QUIC)"},
        {"BitTorrent", "0.0.0.0:" + std::to_string(bt->ListenPort()) + " (TCP and UDP)"},
    };
    summary.work_dir = workDir;
    summary.data_dir = workDir + "/" + dataPath;
    summary.ipfs_repo = std::filesystem::absolute(client::main::IpfsRepoPath(repoPath)).string();
    summary.logs = {workDir + "/log/block.log", workDir + "/" + dataPath + "/logs/logs.log",
                    summary.ipfs_repo + "/logs.log"};
    if (!hadAccountFile && std::filesystem::exists(accountFile, ec)) summary.genesis_account_file = accountFile;
    std::printf("chain node started; IPFS node started; task engine started; the local API starts in five seconds\n");
    std::fflush(stdout);

    // The local API comes last, a few seconds after the rest of start-up.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    apiOptions.port = settings->api_port;
    apiOptions.debug_port = settings->debug_port;
    // The IPFS gateway and API serve anyone's content as pages of a loopback origin: such a
    // page must not drive the local API or read its push channel.
    apiOptions.frontend_origins = settings->frontend_origins.WithForeignPagePorts(
        {settings->gateway_port, settings->ipfs_api_port});
    api = std::make_unique<client::api::LocalApi>(std::move(services));
    {
      std::lock_guard l(apiMu);
      runningApi = api.get();
    }
  } catch (const std::exception& e) {
    StartupFailed(workDir, bootLog, e.what());
  }

  if (auto r = api->Start(apiOptions); !r) {
    // The API's listener could not open: the process ends, as when the API server stops.
    StopChain();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  std::printf("local API listening on 127.0.0.1:%u, diagnostics on 127.0.0.1:%u\n", api->Port(), api->DebugPort());
  {
    summary.height = node->GetBlockHeight();
    summary.listeners.insert(summary.listeners.begin(),
                             {{"local API", "127.0.0.1:" + std::to_string(api->Port())},
                              {"diagnostics", "127.0.0.1:" + std::to_string(api->DebugPort())}});
    const std::string text = client::main::FormatRunningSummary(summary);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  api->Wait();
  // Stopped by the signal clean-up, which ends the process once the chain node has stopped.
  for (;;) ::pause();
}
