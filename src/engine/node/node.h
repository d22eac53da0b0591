// The engine's full node: every part of the engine assembled in a fixed order from the
// configuration, the genesis document, the private validator, the node key and an application
// client creator, and started and stopped as one service.
//
// `NewNode` opens the stores, loads or makes the chain state, starts the application connections,
// the event bus and the indexer service, brings the application level with the block store
// (handshake), then builds the mempool, the evidence pool, the block executor, fast sync,
// consensus, the node information, the transport, the switch with its reactors, the address book
// and peer exchange. `Start` opens the RPC listeners first, then the metrics server, then the
// peer-to-peer listener, then starts the switch and dials the persistent peers. `Stop` stops
// everything it started and joins every thread; a second Stop is harmless.
//
// Accessors may be called from any thread once NewNode returned.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/config.h"
#include "engine/consensus/metrics.h"
#include "engine/libs/log/logger.h"
#include "engine/libs/service/service.h"
#include "engine/mempool/metrics.h"
#include "engine/p2p/key.h"
#include "engine/p2p/metrics.h"
#include "engine/p2p/node_info.h"
#include "engine/proxy/client_creator.h"
#include "engine/rpc/core/env.h"
#include "engine/state/execution.h"
#include "engine/state/state.h"
#include "engine/types/genesis.h"
#include "engine/types/priv_validator.h"
#include "platform/error.h"
#include "platform/kv/db.h"

namespace platform::http {
class Server;
}

namespace engine::rpc::jsonrpc::client {
class JSONRPCCaller;
}

namespace engine::mempool {
class CListMempool;
class Reactor;
}  // namespace engine::mempool
namespace engine::evidence {
class Pool;
class Reactor;
}  // namespace engine::evidence
namespace engine::consensus {
class State;
class Reactor;
}  // namespace engine::consensus
namespace engine::p2p {
class Switch;
class MultiplexTransport;
class BaseReactor;
namespace pex {
class AddrBook;
class Reactor;
}  // namespace pex
}  // namespace engine::p2p
namespace engine::proxy {
class AppConns;
}
namespace engine::privval {
class SignerListenerEndpoint;
}
namespace engine::state::txindex {
class TxIndexer;
class IndexerService;
}  // namespace engine::state::txindex
namespace engine::store {
class BlockStore;
}
namespace engine::types {
class EventBus;
}

namespace engine::rpc::jsonrpc::server {
class RPCServer;
}

namespace engine::node {

struct DBContext {
  std::string ID;
  const config::Config* Config = nullptr;
};

using DBProvider = std::function<platform::Result<std::shared_ptr<platform::kv::DB>>(const DBContext&)>;
using GenesisDocProvider = std::function<platform::Result<engine::types::GenesisDoc>()>;

// The four metric sets of a chain: consensus, peer-to-peer, mempool and block execution.
struct MetricSets {
  consensus::Metrics Consensus;
  p2p::Metrics P2P;
  mempool::Metrics Mempool;
  state::Metrics State;
};
using MetricsProvider = std::function<MetricSets(const std::string& chainID)>;

// Opens the database named by the context in the configured database folder (LevelDB, the
// folder "<name>.db").
platform::Result<std::shared_ptr<platform::kv::DB>> DefaultDBProvider(const DBContext& ctx);
// Reads the configured genesis file.
GenesisDocProvider DefaultGenesisDocProviderFunc(const config::Config& config);
// Prometheus metric sets labelled with the chain id when Prometheus is on, else sets that
// record nothing.
MetricsProvider DefaultMetricsProvider(std::shared_ptr<const config::InstrumentationConfig> config);

// Splits `s` at each `sep`, trims the characters of `cutset` from each piece and drops empty
// pieces. An empty text gives an empty list.
std::vector<std::string> splitAndTrimEmpty(std::string_view s, std::string_view sep, std::string_view cutset);
inline const auto SplitAndTrimEmpty = splitAndTrimEmpty;

// The genesis record of the state database ("genesisDoc", Amino JSON).
platform::Result<engine::types::GenesisDoc> loadGenesisDoc(platform::kv::DB& db);
void saveGenesisDoc(platform::kv::DB& db, const engine::types::GenesisDoc& doc);
// The stored chain state, or on a first start the state made from the genesis document, which
// is then stored; later starts use the stored genesis document instead of the provider.
platform::Result<std::pair<state::State, engine::types::GenesisDoc>> LoadStateFromDBOrGenesisDocProvider(
    platform::kv::DB& stateDB, const GenesisDocProvider& provider);

// True when the chain's validator set is exactly this node's validator.
bool onlyValidatorIsUs(const state::State& st, const crypto::PubKeyPtr& pubKey);

class Node;
using Option = std::function<void(Node&)>;

class Node final : public libs::service::BaseService, public rpc::core::Transport {
 public:
  ~Node() override;

  platform::Result<void> OnStart() override;
  void OnStop() override;

  // The RPC environment the node's routes read (filled by ConfigureRPC).
  void ConfigureRPC();
  const rpc::core::Environment& RPCEnvironment() const { return *rpcEnv_; }

  std::shared_ptr<p2p::Switch> Switch() const { return sw_; }
  std::shared_ptr<store::BlockStore> BlockStore() const { return blockStore_; }
  std::shared_ptr<consensus::State> ConsensusState() const { return consensusState_; }
  std::shared_ptr<consensus::Reactor> ConsensusReactor() const { return consensusReactor_; }
  std::shared_ptr<mempool::Reactor> MempoolReactor() const { return mempoolReactor_; }
  std::shared_ptr<mempool::CListMempool> Mempool() const { return mempool_; }
  std::shared_ptr<p2p::pex::Reactor> PEXReactor() const { return pexReactor_; }
  std::shared_ptr<evidence::Pool> EvidencePool() const { return evidencePool_; }
  std::shared_ptr<engine::types::EventBus> EventBus() const { return eventBus_; }
  std::shared_ptr<engine::types::PrivValidator> PrivValidator() const { return privValidator_; }
  const engine::types::GenesisDoc& GenesisDoc() const { return *genesisDoc_; }
  std::shared_ptr<proxy::AppConns> ProxyApp() const { return proxyApp_; }
  std::shared_ptr<const config::Config> Config() const { return config_; }
  std::shared_ptr<p2p::BaseReactor> BCReactor() const { return bcReactor_; }

  // The transport view of the RPC routes.
  bool IsListening() const override { return isListening_.load(); }
  std::vector<std::string> Listeners() const override;
  p2p::DefaultNodeInfo NodeInfo() const override { return nodeInfo_; }

  // The addresses ("host:port") the RPC listeners are bound to, in the configured order; the
  // peer-to-peer listen address once listening; the metrics server's address. Empty when not
  // open.
  std::vector<std::string> RPCListenAddresses() const;
  // "host:port" of the gRPC broadcast service; empty when grpc_laddr is not set.
  std::string GRPCListenAddress() const;
  // A caller answering the node's RPC routes within the process, as its listeners answer them;
  // null when the node serves no RPC. It stays usable after the node stops.
  std::shared_ptr<rpc::jsonrpc::client::JSONRPCCaller> LocalRPC() const;
  std::string P2PListenAddress() const;
  std::string PrometheusAddress() const;

 private:
  friend platform::Result<std::shared_ptr<Node>> NewNode(
      std::shared_ptr<config::Config> config, std::shared_ptr<engine::types::PrivValidator> privValidator,
      p2p::NodeKey nodeKey, std::shared_ptr<proxy::ClientCreator> clientCreator,
      const GenesisDocProvider& genesisDocProvider, const DBProvider& dbProvider,
      const MetricsProvider& metricsProvider, libs::log::LoggerPtr logger, std::vector<Option> options);
  Node(libs::log::LoggerPtr logger);

  platform::Result<void> startRPC();
  void stopRPC();
  platform::Result<void> startPrometheusServer(const std::string& addr);

  std::shared_ptr<config::Config> config_;
  std::shared_ptr<engine::types::GenesisDoc> genesisDoc_;
  std::shared_ptr<engine::types::PrivValidator> privValidator_;
  std::shared_ptr<p2p::MultiplexTransport> transport_;
  std::shared_ptr<p2p::Switch> sw_;
  std::shared_ptr<p2p::pex::AddrBook> addrBook_;
  p2p::DefaultNodeInfo nodeInfo_;
  p2p::NodeKey nodeKey_;
  std::atomic<bool> isListening_{false};
  std::shared_ptr<engine::types::EventBus> eventBus_;
  std::shared_ptr<platform::kv::DB> stateDB_;
  std::shared_ptr<store::BlockStore> blockStore_;
  std::shared_ptr<p2p::BaseReactor> bcReactor_;
  std::shared_ptr<mempool::Reactor> mempoolReactor_;
  std::shared_ptr<mempool::CListMempool> mempool_;
  std::shared_ptr<consensus::State> consensusState_;
  std::shared_ptr<consensus::Reactor> consensusReactor_;
  std::shared_ptr<p2p::pex::Reactor> pexReactor_;
  std::shared_ptr<evidence::Pool> evidencePool_;
  std::shared_ptr<evidence::Reactor> evidenceReactor_;
  std::shared_ptr<proxy::AppConns> proxyApp_;
  std::shared_ptr<state::txindex::TxIndexer> txIndexer_;
  std::shared_ptr<state::txindex::IndexerService> indexerService_;
  std::unique_ptr<platform::http::Server> prometheusSrv_;
  std::shared_ptr<privval::SignerListenerEndpoint> signerEndpoint_;  // the remote signer's, if any
  // The RPC servers: route table, codec, event routes, listeners and their serving threads.
  struct RPCServers;
  std::shared_ptr<RPCServers> rpc_;
  std::shared_ptr<rpc::core::Environment> rpcEnv_ = std::make_shared<rpc::core::Environment>();
};

// Builds the node (not started). Errors are returned with the texts of each step.
platform::Result<std::shared_ptr<Node>> NewNode(
    std::shared_ptr<config::Config> config, std::shared_ptr<engine::types::PrivValidator> privValidator,
    p2p::NodeKey nodeKey, std::shared_ptr<proxy::ClientCreator> clientCreator,
    const GenesisDocProvider& genesisDocProvider, const DBProvider& dbProvider,
    const MetricsProvider& metricsProvider, libs::log::LoggerPtr logger, std::vector<Option> options = {});

}  // namespace engine::node
