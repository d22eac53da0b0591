#include "engine/node/node.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "engine/blockchain/v0/reactor.h"
#include "engine/blockchain/v1/reactor.h"
#include "engine/consensus/handshake.h"
#include "engine/consensus/reactor.h"
#include "engine/consensus/state.h"
#include "engine/evidence/pool.h"
#include "engine/evidence/reactor.h"
#include "engine/evidence/store.h"
#include "engine/p2p/codec.h"
#include "engine/mempool/clist_mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/p2p/netaddress.h"
#include "engine/p2p/pex/addrbook.h"
#include "engine/p2p/pex/pex_reactor.h"
#include "engine/p2p/switch.h"
#include "engine/p2p/transport.h"
#include "engine/privval/signer_client.h"
#include "engine/privval/signer_endpoint.h"
#include "engine/proxy/multi_app_conn.h"
#include "engine/state/store.h"
#include "engine/state/txindex/indexer_service.h"
#include "engine/state/txindex/kv/kv.h"
#include "engine/state/txindex/null/null.h"
#include "engine/store/store.h"
#include "engine/types/codec.h"
#include "engine/types/event_bus.h"
#include "engine/version/version.h"
#include "platform/encoding/hex.h"
#include "platform/http/server.h"
#include "platform/kv/level_db.h"
#include "platform/metrics/registry.h"

namespace engine::node {

using platform::Err;
using platform::Result;

namespace {

const std::string kGenesisDocKey = "genesisDoc";

// Adapters from the node's parts to the views the RPC routes read.
class ConsensusView final : public rpc::core::Consensus {
 public:
  explicit ConsensusView(std::shared_ptr<consensus::State> cs) : cs_(std::move(cs)) {}
  int64_t GetLastHeight() const override { return cs_->GetLastHeight(); }
  Result<std::string> GetRoundStateJSON() const override { return cs_->GetRoundStateJSON(); }
  Result<std::string> GetRoundStateSimpleJSON() const override { return cs_->GetRoundStateSimpleJSON(); }
  state::State GetState() const override { return cs_->GetState(); }
  std::pair<int64_t, std::vector<engine::types::ValidatorPtr>> GetValidators() const override {
    return cs_->GetValidators();
  }

 private:
  std::shared_ptr<consensus::State> cs_;
};

class SwitchView final : public rpc::core::PeerSwitch {
 public:
  explicit SwitchView(std::shared_ptr<p2p::Switch> sw) : sw_(std::move(sw)) {}
  Result<void> AddPersistentPeers(const std::vector<std::string>& addrs) override {
    return sw_->AddPersistentPeers(addrs);
  }
  Result<void> DialPeersAsync(const std::vector<std::string>& addrs) override { return sw_->DialPeersAsync(addrs); }
  const p2p::IPeerSet& Peers() const override { return sw_->Peers(); }

 private:
  std::shared_ptr<p2p::Switch> sw_;
};

class ReactorView final : public rpc::core::ConsensusReactor {
 public:
  explicit ReactorView(std::shared_ptr<consensus::Reactor> r) : r_(std::move(r)) {}
  bool FastSync() const override { return r_->FastSync(); }

 private:
  std::shared_ptr<consensus::Reactor> r_;
};

// A view over a transport that is only read.
class NodeTransportView final : public rpc::core::Transport {
 public:
  explicit NodeTransportView(const Node* n) : n_(n) {}
  bool IsListening() const override { return n_->IsListening(); }
  std::vector<std::string> Listeners() const override { return n_->Listeners(); }
  p2p::DefaultNodeInfo NodeInfo() const override { return n_->NodeInfo(); }

 private:
  const Node* n_;
};

}  // namespace

std::vector<std::string> splitAndTrimEmpty(std::string_view s, std::string_view sep, std::string_view cutset) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t pos = sep.empty() ? std::string_view::npos : s.find(sep, start);
    std::string_view piece = s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    size_t b = piece.find_first_not_of(cutset);
    if (b != std::string_view::npos) {
      size_t e = piece.find_last_not_of(cutset);
      out.emplace_back(piece.substr(b, e - b + 1));
    }
    if (pos == std::string_view::npos) break;
    start = pos + sep.size();
  }
  return out;
}

Result<std::shared_ptr<platform::kv::DB>> DefaultDBProvider(const DBContext& ctx) {
  auto db = platform::kv::NewGoLevelDB(ctx.ID, ctx.Config->DBDir());
  if (!db) throw platform::Panic(db.error().Text());
  return std::shared_ptr<platform::kv::DB>(*db);
}

GenesisDocProvider DefaultGenesisDocProviderFunc(const config::Config& config) {
  return [file = config.GenesisFile()]() { return engine::types::GenesisDocFromFile(file); };
}

MetricsProvider DefaultMetricsProvider(std::shared_ptr<const config::InstrumentationConfig> config) {
  return [config](const std::string& chainID) {
    if (config && config->Prometheus) {
      std::vector<std::string> labels{"chain_id", chainID};
      MetricSets sets{consensus::PrometheusMetrics(config->Namespace, labels),
                      p2p::PrometheusMetrics(config->Namespace, labels),
                      mempool::PrometheusMetrics(config->Namespace, labels),
                      state::PrometheusMetrics(config->Namespace, labels)};
      // Into the process-wide registry that the metrics server exposes. A second node of the same
      // process (tests) finds the names taken; its sets still count, unexposed.
      auto& reg = platform::metrics::DefaultRegistry();
      for (const auto& cs : {sets.Consensus.Collectors(), sets.P2P.Collectors(), sets.Mempool.Collectors(),
                             sets.State.Collectors()}) {
        for (const auto& c : cs) (void)reg.Register(c);
      }
      return sets;
    }
    return MetricSets{consensus::NopMetrics(), p2p::NopMetrics(), mempool::NopMetrics(), state::NopMetrics()};
  };
}

Result<engine::types::GenesisDoc> loadGenesisDoc(platform::kv::DB& db) {
  auto raw = db.Get(platform::ToBytes(kGenesisDocKey));
  if (!raw) throw platform::Panic(raw.error().Text());
  if (!*raw || (*raw)->empty()) return Err("genesis doc not found");
  const platform::Bytes& bytes = **raw;
  std::string text(bytes.begin(), bytes.end());
  engine::types::GenesisDoc doc;
  if (auto d = engine::types::Cdc().UnmarshalJSON(text, doc); !d) {
    throw platform::Panic(fmt::format("Failed to load genesis doc due to unmarshaling error: {} (bytes: {})",
                                      d.error().Text(), platform::encoding::HexEncodeUpper(bytes)));
  }
  return doc;
}

void saveGenesisDoc(platform::kv::DB& db, const engine::types::GenesisDoc& doc) {
  auto json = engine::types::Cdc().MarshalJSON(doc);
  if (!json) {
    throw platform::Panic(fmt::format("Failed to save genesis doc due to marshaling error: {}", json.error().Text()));
  }
  if (auto w = db.SetSync(platform::ToBytes(kGenesisDocKey), platform::ToBytes(*json)); !w) {
    throw platform::Panic(w.error().Text());
  }
}

Result<std::pair<state::State, engine::types::GenesisDoc>> LoadStateFromDBOrGenesisDocProvider(
    platform::kv::DB& stateDB, const GenesisDocProvider& provider) {
  auto doc = loadGenesisDoc(stateDB);
  if (!doc) {
    doc = provider();
    if (!doc) return std::unexpected(doc.error());
    saveGenesisDoc(stateDB, *doc);
  }
  auto st = state::LoadStateFromDBOrGenesisDoc(stateDB, *doc);
  if (!st) return std::unexpected(st.error());
  return std::pair{std::move(*st), std::move(*doc)};
}

bool onlyValidatorIsUs(const state::State& st, const crypto::PubKeyPtr& pubKey) {
  if (!st.Validators || st.Validators->Size() != 1 || !pubKey) return false;
  return st.Validators->Validators[0]->Address == pubKey->Address();
}

Node::Node(libs::log::LoggerPtr logger) : BaseService(std::move(logger), "Node") {}

Node::~Node() {
  (void)Stop();
  stopRPC();
  // A node that was built but never started (or whose building failed part way) still owns the
  // services NewNode started; their threads end here.
  if (indexerService_) (void)indexerService_->Stop();
  if (eventBus_) (void)eventBus_->Stop();
  if (proxyApp_) (void)proxyApp_->Stop();
  if (signerEndpoint_) (void)signerEndpoint_->Stop();
}

std::vector<std::string> Node::Listeners() const {
  return {fmt::format("Listener(@{})", config_->P2P->ExternalAddress)};
}

Result<std::shared_ptr<Node>> NewNode(std::shared_ptr<config::Config> config,
                                      std::shared_ptr<engine::types::PrivValidator> privValidator,
                                      p2p::NodeKey nodeKey, std::shared_ptr<proxy::ClientCreator> clientCreator,
                                      const GenesisDocProvider& genesisDocProvider, const DBProvider& dbProvider,
                                      const MetricsProvider& metricsProvider, libs::log::LoggerPtr logger,
                                      std::vector<Option> options) {
  if (!logger) logger = libs::log::NewNopLogger();
  // The codecs and event queries the parts below read; each is made once per process.
  engine::types::InitCodec();
  engine::types::InitEventQueries();
  state::InitCodec();
  evidence::InitCodec();
  p2p::InitCodec();
  auto n = std::shared_ptr<Node>(new Node(logger));
  n->config_ = config;
  n->nodeKey_ = nodeKey;

  // 1. Stores.
  auto blockDB = dbProvider(DBContext{"blockstore", config.get()});
  if (!blockDB) return std::unexpected(blockDB.error());
  n->blockStore_ = store::NewBlockStore(*blockDB);
  auto stateDB = dbProvider(DBContext{"state", config.get()});
  if (!stateDB) return std::unexpected(stateDB.error());
  n->stateDB_ = *stateDB;

  // 2. Chain state and genesis document.
  auto loaded = LoadStateFromDBOrGenesisDocProvider(*n->stateDB_, genesisDocProvider);
  if (!loaded) return std::unexpected(loaded.error());
  state::State st = std::move(loaded->first);
  n->genesisDoc_ = std::make_shared<engine::types::GenesisDoc>(std::move(loaded->second));

  // 3. Application connections, event bus, indexer service.
  n->proxyApp_ = proxy::NewAppConns(clientCreator);
  n->proxyApp_->SetLogger(logger->With({"module", "proxy"}));
  if (auto s = n->proxyApp_->Start(); !s) {
    return Err(fmt::format("error starting proxy app connections: {}", s.error().Text()));
  }
  n->eventBus_ = std::make_shared<engine::types::EventBus>();
  n->eventBus_->SetLogger(logger->With({"module", "events"}));
  if (auto s = n->eventBus_->Start(); !s) return std::unexpected(s.error());

  const auto& txc = *config->TxIndex;
  if (txc.Indexer == "kv") {
    auto db = dbProvider(DBContext{"tx_index", config.get()});
    if (!db) return std::unexpected(db.error());
    std::vector<state::txindex::kv::Option> opts;
    if (!txc.IndexKeys.empty()) {
      opts.push_back(state::txindex::kv::IndexEvents(splitAndTrimEmpty(txc.IndexKeys, ",", " ")));
    } else if (txc.IndexAllKeys) {
      opts.push_back(state::txindex::kv::IndexAllEvents());
    }
    n->txIndexer_ = state::txindex::kv::NewTxIndex(*db, std::move(opts));
  } else {
    n->txIndexer_ = std::make_shared<state::txindex::null::TxIndex>();
  }
  n->indexerService_ = state::txindex::NewIndexerService(n->txIndexer_, n->eventBus_);
  n->indexerService_->SetLogger(logger->With({"module", "txindex"}));
  if (auto s = n->indexerService_->Start(); !s) return std::unexpected(s.error());

  // 4. Handshake with the application.
  auto consensusLogger = logger->With({"module", "consensus"});
  {
    consensus::Handshaker h(n->stateDB_, st, n->blockStore_, *n->genesisDoc_);
    h.SetLogger(consensusLogger);
    h.SetEventBus(n->eventBus_);
    if (auto r = h.Handshake(*n->proxyApp_); !r) {
      return Err(fmt::format("error during handshake: {}", r.error().Text()));
    }
  }
  // 5. The handshake may have changed the state.
  st = state::LoadState(*n->stateDB_);

  // 6. A remote signer replaces the given validator when an address is set for it. Over TCP it
  // answers only a signer holding the given validator's key.
  if (!config->PrivValidatorListenAddr.empty()) {
    auto endpoint = privval::NewSignerListener(config->PrivValidatorListenAddr, logger,
                                               privValidator ? privValidator->GetPubKey() : nullptr);
    if (!endpoint) {
      return Err("error with private validator socket client: failed to start private validator: " +
                 endpoint.error().Text());
    }
    auto client = privval::NewSignerClient(*endpoint);
    if (!client) {
      return Err("error with private validator socket client: failed to start private validator: " +
                 client.error().Text());
    }
    n->signerEndpoint_ = *endpoint;
    privValidator = std::shared_ptr<privval::SignerClient>(std::move(*client));
  }

  // 7. The validator's key.
  n->privValidator_ = privValidator;
  auto pubKey = privValidator ? privValidator->GetPubKey() : nullptr;
  if (!pubKey) return Err("could not retrieve public key from private validator");

  // 8. Start-up information.
  logger->Info("Version info", {"software", version::TMCoreSemVer, "block", int64_t(version::BlockProtocol), "p2p",
                                int64_t(version::P2PProtocol)});
  if (st.Version.Consensus.Block != version::BlockProtocol) {
    logger->Info("Software and state have different block protocols",
                 {"software", int64_t(version::BlockProtocol), "state", int64_t(st.Version.Consensus.Block)});
  }
  auto addr = pubKey->Address();
  if (st.Validators && st.Validators->HasAddress(addr)) {
    consensusLogger->Info("This node is a validator",
                          {"addr", platform::encoding::HexEncodeUpper(addr), "pubKey", pubKey->String()});
  } else {
    consensusLogger->Info("This node is not a validator",
                          {"addr", platform::encoding::HexEncodeUpper(addr), "pubKey", pubKey->String()});
  }

  // 9. Fast sync runs unless this node is the only validator.
  bool fastSync = config->FastSyncMode && !onlyValidatorIsUs(st, pubKey);

  // 10. Metrics.
  MetricSets metrics = metricsProvider(n->genesisDoc_->ChainID);

  // 11. Mempool and its reactor.
  auto mempoolConfig = std::shared_ptr<const config::MempoolConfig>(config, config->Mempool.get());
  n->mempool_ = std::make_shared<mempool::CListMempool>(
      mempoolConfig, n->proxyApp_->Mempool(), st.LastBlockHeight,
      std::vector<mempool::CListMempoolOption>{mempool::WithMetrics(metrics.Mempool),
                                               mempool::WithPreCheck(state::TxPreCheck(st)),
                                               mempool::WithPostCheck(mempool::PostCheckMaxGas(st.ConsensusParams.Block.MaxGas))});
  auto mempoolLogger = logger->With({"module", "mempool"});
  n->mempoolReactor_ = mempool::NewReactor(mempoolConfig, n->mempool_);
  n->mempoolReactor_->SetLogger(mempoolLogger);
  if (config->Consensus->WaitForTxs()) n->mempool_->EnableTxsAvailable();

  // 12. Evidence pool and reactor.
  auto evidenceDB = dbProvider(DBContext{"evidence", config.get()});
  if (!evidenceDB) return std::unexpected(evidenceDB.error());
  auto evidenceLogger = logger->With({"module", "evidence"});
  n->evidencePool_ = std::make_shared<evidence::Pool>(n->stateDB_, *evidenceDB);
  n->evidenceReactor_ = std::make_shared<evidence::Reactor>(n->evidencePool_);
  n->evidenceReactor_->SetLogger(evidenceLogger);

  // 13. Block executor.
  auto blockExec = std::make_shared<state::BlockExecutor>(
      n->stateDB_, logger->With({"module", "state"}), n->proxyApp_->Consensus(), n->mempool_, n->evidencePool_,
      std::vector<state::BlockExecutorOption>{state::BlockExecutorWithMetrics(metrics.State)});

  // 14. Fast sync reactor.
  const std::string& fsVersion = config->FastSync->Version;
  if (fsVersion == "v0") {
    n->bcReactor_ = std::make_shared<blockchain::v0::BlockchainReactor>(st, blockExec, n->blockStore_, fastSync);
  } else if (fsVersion == "v1") {
    n->bcReactor_ = std::make_shared<blockchain::v1::BlockchainReactor>(st, blockExec, n->blockStore_, fastSync);
  } else {
    return Err(fmt::format("could not create blockchain reactor: unknown fastsync version {}", fsVersion));
  }
  n->bcReactor_->SetLogger(logger->With({"module", "blockchain"}));

  // 15. Consensus.
  n->consensusState_ = std::make_shared<consensus::State>(
      config->Consensus, st, blockExec, n->blockStore_, n->mempool_, n->evidencePool_,
      std::vector<consensus::StateOption>{consensus::StateMetrics(metrics.Consensus)});
  n->consensusState_->SetLogger(consensusLogger);
  n->consensusState_->SetPrivValidator(privValidator);
  n->consensusReactor_ = std::make_shared<consensus::Reactor>(
      n->consensusState_, fastSync, std::vector<consensus::ReactorOption>{consensus::ReactorMetrics(metrics.Consensus)});
  n->consensusReactor_->SetLogger(consensusLogger);
  n->consensusReactor_->SetEventBus(n->eventBus_);

  // 16. Node information.
  if (fsVersion != "v0" && fsVersion != "v1") return Err(fmt::format("unknown fastsync version {}", fsVersion));
  p2p::DefaultNodeInfo ni;
  ni.ProtocolVersion = p2p::NewProtocolVersion(version::P2PProtocol, st.Version.Consensus.Block, st.Version.Consensus.App);
  ni.DefaultNodeID = nodeKey.ID();
  ni.Network = n->genesisDoc_->ChainID;
  ni.Version = version::TMCoreSemVer;
  ni.Channels = libs::bytes::HexBytes(platform::Bytes{0x40, 0x20, 0x21, 0x22, 0x23, 0x30, 0x38});
  if (config->P2P->PexReactor) ni.Channels.push_back(0x00);
  ni.Moniker = config->Moniker;
  ni.Other.TxIndex = dynamic_cast<state::txindex::null::TxIndex*>(n->txIndexer_.get()) ? "off" : "on";
  ni.Other.RPCAddress = config->RPC->ListenAddress;
  ni.ListenAddr = config->P2P->ExternalAddress.empty() ? config->P2P->ListenAddress : config->P2P->ExternalAddress;
  if (auto e = ni.Validate()) return std::unexpected(*e);
  n->nodeInfo_ = ni;

  // 17. Transport.
  auto mconfig = p2p::conn::DefaultMConnConfig();
  mconfig.FlushThrottle = config->P2P->FlushThrottleTimeout;
  mconfig.SendRate = config->P2P->SendRate;
  mconfig.RecvRate = config->P2P->RecvRate;
  mconfig.MaxPacketMsgPayloadSize = static_cast<int>(config->P2P->MaxPacketMsgPayloadSize);
  n->transport_ = std::make_shared<p2p::MultiplexTransport>(ni, nodeKey, mconfig);
  std::vector<p2p::ConnFilterFunc> connFilters;
  std::vector<p2p::PeerFilterFunc> peerFilters;
  if (!config->P2P->AllowDuplicateIP) connFilters.push_back(p2p::ConnDuplicateIPFilter());
  if (config->FilterPeers) {
    // The application decides which addresses and node ids may connect.
    auto query = n->proxyApp_->Query();
    auto ask = [query](std::string path) -> std::optional<platform::Error> {
      abci::types::RequestQuery req;
      req.Path = std::move(path);
      auto res = query->QuerySync(req);
      if (!res) return res.error();
      if (res->Code != 0) {
        return platform::Error(fmt::format("error querying abci app: {{code: {}, log: {}}}", res->Code, res->Log));
      }
      return std::nullopt;
    };
    connFilters.push_back([ask](const p2p::ConnSet&, const p2p::conn::NetConn& c, const std::vector<p2p::IP>&) {
      return ask(fmt::format("/p2p/filter/addr/{}", c.RemoteAddr()));
    });
    peerFilters.push_back([ask](const p2p::IPeerSet&, const p2p::PeerPtr& p) {
      return ask(fmt::format("/p2p/filter/id/{}", p->ID()));
    });
  }
  n->transport_->SetConnFilters(std::move(connFilters));

  // 18. Switch with its reactors.
  auto p2pLogger = logger->With({"module", "p2p"});
  auto p2pConfig = std::shared_ptr<const config::P2PConfig>(config, config->P2P.get());
  n->sw_ = std::make_shared<p2p::Switch>(p2pConfig, n->transport_);
  n->sw_->SetLogger(p2pLogger);
  n->sw_->SetMetrics(metrics.P2P);
  n->sw_->SetPeerFilters(std::move(peerFilters));
  n->sw_->AddReactor("MEMPOOL", n->mempoolReactor_.get());
  n->sw_->AddReactor("BLOCKCHAIN", n->bcReactor_.get());
  n->sw_->AddReactor("CONSENSUS", n->consensusReactor_.get());
  n->sw_->AddReactor("EVIDENCE", n->evidenceReactor_.get());
  n->sw_->SetNodeInfo(ni);
  n->sw_->SetNodeKey(nodeKey);
  p2pLogger->Info("P2P Node ID", {"ID", nodeKey.ID(), "file", config->NodeKeyFile()});

  // 19, 20. Persistent and unconditional peers.
  if (auto r = n->sw_->AddPersistentPeers(splitAndTrimEmpty(config->P2P->PersistentPeers, ",", " ")); !r) {
    return Err("could not add peers from persistent_peers field: " + r.error().Text());
  }
  if (auto r = n->sw_->AddUnconditionalPeerIDs(splitAndTrimEmpty(config->P2P->UnconditionalPeerIDs, ",", " ")); !r) {
    return Err("could not add peer ids from unconditional_peer_ids field: " + r.error().Text());
  }

  // 21. Address book.
  auto bookFile = config->P2P->AddrBookFile();
  auto book = p2p::pex::NewAddrBook(bookFile, config->P2P->AddrBookStrict);
  book->SetLogger(p2pLogger->With({"book", bookFile}));
  if (!config->P2P->ExternalAddress.empty()) {
    auto a = p2p::NewNetAddressString(p2p::IDAddressString(nodeKey.ID(), config->P2P->ExternalAddress));
    if (!a) return Err("could not create addrbook: p2p.external_address is incorrect: " + a.error().Text());
    book->AddOurAddress(*a);
  }
  if (!config->P2P->ListenAddress.empty()) {
    auto a = p2p::NewNetAddressString(p2p::IDAddressString(nodeKey.ID(), config->P2P->ListenAddress));
    if (!a) return Err("could not create addrbook: p2p.laddr is incorrect: " + a.error().Text());
    book->AddOurAddress(*a);
  }
  n->sw_->SetAddrBook(book);
  n->addrBook_ = book;

  // 22. Peer exchange.
  if (config->P2P->PexReactor) {
    p2p::pex::ReactorConfig pc;
    pc.Seeds = splitAndTrimEmpty(config->P2P->Seeds, ",", " ");
    pc.SeedMode = config->P2P->SeedMode;
    pc.SeedDisconnectWaitPeriod = std::chrono::hours(28);
    pc.PersistentPeersMaxDialPeriod =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(config->P2P->PersistentPeersMaxDialPeriod);
    n->pexReactor_ = std::make_shared<p2p::pex::Reactor>(book, pc);
    n->pexReactor_->SetLogger(logger->With({"module", "pex"}));
    n->sw_->AddReactor("PEX", n->pexReactor_.get());
  }

  // 23. The profiling server is not offered.
  // 25. Options.
  for (const auto& opt : options) opt(*n);
  return n;
}

void Node::ConfigureRPC() {
  rpcEnv_->StateDB = stateDB_;
  rpcEnv_->BlockStore = blockStore_;
  rpcEnv_->ConsensusState = std::make_shared<ConsensusView>(consensusState_);
  rpcEnv_->Mempool = mempool_;
  rpcEnv_->EvidencePool = evidencePool_;
  rpcEnv_->P2PPeers = std::make_shared<SwitchView>(sw_);
  rpcEnv_->P2PTransport = std::make_shared<NodeTransportView>(this);
  rpcEnv_->PubKey = privValidator_->GetPubKey();
  rpcEnv_->GenDoc = genesisDoc_;
  rpcEnv_->ProxyAppQuery = proxyApp_->Query();
  rpcEnv_->TxIndexer = txIndexer_;
  rpcEnv_->ConsensusReactorView = std::make_shared<ReactorView>(consensusReactor_);
  rpcEnv_->EventBus = eventBus_;
  rpcEnv_->Logger = Logger()->With({"module", "rpc"});
  rpcEnv_->Config = *config_->RPC;
  rpcEnv_->DataDir = config_->DBDir();
}

Result<void> Node::OnStart() {
  auto now = platform::gotext::Time::Now();
  if (genesisDoc_->GenesisTime.UnixNanos() > now.UnixNanos()) {
    Logger()->Info("Genesis time is in the future. Sleeping until then...", {"genTime", genesisDoc_->GenesisTime.String()});
    std::this_thread::sleep_for(std::chrono::nanoseconds(genesisDoc_->GenesisTime.UnixNanos() - now.UnixNanos()));
  }
  addrBook_->AddPrivateIDs(splitAndTrimEmpty(config_->P2P->PrivatePeerIDs, ",", " "));
  if (!config_->RPC->ListenAddress.empty()) {
    if (auto r = startRPC(); !r) return r;
  }
  const auto& inst = *config_->Instrumentation;
  if (inst.Prometheus && !inst.PrometheusListenAddr.empty()) {
    if (auto r = startPrometheusServer(inst.PrometheusListenAddr); !r) return r;
  }
  auto addr = p2p::NewNetAddressString(p2p::IDAddressString(nodeKey_.ID(), config_->P2P->ListenAddress));
  if (!addr) return std::unexpected(addr.error());
  if (auto r = transport_->Listen(**addr); !r) return r;
  isListening_ = true;
  if (config_->Mempool->WalEnabled()) mempool_->InitWAL();
  if (auto r = sw_->Start(); !r) return r;
  if (auto r = sw_->DialPeersAsync(splitAndTrimEmpty(config_->P2P->PersistentPeers, ",", " ")); !r) {
    return Err("could not dial peers from persistent_peers field: " + r.error().Text());
  }
  return {};
}

void Node::OnStop() {
  Logger()->Info("Stopping Node");
  (void)eventBus_->Stop();
  (void)indexerService_->Stop();
  (void)sw_->Stop();
  if (config_->Mempool->WalEnabled()) mempool_->CloseWAL();
  if (auto r = transport_->Close(); !r) Logger()->Error("Error closing transport", {"err", r.error().Text()});
  isListening_ = false;
  stopRPC();
  if (signerEndpoint_) (void)signerEndpoint_->Stop();
  if (prometheusSrv_) prometheusSrv_->Shutdown(std::chrono::milliseconds(0));
}

std::string Node::P2PListenAddress() const {
  auto a = transport_ ? transport_->NetAddress() : nullptr;
  return a ? a->DialString() : "";
}

}  // namespace engine::node
