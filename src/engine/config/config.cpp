#include "engine/config/config.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

namespace engine::config {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string Join(std::initializer_list<const char*> parts) {
  fs::path p;
  for (const char* s : parts) p /= s;
  return p.string();
}

platform::Result<void> Negative(bool negative, const char* key) {
  if (negative) return platform::Err(std::string(key) + " can't be negative");
  return {};
}

#define ZULN_CHECK_NONNEG(cond, key)      \
  do {                                    \
    auto r_ = Negative((cond), key);      \
    if (!r_) return r_;                   \
  } while (0)

platform::Result<void> WrapSection(platform::Result<void> r, const char* section) {
  if (r) return r;
  return platform::Err(platform::Error::Wrap(r.error(), std::string("Error in [") + section + "] section"));
}

}  // namespace

std::string Rootify(const std::string& path, const std::string& root) {
  if (fs::path(path).is_absolute()) return path;
  return (fs::path(root) / path).string();
}

const std::string& DefaultMoniker() {
  static const auto* moniker = new std::string([] {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("anonymous");
    return std::string(buf);
  }());
  return *moniker;
}

std::string BaseConfig::OldPrivValidatorFile() const {
  return Rootify(Join({kDefaultConfigDir, "priv_validator.json"}), RootDir);
}

BaseConfig DefaultBaseConfig() {
  BaseConfig c;
  c.Genesis = Join({kDefaultConfigDir, "genesis.json"});
  c.PrivValidatorKey = Join({kDefaultConfigDir, "priv_validator_key.json"});
  c.PrivValidatorState = Join({kDefaultDataDir, "priv_validator_state.json"});
  c.NodeKey = Join({kDefaultConfigDir, "node_key.json"});
  c.Moniker = DefaultMoniker();
  c.ProxyApp = "tcp://127.0.0.1:26658";
  c.ABCI = "socket";
  c.LogLevel = "main:info,state:info,*:error";
  c.LogFormat = "plain";
  c.ProfListenAddress = "";
  c.FastSyncMode = true;
  c.FilterPeers = false;
  // The name under which the key-value layer offers its LevelDB store.
  c.DBBackend = "goleveldb";
  c.DBPath = kDefaultDataDir;
  return c;
}

platform::Result<void> BaseConfig::ValidateBasic() const {
  if (LogFormat != "plain" && LogFormat != "json") {
    return platform::Err("unknown log_format (must be 'plain' or 'json')");
  }
  return {};
}

RPCConfig DefaultRPCConfig() {
  RPCConfig c;
  c.ListenAddress = "tcp://127.0.0.1:26657";
  c.CORSAllowedMethods = {"HEAD", "GET", "POST"};
  c.CORSAllowedHeaders = {"Origin", "Accept", "Content-Type", "X-Requested-With", "X-Server-Time"};
  c.GRPCMaxOpenConnections = 900;
  c.MaxOpenConnections = 900;
  c.MaxSubscriptionClients = 100;
  c.MaxSubscriptionsPerClient = 5;
  c.TimeoutBroadcastTxCommit = 10s;
  c.MaxBodyBytes = 1000000;
  c.MaxHeaderBytes = 1 << 20;
  return c;
}

std::string RPCConfig::KeyFile() const {
  if (fs::path(TLSKeyFile).is_absolute()) return TLSKeyFile;
  return Rootify((fs::path(kDefaultConfigDir) / TLSKeyFile).string(), RootDir);
}

std::string RPCConfig::CertFile() const {
  if (fs::path(TLSCertFile).is_absolute()) return TLSCertFile;
  return Rootify((fs::path(kDefaultConfigDir) / TLSCertFile).string(), RootDir);
}

platform::Result<void> RPCConfig::ValidateBasic() const {
  ZULN_CHECK_NONNEG(GRPCMaxOpenConnections < 0, "grpc_max_open_connections");
  ZULN_CHECK_NONNEG(MaxOpenConnections < 0, "max_open_connections");
  ZULN_CHECK_NONNEG(MaxSubscriptionClients < 0, "max_subscription_clients");
  ZULN_CHECK_NONNEG(MaxSubscriptionsPerClient < 0, "max_subscriptions_per_client");
  ZULN_CHECK_NONNEG(TimeoutBroadcastTxCommit < 0s, "timeout_broadcast_tx_commit");
  ZULN_CHECK_NONNEG(MaxBodyBytes < 0, "max_body_bytes");
  ZULN_CHECK_NONNEG(MaxHeaderBytes < 0, "max_header_bytes");
  return {};
}

FuzzConnConfig DefaultFuzzConnConfig() {
  FuzzConnConfig c;
  c.Mode = 0;
  c.MaxDelay = 3s;
  c.ProbDropRW = 0.2;
  c.ProbDropConn = 0.00;
  c.ProbSleep = 0.00;
  return c;
}

P2PConfig DefaultP2PConfig() {
  P2PConfig c;
  c.ListenAddress = "tcp://0.0.0.0:26656";
  c.UPNP = false;
  c.AddrBook = Join({kDefaultConfigDir, "addrbook.json"});
  c.AddrBookStrict = true;
  c.MaxNumInboundPeers = 40;
  c.MaxNumOutboundPeers = 10;
  c.PersistentPeersMaxDialPeriod = 0s;
  c.FlushThrottleTimeout = 100ms;
  c.MaxPacketMsgPayloadSize = 1024;
  c.SendRate = 5120000;
  c.RecvRate = 5120000;
  c.PexReactor = true;
  c.SeedMode = false;
  c.AllowDuplicateIP = false;
  c.HandshakeTimeout = 20s;
  c.DialTimeout = 3s;
  c.TestDialFail = false;
  c.TestFuzz = false;
  c.TestFuzzConfig = DefaultFuzzConnConfig();
  return c;
}

platform::Result<void> P2PConfig::ValidateBasic() const {
  ZULN_CHECK_NONNEG(MaxNumInboundPeers < 0, "max_num_inbound_peers");
  ZULN_CHECK_NONNEG(MaxNumOutboundPeers < 0, "max_num_outbound_peers");
  ZULN_CHECK_NONNEG(FlushThrottleTimeout < 0s, "flush_throttle_timeout");
  ZULN_CHECK_NONNEG(PersistentPeersMaxDialPeriod < 0s, "persistent_peers_max_dial_period");
  ZULN_CHECK_NONNEG(MaxPacketMsgPayloadSize < 0, "max_packet_msg_payload_size");
  ZULN_CHECK_NONNEG(SendRate < 0, "send_rate");
  ZULN_CHECK_NONNEG(RecvRate < 0, "recv_rate");
  return {};
}

MempoolConfig DefaultMempoolConfig() {
  MempoolConfig c;
  c.Recheck = true;
  c.Broadcast = true;
  c.WalPath = "";
  c.Size = 5000;
  c.MaxTxsBytes = 1024LL * 1024 * 1024;
  c.CacheSize = 10000;
  c.MaxTxBytes = 1024 * 1024;
  return c;
}

platform::Result<void> MempoolConfig::ValidateBasic() const {
  ZULN_CHECK_NONNEG(Size < 0, "size");
  ZULN_CHECK_NONNEG(MaxTxsBytes < 0, "max_txs_bytes");
  ZULN_CHECK_NONNEG(CacheSize < 0, "cache_size");
  ZULN_CHECK_NONNEG(MaxTxBytes < 0, "max_tx_bytes");
  return {};
}

FastSyncConfig DefaultFastSyncConfig() { return FastSyncConfig{"v0"}; }

platform::Result<void> FastSyncConfig::ValidateBasic() const {
  if (Version == "v0" || Version == "v1") return {};
  return platform::Err("unknown fastsync version " + Version);
}

ConsensusConfig DefaultConsensusConfig() {
  ConsensusConfig c;
  c.WalPath = Join({kDefaultDataDir, "cs.wal", "wal"});
  c.TimeoutPropose = 3000ms;
  c.TimeoutProposeDelta = 500ms;
  c.TimeoutPrevote = 1000ms;
  c.TimeoutPrevoteDelta = 500ms;
  c.TimeoutPrecommit = 1000ms;
  c.TimeoutPrecommitDelta = 500ms;
  c.TimeoutCommit = 1000ms;
  c.SkipTimeoutCommit = false;
  c.CreateEmptyBlocks = true;
  c.CreateEmptyBlocksInterval = 0s;
  c.PeerGossipSleepDuration = 100ms;
  c.PeerQueryMaj23SleepDuration = 2000ms;
  return c;
}

std::string ConsensusConfig::WalFile() const {
  if (!walFile.empty()) return walFile;
  return Rootify(WalPath, RootDir);
}

platform::Result<void> ConsensusConfig::ValidateBasic() const {
  ZULN_CHECK_NONNEG(TimeoutPropose < 0s, "timeout_propose");
  ZULN_CHECK_NONNEG(TimeoutProposeDelta < 0s, "timeout_propose_delta");
  ZULN_CHECK_NONNEG(TimeoutPrevote < 0s, "timeout_prevote");
  ZULN_CHECK_NONNEG(TimeoutPrevoteDelta < 0s, "timeout_prevote_delta");
  ZULN_CHECK_NONNEG(TimeoutPrecommit < 0s, "timeout_precommit");
  ZULN_CHECK_NONNEG(TimeoutPrecommitDelta < 0s, "timeout_precommit_delta");
  ZULN_CHECK_NONNEG(TimeoutCommit < 0s, "timeout_commit");
  ZULN_CHECK_NONNEG(CreateEmptyBlocksInterval < 0s, "create_empty_blocks_interval");
  ZULN_CHECK_NONNEG(PeerGossipSleepDuration < 0s, "peer_gossip_sleep_duration");
  ZULN_CHECK_NONNEG(PeerQueryMaj23SleepDuration < 0s, "peer_query_maj23_sleep_duration");
  return {};
}

TxIndexConfig DefaultTxIndexConfig() { return TxIndexConfig{"kv", "", false}; }

InstrumentationConfig DefaultInstrumentationConfig() {
  return InstrumentationConfig{false, ":26660", 3, "zidudodaro"};
}

platform::Result<void> InstrumentationConfig::ValidateBasic() const {
  ZULN_CHECK_NONNEG(MaxOpenConnections < 0, "max_open_connections");
  return {};
}

Config DefaultConfig() {
  Config c;
  static_cast<BaseConfig&>(c) = DefaultBaseConfig();
  c.RPC = std::make_shared<RPCConfig>(DefaultRPCConfig());
  c.P2P = std::make_shared<P2PConfig>(DefaultP2PConfig());
  c.Mempool = std::make_shared<MempoolConfig>(DefaultMempoolConfig());
  c.FastSync = std::make_shared<FastSyncConfig>(DefaultFastSyncConfig());
  c.Consensus = std::make_shared<ConsensusConfig>(DefaultConsensusConfig());
  c.TxIndex = std::make_shared<TxIndexConfig>(DefaultTxIndexConfig());
  c.Instrumentation = std::make_shared<InstrumentationConfig>(DefaultInstrumentationConfig());
  return c;
}

Config& Config::SetRoot(const std::string& root) {
  RootDir = root;
  RPC->RootDir = root;
  P2P->RootDir = root;
  Mempool->RootDir = root;
  Consensus->RootDir = root;
  return *this;
}

platform::Result<void> Config::ValidateBasic() const {
  if (auto r = BaseConfig::ValidateBasic(); !r) return r;
  if (auto r = WrapSection(RPC->ValidateBasic(), "rpc"); !r) return r;
  if (auto r = WrapSection(P2P->ValidateBasic(), "p2p"); !r) return r;
  if (auto r = WrapSection(Mempool->ValidateBasic(), "mempool"); !r) return r;
  if (auto r = WrapSection(FastSync->ValidateBasic(), "fastsync"); !r) return r;
  if (auto r = WrapSection(Consensus->ValidateBasic(), "consensus"); !r) return r;
  if (auto r = WrapSection(Instrumentation->ValidateBasic(), "instrumentation"); !r) return r;
  return {};
}

}  // namespace engine::config
