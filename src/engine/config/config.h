// The consensus engine's configuration: a base section and the rpc, p2p, mempool, fastsync,
// consensus, tx_index and instrumentation sections, with every default, the paths derived from
// the root folder and the validation of each section.
//
// The running system reads and writes no configuration file: the chain node takes
// `DefaultConfig()`, sets its root folder, overrides what it needs in memory and then only reads
// the record. A `Config` is a plain value: change it on one thread before sharing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace engine::config {

using Duration = std::chrono::nanoseconds;

inline constexpr const char* kDefaultConfigDir = "config";
inline constexpr const char* kDefaultDataDir = "data";
inline constexpr const char* kDefaultConfigFileName = "config.toml";

// Absolute paths are returned unchanged; others are joined to `root`.
std::string Rootify(const std::string& path, const std::string& root);

struct BaseConfig {
  std::string chainID;
  std::string RootDir;                  // "home"
  std::string ProxyApp;                 // "proxy_app"
  std::string Moniker;                  // "moniker"
  bool FastSyncMode = true;             // "fast_sync"
  std::string DBBackend;                // "db_backend"
  std::string DBPath;                   // "db_dir"
  std::string LogLevel;                 // "log_level"
  std::string LogFormat;                // "log_format"
  std::string Genesis;                  // "genesis_file"
  std::string PrivValidatorKey;         // "priv_validator_key_file"
  std::string PrivValidatorState;       // "priv_validator_state_file"
  std::string PrivValidatorListenAddr;  // "priv_validator_laddr"
  std::string NodeKey;                  // "node_key_file"
  std::string ABCI;                     // "abci"
  std::string ProfListenAddress;        // "prof_laddr"
  bool FilterPeers = false;             // "filter_peers"

  const std::string& ChainID() const { return chainID; }
  std::string GenesisFile() const { return Rootify(Genesis, RootDir); }
  std::string PrivValidatorKeyFile() const { return Rootify(PrivValidatorKey, RootDir); }
  std::string PrivValidatorStateFile() const { return Rootify(PrivValidatorState, RootDir); }
  std::string OldPrivValidatorFile() const;
  std::string NodeKeyFile() const { return Rootify(NodeKey, RootDir); }
  std::string DBDir() const { return Rootify(DBPath, RootDir); }
  platform::Result<void> ValidateBasic() const;
};

struct RPCConfig {
  std::string RootDir;
  std::string ListenAddress;
  std::vector<std::string> CORSAllowedOrigins;
  std::vector<std::string> CORSAllowedMethods;
  std::vector<std::string> CORSAllowedHeaders;
  std::string GRPCListenAddress;
  int64_t GRPCMaxOpenConnections = 0;
  bool Unsafe = false;
  int64_t MaxOpenConnections = 0;
  int64_t MaxSubscriptionClients = 0;
  int64_t MaxSubscriptionsPerClient = 0;
  Duration TimeoutBroadcastTxCommit{0};
  int64_t MaxBodyBytes = 0;
  int64_t MaxHeaderBytes = 0;
  std::string TLSCertFile;
  std::string TLSKeyFile;

  std::string KeyFile() const;
  std::string CertFile() const;
  bool IsTLSEnabled() const { return !TLSCertFile.empty() && !TLSKeyFile.empty(); }
  bool IsCorsEnabled() const { return !CORSAllowedOrigins.empty(); }
  platform::Result<void> ValidateBasic() const;
};

struct FuzzConnConfig {
  int64_t Mode = 0;
  Duration MaxDelay{0};
  double ProbDropRW = 0;
  double ProbDropConn = 0;
  double ProbSleep = 0;
};

struct P2PConfig {
  std::string RootDir;
  std::string ListenAddress;
  std::string ExternalAddress;
  std::string Seeds;
  std::string PersistentPeers;
  bool UPNP = false;
  std::string AddrBook;
  bool AddrBookStrict = true;
  int64_t MaxNumInboundPeers = 0;
  int64_t MaxNumOutboundPeers = 0;
  std::string UnconditionalPeerIDs;
  Duration PersistentPeersMaxDialPeriod{0};
  Duration FlushThrottleTimeout{0};
  int64_t MaxPacketMsgPayloadSize = 0;
  int64_t SendRate = 0;
  int64_t RecvRate = 0;
  bool PexReactor = true;
  bool SeedMode = false;
  std::string PrivatePeerIDs;
  bool AllowDuplicateIP = false;
  Duration HandshakeTimeout{0};
  Duration DialTimeout{0};
  bool TestDialFail = false;
  bool TestFuzz = false;
  FuzzConnConfig TestFuzzConfig;

  std::string AddrBookFile() const { return Rootify(AddrBook, RootDir); }
  platform::Result<void> ValidateBasic() const;
};

struct MempoolConfig {
  std::string RootDir;
  bool Recheck = true;
  bool Broadcast = true;
  std::string WalPath;
  int64_t Size = 0;
  int64_t MaxTxsBytes = 0;
  int64_t CacheSize = 0;
  int64_t MaxTxBytes = 0;

  std::string WalDir() const { return Rootify(WalPath, RootDir); }
  bool WalEnabled() const { return !WalPath.empty(); }
  platform::Result<void> ValidateBasic() const;
};

struct FastSyncConfig {
  std::string Version;
  platform::Result<void> ValidateBasic() const;
};

struct ConsensusConfig {
  std::string RootDir;
  std::string WalPath;
  std::string walFile;
  Duration TimeoutPropose{0};
  Duration TimeoutProposeDelta{0};
  Duration TimeoutPrevote{0};
  Duration TimeoutPrevoteDelta{0};
  Duration TimeoutPrecommit{0};
  Duration TimeoutPrecommitDelta{0};
  Duration TimeoutCommit{0};
  bool SkipTimeoutCommit = false;
  bool CreateEmptyBlocks = true;
  Duration CreateEmptyBlocksInterval{0};
  Duration PeerGossipSleepDuration{0};
  Duration PeerQueryMaj23SleepDuration{0};

  std::string WalFile() const;
  void SetWalFile(std::string f) { walFile = std::move(f); }
  bool WaitForTxs() const { return !CreateEmptyBlocks || CreateEmptyBlocksInterval > Duration(0); }
  Duration Propose(int64_t round) const { return TimeoutPropose + round * TimeoutProposeDelta; }
  Duration Prevote(int64_t round) const { return TimeoutPrevote + round * TimeoutPrevoteDelta; }
  Duration Precommit(int64_t round) const { return TimeoutPrecommit + round * TimeoutPrecommitDelta; }
  template <class TimePoint>
  TimePoint Commit(TimePoint t) const {
    return t + std::chrono::duration_cast<typename TimePoint::duration>(TimeoutCommit);
  }
  platform::Result<void> ValidateBasic() const;
};

struct TxIndexConfig {
  std::string Indexer;
  std::string IndexKeys;
  bool IndexAllKeys = false;
};

struct InstrumentationConfig {
  bool Prometheus = false;
  std::string PrometheusListenAddr;
  int64_t MaxOpenConnections = 0;
  std::string Namespace;
  platform::Result<void> ValidateBasic() const;
};

// The base section's fields sit at the top level.
struct Config : BaseConfig {
  std::shared_ptr<RPCConfig> RPC;
  std::shared_ptr<P2PConfig> P2P;
  std::shared_ptr<MempoolConfig> Mempool;
  std::shared_ptr<FastSyncConfig> FastSync;
  std::shared_ptr<ConsensusConfig> Consensus;
  std::shared_ptr<TxIndexConfig> TxIndex;
  std::shared_ptr<InstrumentationConfig> Instrumentation;

  // Sets the root folder of the base, rpc, p2p, mempool and consensus sections.
  Config& SetRoot(const std::string& root);
  // Base first (unwrapped), then each section wrapped as "Error in [<section>] section".
  platform::Result<void> ValidateBasic() const;
};

BaseConfig DefaultBaseConfig();
RPCConfig DefaultRPCConfig();
P2PConfig DefaultP2PConfig();
FuzzConnConfig DefaultFuzzConnConfig();
MempoolConfig DefaultMempoolConfig();
FastSyncConfig DefaultFastSyncConfig();
ConsensusConfig DefaultConsensusConfig();
TxIndexConfig DefaultTxIndexConfig();
InstrumentationConfig DefaultInstrumentationConfig();
Config DefaultConfig();

// The machine's host name, read once; "anonymous" when it cannot be read.
const std::string& DefaultMoniker();

}  // namespace engine::config
