// The environment that every RPC route handler reads: the node's stores, pools, consensus state,
// switch, event bus and settings, plus the shared steps of the handlers (height resolution and
// paging).
//
// The node fills one Environment before it opens its RPC listeners and never changes it
// afterwards, so handlers read it without a lock; the components guard themselves. Each node
// has its own Environment (several nodes may run in one process), and the route table is built
// over one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/config.h"
#include "engine/crypto/crypto.h"
#include "engine/libs/log/logger.h"
#include "engine/mempool/mempool.h"
#include "engine/p2p/node_info.h"
#include "engine/p2p/peer_set.h"
#include "engine/proxy/app_conn.h"
#include "engine/state/execution.h"
#include "engine/state/services.h"
#include "engine/state/state.h"
#include "engine/state/txindex/indexer.h"
#include "engine/types/event_bus.h"
#include "engine/types/genesis.h"
#include "engine/types/validator.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"
#include "platform/kv/db.h"

namespace engine::rpc::core {

// What the handlers read of the consensus state machine; every call takes its read lock.
class Consensus {
 public:
  virtual ~Consensus() = default;
  virtual int64_t GetLastHeight() const = 0;
  virtual platform::Result<std::string> GetRoundStateJSON() const = 0;
  virtual platform::Result<std::string> GetRoundStateSimpleJSON() const = 0;
  virtual state::State GetState() const = 0;
  virtual std::pair<int64_t, std::vector<engine::types::ValidatorPtr>> GetValidators() const = 0;
};

// What the handlers read of the node as a network endpoint.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool IsListening() const = 0;
  virtual std::vector<std::string> Listeners() const = 0;
  virtual p2p::DefaultNodeInfo NodeInfo() const = 0;
};

// What the handlers use of the switch.
class PeerSwitch {
 public:
  virtual ~PeerSwitch() = default;
  virtual platform::Result<void> AddPersistentPeers(const std::vector<std::string>& addrs) = 0;
  virtual platform::Result<void> DialPeersAsync(const std::vector<std::string>& addrs) = 0;
  virtual const p2p::IPeerSet& Peers() const = 0;
};

// The consensus reactor, asked whether fast sync is still running.
class ConsensusReactor {
 public:
  virtual ~ConsensusReactor() = default;
  virtual bool FastSync() const = 0;
};

// What a handler knows of the call it serves.
struct CallContext {
  // The caller's address (host:port): the HTTP request's remote address, or the websocket
  // connection's; empty when the call came from inside the process. It is the subscriber id of
  // event subscriptions.
  std::string RemoteAddr;
  // Ends when the caller goes away (the websocket connection closes); Background otherwise.
  platform::concurrency::Context Ctx = platform::concurrency::Background();
};

struct Environment {
  std::shared_ptr<platform::kv::DB> StateDB;
  std::shared_ptr<state::BlockStore> BlockStore;
  std::shared_ptr<state::EvidencePool> EvidencePool;
  std::shared_ptr<Consensus> ConsensusState;
  std::shared_ptr<PeerSwitch> P2PPeers;
  std::shared_ptr<Transport> P2PTransport;
  crypto::PubKeyPtr PubKey;
  std::shared_ptr<engine::types::GenesisDoc> GenDoc;
  std::shared_ptr<state::txindex::TxIndexer> TxIndexer;
  std::shared_ptr<ConsensusReactor> ConsensusReactorView;
  std::shared_ptr<engine::types::EventBus> EventBus;
  std::shared_ptr<mempool::Mempool> Mempool;
  std::shared_ptr<proxy::AppConnQuery> ProxyAppQuery;
  libs::log::LoggerPtr Logger = libs::log::NewNopLogger();
  config::RPCConfig Config = config::DefaultRPCConfig();
  // The node's data folder, where the operator routes write profiles; empty refuses them.
  std::string DataDir;

  // True when the index keeps nothing (indexing is off).
  bool TxIndexDisabled() const;
};

// The height a route serves: `requested` when given and within 1..current, else the errors
// "height must be greater than 0" and "height must be less than or equal to the current
// blockchain height"; no request means `current`.
platform::Result<int64_t> getHeight(int64_t current, std::optional<int64_t> requested);

// A per-page (or limit) below 1 becomes 30, above 100 becomes 100.
int64_t validatePerPage(int64_t perPage);

// The page to serve of `total` entries: page 0 means 1; outside 1..pages the error
// "page should be within [0, %d] range, given %d".
platform::Result<int64_t> validatePage(int64_t page, int64_t perPage, int64_t total);

// (page - 1) * perPage, at least 0.
int64_t validateSkipCount(int64_t page, int64_t perPage);

inline constexpr int64_t kDefaultPerPage = 30;
inline constexpr int64_t kMaxPerPage = 100;
// Subscribing (broadcast_tx_commit, subscribe) may take at most this long.
inline constexpr auto kSubscribeTimeout = std::chrono::seconds(5);

}  // namespace engine::rpc::core
