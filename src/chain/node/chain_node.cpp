#include "chain/node/chain_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "chain/node/app.h"
#include "chain/db/blockchain/replay.h"
#include "chain/db/log.h"
#include "chain/sensitive/sensitive.h"
#include "chain/util/cert_map.h"
#include "framework/baseapp/baseapp.h"
#include "engine/consensus/state.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/types/codec.h"
#include "framework/crypto/keys/types.h"
#include "framework/x/auth/client/rest/rest.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/staking/types/codec.h"
#include "engine/libs/log/filter.h"
#include "engine/consensus/reactor.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "engine/libs/os/os.h"
#include "engine/p2p/key.h"
#include "engine/p2p/pex/pex_reactor.h"
#include "engine/p2p/switch.h"
#include "engine/proxy/client_creator.h"
#include "engine/store/store.h"
#include "framework/client/flags/flags.h"
#include "framework/client/rpc/routes.h"
#include "framework/codec/codec.h"
#include "framework/server/upgrade_old_priv_val.h"
#include "framework/types/address.h"
#include "framework/types/config.h"
#include "framework/x/genutil/genutil.h"
#include "platform/encoding/hex.h"
#include "platform/json/node.h"

namespace chain::node {

namespace fs = std::filesystem;
namespace flags = framework::client::flags;
using namespace std::chrono_literals;

namespace {
ValidatorValues& MutableValidators() {
  static ValidatorValues v;
  return v;
}
chain::db::Paths& MutablePaths() {
  static chain::db::Paths p;
  return p;
}
chain::db::IndexDbs& MutableIndexFiles() {
  static chain::db::IndexDbs d;
  return d;
}

// Creates the folder (mode 0700) when it is missing; the key and state files under it are
// secrets, so no other user may list or enter it.
platform::Result<void> EnsurePrivateDir(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return {};
  return engine::libs::os::EnsureDir(dir, 0700);
}
}  // namespace

// The network's data files an operator may place in the configuration folder before the first
// start (beside another network's genesis file): the seed list, the certificate list and the
// trade accounts the index names.
constexpr const char* kOperatorFiles[] = {kSeedsFile, util::kCertMapFile, kTradeAccountsFile};

const ValidatorValues& Validators() { return MutableValidators(); }

void InitNodeRegistries() {
  InitApp();
  engine::crypto::cryptoamino::InitCodecs();
  engine::types::InitCodec();
  framework::codec::InitCdc();
  framework::crypto::keys::InitCodec();
  framework::x::auth::types::InitCodec();
  framework::x::staking::types::InitCodec();
  framework::x::genutil::InitCodec();
}
const chain::db::Paths& Paths() { return MutablePaths(); }
const chain::db::IndexDbs& IndexFiles() { return MutableIndexFiles(); }

namespace {

// Log lines into a rotating file group: each line is appended to the head file at once, past the
// group's buffer (a log read while the program runs, or after it crashed, shows every line), and
// the group's own checking thread rotates and trims the files. A line written while the head is
// renamed lands in the file being renamed or in the new head; none is lost. A line that takes the
// head to its size limit turns it at once, so that no file grows past the limit by more than that
// line however fast lines come. Lines of many threads go to the file at once without queueing
// behind one lock (every request of the chain's servers logs a line): the group keeps each line
// one write to a descriptor opened for appending. The writer owns the group and ends its thread.
class GroupLogWriter final : public engine::libs::log::Writer {
 public:
  explicit GroupLogWriter(std::unique_ptr<engine::libs::autofile::Group> group) : group_(std::move(group)) {}
  ~GroupLogWriter() override {
    (void)group_->Stop();
    group_->Wait();
    group_->Close();
  }
  platform::Result<void> Write(std::string_view data) override {
    return group_->AppendToHead(data);
  }

 private:
  std::unique_ptr<engine::libs::autofile::Group> group_;
};

}  // namespace

platform::Result<engine::libs::log::LoggerPtr> CreateLogger(const std::string& dataPath, const std::string& logLevel,
                                                            bool consoleOut, const LogFileLimits& limits) {
  if (auto r = EnsurePrivateDir(dataPath); !r) return std::unexpected(r.error());
  const std::string logDir = (fs::path(dataPath) / "logs").string();
  if (auto r = EnsurePrivateDir(logDir); !r) return std::unexpected(r.error());
  engine::libs::log::WriterPtr out;
  if (consoleOut) {
    out = engine::libs::log::NewFdWriter(1);
  } else {
    namespace af = engine::libs::autofile;
    const std::string file = (fs::path(logDir) / "logs.log").string();
    std::unique_ptr<af::Group> group;
    try {
      auto g = af::Group::Open(file, {af::GroupHeadSizeLimit(limits.headBytes),
                                      af::GroupTotalSizeLimit(limits.totalBytes),
                                      af::GroupCheckDuration(limits.checkEvery)});
      if (!g) return std::unexpected(g.error());
      group = std::move(*g);
    } catch (const std::exception& e) {
      return platform::Err(e.what());  // a folder that cannot be listed
    }
    if (auto r = group->Start(); !r) return std::unexpected(r.error());
    out = std::make_shared<GroupLogWriter>(std::move(group));
  }
  // Standard output is serialised by a lock so that lines never interleave; the file group
  // takes concurrent lines itself.
  if (consoleOut) out = engine::libs::log::NewSyncWriter(out);
  auto logger = engine::libs::log::NewTMLogger(out);
  return engine::libs::log::ParseLogLevel(logLevel, logger, "");
}

Node::~Node() { Stop(); }

platform::Result<std::unique_ptr<Node>> NewNode(const std::string& nodeName, const std::string& chainId,
                                                const std::string& dataPath, const std::string& seedNode,
                                                const std::string& p2pListenPort, const std::string& rpcListenPort,
                                                const std::string& apiListenAddr,
                                                const std::string& prometheusListenAddr,
                                                engine::libs::log::LoggerPtr baseLogger) {
  InitNodeRegistries();
  std::unique_ptr<Node> n(new Node());
  if (!baseLogger) baseLogger = engine::libs::log::NewNopLogger();
  auto logger = baseLogger->With({"module", "main"});

  auto& reg = flags::Settings();
  reg.Set(flags::FlagNode, "tcp://127.0.0.1:" + rpcListenPort);
  reg.Set(flags::FlagHome, dataPath);
  reg.Set(flags::FlagTrustNode, "true");
  reg.Set("minimum-gas-prices", "");

  auto cfg = std::make_shared<engine::config::Config>(engine::config::DefaultConfig());
  cfg->SetRoot(dataPath);
  cfg->Moniker = nodeName;
  cfg->FastSyncMode = true;
  cfg->DBBackend = "goleveldb";
  cfg->DBPath = "data";
  cfg->LogLevel = "main:debug,state:debug,node:debug,p2p:error,pex:error,*:error";
  cfg->LogFormat = "plain";
  cfg->NodeKey = "config/node_key.json";
  cfg->PrivValidatorKey = "config/priv_validator_key.json";
  cfg->PrivValidatorState = "config/priv_validator_state.json";
  cfg->Genesis = "config/genesis.json";
  cfg->ABCI = "socket";
  cfg->FilterPeers = false;

  auto& rpc = *cfg->RPC;
  rpc.ListenAddress = "tcp://127.0.0.1:" + rpcListenPort;
  rpc.GRPCMaxOpenConnections = 900;
  rpc.Unsafe = false;
  rpc.MaxOpenConnections = 900;
  rpc.MaxSubscriptionClients = 100;
  rpc.MaxSubscriptionsPerClient = 5;
  rpc.TimeoutBroadcastTxCommit = 10s;
  rpc.MaxBodyBytes = 1000000;
  rpc.MaxHeaderBytes = 1 << 20;

  auto& p2p = *cfg->P2P;
  p2p.Seeds = seedNode;
  p2p.ListenAddress = "tcp://0.0.0.0:" + p2pListenPort;
  p2p.PersistentPeers = "";
  p2p.UPNP = false;
  p2p.AddrBook = "config/addrbook.json";
  p2p.AddrBookStrict = true;
  p2p.MaxNumInboundPeers = 40;
  p2p.MaxNumOutboundPeers = 10;
  p2p.PersistentPeersMaxDialPeriod = 0s;
  p2p.FlushThrottleTimeout = 100ms;
  p2p.MaxPacketMsgPayloadSize = 1024;
  p2p.SendRate = 5120000;
  p2p.RecvRate = 5120000;
  p2p.PexReactor = true;
  p2p.SeedMode = false;
  p2p.AllowDuplicateIP = true;
  p2p.HandshakeTimeout = 20s;
  p2p.DialTimeout = 3s;

  auto& mp = *cfg->Mempool;
  mp.Recheck = true;
  mp.Broadcast = true;
  mp.WalPath = "";
  mp.Size = 5000;
  mp.MaxTxsBytes = 1073741824;
  mp.CacheSize = 10000;
  mp.MaxTxBytes = 1048576;

  cfg->FastSync->Version = "v0";

  auto& cs = *cfg->Consensus;
  cs.WalPath = "data/cs.wal/wal";
  cs.TimeoutPropose = 3s;
  cs.TimeoutProposeDelta = 500ms;
  cs.TimeoutPrevote = 1s;
  cs.TimeoutPrevoteDelta = 500ms;
  cs.TimeoutPrecommit = 1s;
  cs.TimeoutPrecommitDelta = 500ms;
  cs.TimeoutCommit = 20s;
  cs.SkipTimeoutCommit = false;
  cs.CreateEmptyBlocks = true;
  cs.CreateEmptyBlocksInterval = 0s;
  cs.PeerGossipSleepDuration = 100ms;
  cs.PeerQueryMaj23SleepDuration = 2s;

  cfg->TxIndex->Indexer = "kv";
  cfg->TxIndex->IndexAllKeys = true;

  auto& inst = *cfg->Instrumentation;
  inst.Prometheus = true;
  inst.PrometheusListenAddr = prometheusListenAddr;
  inst.MaxOpenConnections = 3;
  inst.Namespace = "zidudodaro";

  n->chainId = chainId;
  n->config = cfg;
  n->ctx = ServerContext{cfg, logger};
  n->logger = baseLogger;
  n->p2pListenPort = p2pListenPort;
  n->rpcListenPort = rpcListenPort;
  n->apiListenAddr = apiListenAddr;
  n->prometheusListenAddr = prometheusListenAddr;
  n->Debug({"Node DataPath", dataPath});

  // The network's address prefixes, sealed so nothing changes them later. They are the
  // configuration's defaults already; a process that sealed them before keeps them.
  auto& ac = framework::types::GetConfig();
  const bool same = ac.GetBech32AccountAddrPrefix() == "zuln" && ac.GetBech32AccountPubPrefix() == "zulnpub" &&
                    ac.GetBech32ValidatorAddrPrefix() == "zulnvaloper" &&
                    ac.GetBech32ValidatorPubPrefix() == "zulnvaloperpub" &&
                    ac.GetBech32ConsensusAddrPrefix() == "zulnvalcons" &&
                    ac.GetBech32ConsensusPubPrefix() == "zulnvalconspub";
  if (!(same && ac.IsSealed())) {
    ac.SetBech32PrefixForAccount("zuln", "zulnpub");
    ac.SetBech32PrefixForValidator("zulnvaloper", "zulnvaloperpub");
    ac.SetBech32PrefixForConsensusNode("zulnvalcons", "zulnvalconspub");
    ac.Seal();
  }

  MutablePaths() = chain::db::MakePaths(dataPath);
  return n;
}

void Node::InitLog(bool console, int logLevel) {
  // The module log is the index code's log (chain::db::IndexLog) in `logs/block.log`. Its lines
  // are errors (level 3), informational (6) and debug (7) lines; at the node's level 2 (critical
  // and worse) none of them is kept, so the log stays silent, but its file is there all the same
  // (operators and the client's log views expect it).
  const std::string file = Paths().LogfilePath;
  int fd = -1;
  if (!console) {
    (void)EnsurePrivateDir(fs::path(file).parent_path().string());
    // The module log may hold account names and chain details: owner-only, not "777".
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (!console && fd < 0) return;
  if (logLevel < 3) {
    if (fd >= 0) ::close(fd);
    chain::db::SetIndexLog(nullptr);
    return;
  }
  auto w = console ? engine::libs::log::NewFdWriter(1) : engine::libs::log::NewFdWriter(fd, true);
  auto l = engine::libs::log::NewTMLogger(engine::libs::log::NewSyncWriter(w));
  auto allow = logLevel >= 7   ? engine::libs::log::AllowDebug()
               : logLevel >= 6 ? engine::libs::log::AllowInfo()
                               : engine::libs::log::AllowError();
  chain::db::SetIndexLog(engine::libs::log::NewFilter(l, {allow}));
  chain::db::IndexLog()->Info("program start...");
}

platform::Result<void> Node::Start(bool choked, bool ormVerbose) {
  config->P2P->SeedMode = false;
  return DoStart(choked, ormVerbose);
}

platform::Result<void> Node::StartSeed(bool choked, bool ormVerbose) {
  config->P2P->SeedMode = true;
  return DoStart(choked, ormVerbose);
}

void Node::judgePrivateState(const std::string& keyFilePath) {
  const std::string statePath = config->PrivValidatorStateFile();
  std::error_code ec;
  if (fs::exists(statePath, ec)) {
    std::string content;
    std::ifstream in(statePath, std::ios::binary);
    if (!in) {
      ctx.Logger->Error("读取文件失败", {"err", "open " + statePath + ": cannot read"});
    } else {
      std::stringstream ss;
      ss << in.rdbuf();
      content = ss.str();
    }
    auto decoded = engine::privval::DecodeStateFile(content);
    if (decoded) return;
    ctx.Logger->Error("重建文件失败", {"err", decoded.error().Text()});
    if (!fs::remove(statePath, ec) && ec) ctx.Logger->Error("删除state文件失败", {"err", ec.message()});
  }
  (void)keyFilePath;
  engine::privval::FilePVLastSignState fresh;
  fresh.filePath = statePath;
  fresh.Save();
  ctx.Logger->Error("创建state文件成功");
}

platform::Result<void> Node::init() {
  const std::string root = config->RootDir;
  if (auto r = EnsurePrivateDir(root); !r) return r;
  const std::string configDir = (fs::path(root) / "config").string();
  std::error_code ec;
  // A first start: no configuration folder, or one that holds only what an operator placed
  // (another network's genesis file and seeds, or the network's data files: the certificate
  // list and the trade accounts) and none of this node's key files.
  const bool anyPlaced = fs::exists(config->GenesisFile(), ec) ||
                         std::any_of(std::begin(kOperatorFiles), std::end(kOperatorFiles),
                                     [&](const char* f) { return fs::exists(fs::path(configDir) / f, ec); });
  const bool operatorPlaced = fs::exists(configDir, ec) && anyPlaced &&
                              !fs::exists(config->NodeKeyFile(), ec) &&
                              !fs::exists(config->PrivValidatorKeyFile(), ec) &&
                              !fs::exists(config->PrivValidatorStateFile(), ec);
  if (!fs::exists(configDir, ec) || operatorPlaced) {
    if (auto r = EnsurePrivateDir(configDir); !r) return r;
    auto files = framework::x::genutil::InitializeNodeValidatorFiles(*config);
    if (!files) return std::unexpected(files.error());
    // An operator who joins another network places its genesis file before the first start;
    // without one this node makes its own local network.
    if (!fs::exists(config->GenesisFile(), ec)) {
      auto made = WriteLocalGenesis(*config, chainId, files->nodeID, files->valPubKey, localComplainPeriod_);
      if (!made) return std::unexpected(made.error());
      madeGenesis_ = std::move(*made);
    }
  }
  const std::string keyFile = config->PrivValidatorKeyFile();
  if (!fs::exists(keyFile, ec)) {
    return platform::Err(fmt::format("private validator file {} does not exist", keyFile));
  }
  judgePrivateState(keyFile);
  auto pv = std::make_shared<engine::privval::FilePV>(
      engine::privval::LoadFilePV(keyFile, config->PrivValidatorStateFile()));
  framework::types::ConsAddress cons(platform::Bytes(pv->GetAddress().begin(), pv->GetAddress().end()));
  validatorConsAddr = cons.String();
  validator = pv;
  return {};
}

AppCreator DefaultAppCreator(const std::string& dataPath) {
  return [dataPath](engine::libs::log::LoggerPtr logger,
                    std::shared_ptr<platform::kv::DB> db)
             -> platform::Result<std::shared_ptr<engine::abci::types::Application>> {
    InitApp();
    // The network's certificate list is network data: a file of the data folder, empty when
    // missing; one that cannot be read stops the start.
    auto certs = util::LoadCertMap(fs::path(dataPath) / "config" / util::kCertMapFile);
    if (!certs) return std::unexpected(certs.error());
    std::vector<framework::baseapp::Option> options{
        framework::baseapp::SetMinGasPrices(flags::Settings().GetString("minimum-gas-prices"))};
    const auto& index = IndexFiles();
    auto app = NewcopyrightApp(std::move(logger), std::move(db), index.bl().get(), std::move(*certs), options);
    if (!app) return std::unexpected(app.error());
    if (index.bl()) {
      // The trade accounts the index names are network data too, read the same way.
      auto trade = chain::db::blockchain::LoadReplaySettings(fs::path(dataPath) / "config" / kTradeAccountsFile);
      if (!trade) return std::unexpected(trade.error());
      (*app)->SetBlock2Db(chain::db::blockchain::MakeBlock2Db(index, &(*app)->AccountKeeper(), std::move(*trade),
                                                             chain::sensitive::SensitiveWholeAnalyse));
    }
    return std::shared_ptr<engine::abci::types::Application>(*app);
  };
}

platform::Result<void> Node::initDb(bool verbose) {
  if (initDb_) return initDb_(verbose);
  // A file that cannot be opened does not stop the start: the index reports it, and the chain
  // runs without that file.
  MutableIndexFiles() = chain::db::IndexDbs::initDb(Paths(), verbose);
  return {};
}

namespace {

// Checks a genesis file's application state (the JSON object of the modules' genesis states):
// each module it names, with that module basic's own validation. The first failure is the
// error, naming the module and its fault.
platform::Result<void> ValidateAppState(std::string_view appState) {
  auto node = platform::json::Parse(appState);
  if (!node) return std::unexpected(node.error());
  if (node->kind != platform::json::Node::Kind::kObject) return platform::Err("application state is not a JSON object");
  // The modules the state names, each as its initialisation will read it; one the state leaves
  // out keeps its defaults and is not initialised, so there is nothing of it to check.
  for (const auto& member : node->children) {
    auto basic = ModuleBasics().find(member.key);
    if (basic == ModuleBasics().end()) continue;
    if (auto r = basic->second->ValidateGenesis(std::string(member.raw)); !r) {
      return platform::Err(member.key + ": " + r.error().Text());
    }
  }
  return {};
}

}  // namespace

platform::Result<std::shared_ptr<engine::node::Node>> Node::startInProcess() {
  auto db = engine::node::DefaultDBProvider(engine::node::DBContext{"application", config.get()});
  if (!db) return std::unexpected(db.error());
  AppCreator creator = appCreator_ ? appCreator_ : DefaultAppCreator(config->RootDir);
  auto app = creator(ctx.Logger, *db);
  if (!app) return std::unexpected(app.error());
  auto genesisDoc = engine::node::DefaultGenesisDocProviderFunc(*config);
  // Before the chain's first block the genesis is checked by every module: one that the
  // initialisation would raise on, or that would make later transactions fail (a community
  // account that is no address), stops the start with the module's own reason. A chain that runs
  // already keeps the genesis it started from.
  if ((*app)->Info(engine::abci::types::RequestInfo{}).LastBlockHeight == 0) {
    auto doc = genesisDoc();
    if (!doc) return std::unexpected(doc.error());
    if (auto r = ValidateAppState(doc->AppState.text); !r) {
      return platform::Err("genesis file " + config->GenesisFile() + ": " + r.error().Text());
    }
  }
  auto nodeKey = engine::p2p::LoadOrGenNodeKey(config->NodeKeyFile());
  if (!nodeKey) return std::unexpected(nodeKey.error());
  framework::server::UpgradeOldPrivValFile(*config);
  ctx.Logger->Info("Check And Generate Node Key.");
  ctx.Logger->Info("Check And Generate Validator Key.");
  ctx.Logger->Info("Check And Generate Validator State.");
  auto pv = std::make_shared<engine::privval::FilePV>(
      engine::privval::LoadOrGenFilePV(config->PrivValidatorKeyFile(), config->PrivValidatorStateFile()));
  auto tmNode = engine::node::NewNode(config, pv, *nodeKey, engine::proxy::NewLocalClientCreator(*app),
                                      std::move(genesisDoc), engine::node::DefaultDBProvider,
                                      engine::node::DefaultMetricsProvider(config->Instrumentation),
                                      ctx.Logger->With({"module", "node"}));
  if (!tmNode) return std::unexpected(tmNode.error());
  if (auto r = (*tmNode)->Start(); !r) return std::unexpected(r.error());
  ctx.Logger->Info("Starting Node");
  return *tmNode;
}

void Node::startApiServer() {
  if (!codec_) {
    restCodec_ = MakeCodec();
    restCodec_->Seal();
    codec_ = restCodec_.get();
  }
  const platform::amino::Codec& cdc = *codec_;
  auto routes = routes_;
  framework::client::rpc::LocalStatusState statusState;
  if (node) {
    // The height the node's status reports: the block store's while it catches up, the chain's
    // otherwise. The status reads that height's block meta; while that read fails (a storage
    // fault) the status fails, and so must every request that meets it.
    statusState = [reactor = node->ConsensusReactor(), blocks = node->BlockStore(),
                   cs = node->ConsensusState()]() -> std::optional<std::pair<bool, int64_t>> {
      const bool catchingUp = reactor && reactor->FastSync();
      const int64_t height = catchingUp ? blocks->Height() : cs->GetLastHeight();
      if (height != 0) {
        try {
          (void)blocks->LoadBlockMeta(height);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }
      return std::pair<bool, int64_t>(catchingUp, height);
    };
  }
  auto registration = [routes, statusState](framework::client::lcd::RestServer& rs) {
    framework::client::rpc::RegisterRPCRoutes(rs.CliCtx, rs.Mux, statusState);
    framework::x::auth::client::rest::RegisterTxRoutes(rs.CliCtx, rs.Mux);
    if (routes) {
      routes(rs);
    } else {
      ModuleBasics().RegisterRESTRoutes(rs.CliCtx, rs.Mux);
    }
  };
  flags::Settings().Set(flags::FlagChainID, chainId);
  // The REST routes reach the engine of this process directly: the same answers as its RPC
  // listener gives, without a loopback connection (and a listener thread woken) per request.
  auto cmd = framework::client::lcd::ServeCommand2(
      cdc, registration, apiListenAddr, logger,
      [this](std::shared_ptr<framework::client::lcd::RestServer> rs) {
        std::lock_guard l(restMu_);
        rest_ = std::move(rs);
        restCv_.notify_all();
      },
      node ? node->LocalRPC() : nullptr);
  restThread_ = std::thread([this, run = cmd.run] {
    auto r = run();
    bool closing = false;
    {
      std::lock_guard l(restMu_);
      closing = stopped_;
      restDone_ = true;
      restCv_.notify_all();
    }
    if (!r && !closing) {
      // The REST server is the program's door for the client: without it the process ends.
      std::fprintf(stderr, "ERROR: %s\n", r.error().error.Text().c_str());
      std::fflush(stderr);
      std::_Exit(r.error().exitCode.value_or(1));
    }
  });
}

platform::Result<void> Node::DoStart(bool choked, bool ormVerbose) {
  // The personal word list is loaded now (the last saved settings when there are some) and the
  // system list is built on the loader thread; a word file that cannot be read stops the start.
  auto loader = chain::sensitive::SernsitiveInit(sensitiveDir_.value_or(chain::sensitive::DataDir()),
                                                 std::filesystem::path(chain::sensitive::kSavedSettingsFile));
  if (!loader) return platform::Err("sensitive words: " + loader.error().Text());
  sensitiveLoader_ = std::move(*loader);
  if (auto r = init(); !r) return r;
  if (auto r = initDb(ormVerbose); !r) return r;
  auto tmNode = startInProcess();
  if (!tmNode) return std::unexpected(tmNode.error());
  node = *tmNode;
  // The REST server's client reaches the engine where its RPC listener is actually bound.
  if (auto addrs = node->RPCListenAddresses(); !addrs.empty()) {
    flags::Settings().Set(flags::FlagNode, "tcp://" + addrs.front());
  }
  Debug({"内容", "开启接口服务"});

  auto pub = framework::types::Bech32ifyPubKey(framework::types::Bech32PubKeyTypeConsPub, *validator->GetPubKey());
  if (!pub) {
    chain::db::IndexLog()->Error(pub.error().Text());
    return std::unexpected(pub.error());
  }
  auto& vals = MutableValidators();
  vals.Validator = validator;
  vals.ValidatorConsAddr = validatorConsAddr;
  vals.ValidatorConsPubAddr = *pub;

  // The validator addresses are set before the REST server accepts its first request.
  const std::string keyFile = config->PrivValidatorKeyFile();
  std::error_code ec;
  if (!fs::exists(keyFile, ec)) {
    return platform::Err(fmt::format("private validator file {} does not exist", keyFile));
  }
  auto pv = std::make_shared<engine::privval::FilePV>(
      engine::privval::LoadFilePV(keyFile, config->PrivValidatorStateFile()));
  auto consPub = framework::types::Bech32ifyPubKey(framework::types::Bech32PubKeyTypeConsPub, *pv->GetPubKey());
  if (!consPub) return std::unexpected(consPub.error());
  validatorConsPubAddr = *consPub;
  validatorConsHexAddr = platform::encoding::HexEncodeUpper(pv->GetAddress());
  auto consAddr = framework::types::ConsAddressFromHex(validatorConsHexAddr);
  if (!consAddr) return std::unexpected(consAddr.error());
  validatorConsAddr = consAddr->String();
  validator = pv;

  startApiServer();
  Debug({"内容", "开启接口服务***********************************"});
  if (choked) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  return {};
}

std::string Node::RestAddr() const {
  std::lock_guard l(restMu_);
  return rest_ ? rest_->Addr() : "";
}

bool Node::WaitRestListening() const {
  std::shared_ptr<framework::client::lcd::RestServer> rs;
  {
    std::unique_lock l(restMu_);
    restCv_.wait(l, [this] { return rest_ || restDone_; });
    rs = rest_;
  }
  return rs && rs->WaitListening();
}

void Node::Stop() {
  std::shared_ptr<framework::client::lcd::RestServer> rs;
  {
    std::lock_guard l(restMu_);
    if (stopped_) return;
    stopped_ = true;
    rs = rest_;
  }
  if (restThread_.joinable()) {
    // The command may still be building its server: wait for it (or its end), then close it.
    {
      std::unique_lock l(restMu_);
      restCv_.wait(l, [this] { return rest_ || restDone_; });
      rs = rest_;
    }
    if (rs) rs->Close();
    restThread_.join();
  }
  if (node) (void)node->Stop();
  sensitiveLoader_.Join();
}

RunStatus Node::GetRunStatus() const {
  RunStatus s;
  auto sw = node->Switch();
  auto counts = sw->NumPeers();
  s.OutCoons = counts.outbound;
  s.InConns = counts.inbound;
  s.DialConns = counts.dialing;
  s.Id = node->NodeInfo().ID();
  auto pex = node->PEXReactor();
  s.P2pAddr = (pex ? pex->GetIp() : std::string()) + ":" + p2pListenPort;
  s.AddrBooks = pex && pex->GetAddrbook() ? pex->GetAddrbook()->Size() : 0;
  return s;
}

std::vector<engine::p2p::PeerPtr> Node::GetPeers() const {
  auto list = node->Switch()->Peers().List();
  return list ? *list : std::vector<engine::p2p::PeerPtr>{};
}

engine::p2p::DefaultNodeInfo Node::GetNodeInfo() const { return node->NodeInfo(); }

std::shared_ptr<engine::p2p::pex::Reactor> Node::GetPEXReactor() const { return node->PEXReactor(); }

int64_t Node::GetBlockHeight() const { return node->BlockStore()->Height(); }

std::vector<std::string> Node::GetSeeds() const {
  auto pex = node->PEXReactor();
  return pex ? pex->GetSeeds() : std::vector<std::string>{};
}

bool Node::SeedConnected() const {
  auto pex = node->PEXReactor();
  return pex ? pex->SeedConnected() : false;
}

platform::Result<void> Node::SwitchSeeds(const std::string& seedStr) {
  auto seeds = engine::node::SplitAndTrimEmpty(seedStr, ",", " ");
  if (seeds.empty()) return platform::Err("seeds error");
  auto pex = node->PEXReactor();
  if (!pex) return platform::Err("seeds error");
  return pex->SetSeeds(seeds);
}

platform::Result<std::string> Node::AccAddress2ValoperAddr(const std::string& addr) const {
  auto acc = framework::types::AccAddressFromBech32(addr);
  if (!acc) return std::unexpected(acc.error());
  return framework::types::ValAddress(platform::Bytes(acc->Bytes().begin(), acc->Bytes().end())).String();
}

std::string Node::GetValidatorVotingPower() const {
  if (!validator || !node || !node->ConsensusState()) return "0";
  auto rs = node->ConsensusState()->GetRoundState();
  if (!rs.Validators) return "0";
  auto [idx, val] = rs.Validators->GetByAddress(validator->GetAddress());
  if (!val) return "0";
  return std::to_string(val->VotingPower);
}

}  // namespace chain::node
