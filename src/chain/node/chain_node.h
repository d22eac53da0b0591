// The embedded chain node: the handle through which the program owns the chain. `CreateLogger`
// makes the engine logger (`logs/logs.log` in the data folder), `NewNode` fixes every engine and
// framework setting, `InitLog` opens the chain module's log (`logs/block.log`), and `DoStart`
// makes the local network on a first start, repairs an unreadable validator state file, opens
// the chain event index, starts the engine node in process with the chain application behind it
// and the REST server on a thread of its own. The status methods read the running node.
//
// One Node per process. NewNode, InitLog and DoStart run on the start-up thread; afterwards the
// getters may be called from any thread. Stop (or the destructor) closes the REST server, joins
// its thread and stops the engine node, which joins its own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/db/index_dbs.h"
#include "engine/abci/types/application.h"
#include "engine/config/config.h"
#include "engine/libs/autofile/group.h"
#include "engine/libs/log/logger.h"
#include "engine/node/node.h"
#include "engine/p2p/node_info.h"
#include "engine/p2p/peer.h"
#include "engine/privval/file_pv.h"
#include "framework/client/lcd/rest_server.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"
#include "platform/kv/db.h"

namespace engine::p2p::pex {
class Reactor;
}

namespace chain::node {

// The server context: the engine configuration and the node's logger.
struct ServerContext {
  std::shared_ptr<engine::config::Config> Config;
  engine::libs::log::LoggerPtr Logger;
};

// Builds the chain application over its database (the trace writer is unused).
using AppCreator = std::function<platform::Result<std::shared_ptr<engine::abci::types::Application>>(
    engine::libs::log::LoggerPtr logger, std::shared_ptr<platform::kv::DB> db)>;
// The chain application over its database, with the certificate list of
// `<dataPath>/config/cert_map.json`, the registry's "minimum-gas-prices", and the chain event
// index (`IndexFiles()`) with its block replay.
AppCreator DefaultAppCreator(const std::string& dataPath);

// Network data an operator places in `<dataPath>/config` before the first start (missing files
// mean empty lists): the chain's seed list, one peer address a line, and the trade accounts
// that the index names.
inline constexpr const char* kSeedsFile = "seeds";
inline constexpr const char* kTradeAccountsFile = "trade_accounts.json";

// Registers the REST routes after the node routes (transaction routes, module routes).
using RouteRegistration = std::function<void(framework::client::lcd::RestServer&)>;
// Opens the chain event index files (`.bl`, `.cl`, `.p2`), creating missing tables.
using InitDbFn = std::function<platform::Result<void>(bool verbose)>;

// The codecs the node reads and writes with (engine records and keys, the framework's shared
// codec, key records, accounts, staking messages, genesis transactions), each filled once.
// NewNode calls it; later calls do nothing.
void InitNodeRegistries();

// Node, validator and peer counts of the running node.
struct RunStatus {
  std::string Id;
  int OutCoons = 0;
  int InConns = 0;
  int DialConns = 0;
  std::string P2pAddr;
  int AddrBooks = 0;
};

// Process-wide values read by the REST handlers of the node and validator routes, set by DoStart
// before the REST server starts.
struct ValidatorValues {
  std::shared_ptr<engine::privval::FilePV> Validator;
  std::string ValidatorConsAddr;
  std::string ValidatorConsPubAddr;
};
const ValidatorValues& Validators();

// Paths that NewNode sets for the chain module: the event index, the client tables, the
// torrent-source table and the module log.
const chain::db::Paths& Paths();
// The chain event index files opened by the last DoStart (nothing open before).
const chain::db::IndexDbs& IndexFiles();

// The genesis account that a first start made for its local network: the key name in the
// wallet store and the bech32 address. Its password stays in the 0600 file beside the genesis.
struct GenesisAccount {
  std::string name;
  std::string address;
};

class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::string chainId;
  int status = 0;
  std::shared_ptr<engine::node::Node> node;
  ServerContext ctx;
  engine::libs::log::LoggerPtr logger;
  std::shared_ptr<engine::config::Config> config;
  std::string p2pListenPort;
  std::string rpcListenPort;
  std::string apiListenAddr;
  std::string prometheusListenAddr;
  std::shared_ptr<engine::privval::FilePV> validator;
  std::string validatorConsPubAddr;
  std::string validatorConsAddr;
  std::string validatorConsHexAddr;

  // The application, the REST routes after the node routes and the index opener; unless set,
  // DoStart uses the chain application (DefaultAppCreator), every module's REST routes and the
  // index files of `Paths()` (chain::db::IndexDbs::initDb).
  void SetAppCreator(AppCreator c) { appCreator_ = std::move(c); }
  void SetRouteRegistration(RouteRegistration r) { routes_ = std::move(r); }
  void SetInitDb(InitDbFn f) { initDb_ = std::move(f); }
  // The codec the REST server encodes with; the chain application's codec (MakeCodec) unless
  // set. It must outlive the node.
  void SetCodec(const platform::amino::Codec* cdc) { codec_ = cdc; }
  // The folder of the sensitive-word data files; the program's folder unless set.
  void SetSensitiveDir(std::filesystem::path dir) { sensitiveDir_ = std::move(dir); }
  // The complaint period, in seconds, that the genesis of a local network made at a first start
  // names (0: the network's 24 hours). A network joined through its own genesis file keeps that
  // file's period; later starts keep the genesis they find.
  void SetLocalComplainPeriod(int64_t seconds) { localComplainPeriod_ = seconds; }

  // Opens the module log (`logs/block.log`, the index code's log) at `logLevel` on the numbered
  // scale (2: critical and worse only, which keeps it silent; 3-6 errors; 7 debug).
  void InitLog(bool console, int logLevel);
  engine::libs::log::LoggerPtr GetLog() const { return ctx.Logger; }
  void Debug(const engine::libs::log::KeyVals& kv) const { ctx.Logger->Debug("Debug", kv); }
  void Error(const engine::libs::log::KeyVals& kv) const { ctx.Logger->Error("Error", kv); }
  void Info(std::string_view title, const engine::libs::log::KeyVals& kv) const { ctx.Logger->Info(title, kv); }

  // Starts the node (see the file comment). With `choked` it blocks for good after a successful
  // start. Errors carry the texts of each step.
  platform::Result<void> DoStart(bool choked, bool ormVerbose);
  // Peer-exchange seed mode off (Start) or on (StartSeed), then DoStart.
  platform::Result<void> Start(bool choked, bool ormVerbose);
  platform::Result<void> StartSeed(bool choked, bool ormVerbose);

  // Closes the REST server, joins its thread and stops the engine node. Idempotent.
  void Stop();

  // "host:port" of the REST listener once it is bound ("" before or when it failed).
  std::string RestAddr() const;
  // Waits until the REST server listens (true) or failed (false).
  bool WaitRestListening() const;

  // --- Status, peers and seeds (valid after DoStart).
  RunStatus GetRunStatus() const;
  std::vector<engine::p2p::PeerPtr> GetPeers() const;
  engine::p2p::DefaultNodeInfo GetNodeInfo() const;
  std::shared_ptr<engine::p2p::pex::Reactor> GetPEXReactor() const;
  std::shared_ptr<engine::node::Node> GetNode() const { return node; }
  int64_t GetBlockHeight() const;
  std::vector<std::string> GetSeeds() const;
  bool SeedConnected() const;
  // "seeds error" when nothing is left after splitting at "," and trimming blanks.
  platform::Result<void> SwitchSeeds(const std::string& seedStr);
  platform::Result<std::string> AccAddress2ValoperAddr(const std::string& addr) const;
  const std::string& GetConsPublicAddr() const { return validatorConsPubAddr; }
  const std::string& GetConsAddr() const { return validatorConsAddr; }
  const std::string& GetConsHexAddr() const { return validatorConsHexAddr; }
  // This node's voting power in the current round's validator set, "0" when not a validator.
  std::string GetValidatorVotingPower() const;

  // The genesis account when this start made the local network (a first start without another
  // network's genesis), set by init; nothing on every other start.
  const std::optional<GenesisAccount>& MadeGenesisAccount() const { return madeGenesis_; }

  // Steps of DoStart, open for tests.
  platform::Result<void> init();
  void judgePrivateState(const std::string& keyFilePath);
  platform::Result<void> initDb(bool verbose);

 private:
  friend platform::Result<std::unique_ptr<Node>> NewNode(const std::string&, const std::string&, const std::string&,
                                                         const std::string&, const std::string&, const std::string&,
                                                         const std::string&, const std::string&,
                                                         engine::libs::log::LoggerPtr);
  Node() = default;

  platform::Result<std::shared_ptr<engine::node::Node>> startInProcess();
  void startApiServer();

  AppCreator appCreator_;
  RouteRegistration routes_;
  InitDbFn initDb_;
  const platform::amino::Codec* codec_ = nullptr;
  std::unique_ptr<platform::amino::Codec> restCodec_;

  mutable std::mutex restMu_;
  mutable std::condition_variable restCv_;
  std::shared_ptr<framework::client::lcd::RestServer> rest_;  // guarded by restMu_
  bool restDone_ = false;                                      // guarded by restMu_
  std::thread restThread_;
  bool stopped_ = false;
  std::optional<std::filesystem::path> sensitiveDir_;
  int64_t localComplainPeriod_ = 0;
  std::optional<GenesisAccount> madeGenesis_;
  platform::concurrency::Thread sensitiveLoader_;  // builds the system word list after start
};

// The bounds of the engine log file: a new file once the current one reaches `headBytes` (looked
// at every `checkEvery`), and the oldest files removed while all of them hold more than
// `totalBytes`.
struct LogFileLimits {
  int64_t headBytes = engine::libs::autofile::kDefaultHeadSizeLimit;
  int64_t totalBytes = engine::libs::autofile::kDefaultTotalSizeLimit;
  std::chrono::milliseconds checkEvery = engine::libs::autofile::kDefaultGroupCheckDuration;
};

// The engine logger: `logs/logs.log` in `dataPath` (folders 0700, files 0600, appended to), or
// standard output when `consoleOut` (through a synchronising writer), filtered by the module
// level list `logLevel`. The file is the head of a rotating group (logs.log.000, .001, ... the
// older ones) held within `limits`; each line reaches the file as it is written. The group's
// checking thread is owned by the logger's writer and joined when the last logger using it goes.
platform::Result<engine::libs::log::LoggerPtr> CreateLogger(const std::string& dataPath, const std::string& logLevel,
                                                            bool consoleOut, const LogFileLimits& limits = {});

// The node object with every setting fixed (see the implementation for the table). Sets and
// seals the "zuln" address prefixes, the registry keys "node", "home", "trust-node" and
// "minimum-gas-prices", and the module paths.
platform::Result<std::unique_ptr<Node>> NewNode(const std::string& nodeName, const std::string& chainId,
                                                const std::string& dataPath, const std::string& seedNode,
                                                const std::string& p2pListenPort, const std::string& rpcListenPort,
                                                const std::string& apiListenAddr,
                                                const std::string& prometheusListenAddr,
                                                engine::libs::log::LoggerPtr baseLogger);

// The local single-validator network of a first start: writes `genesis.json` for chain id
// `chainId` whose one genesis transaction bonds the validator whose public key is `valPubKey`,
// signed by a new genesis account stored in the wallet store under `homeDir`; the account's
// mnemonic and password go to `genesis_account.txt` (mode 0600) in the configuration folder.
// Answers the account's key name and address. A `complainPeriod` above 0 is the network's
// complaint period in seconds.
platform::Result<GenesisAccount> WriteLocalGenesis(const engine::config::Config& config, const std::string& chainId,
                                                   const std::string& nodeID,
                                                   const engine::crypto::PubKeyPtr& valPubKey,
                                                   int64_t complainPeriod = 0);

}  // namespace chain::node
