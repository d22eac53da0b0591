#include "engine/config/toml.h"

#include <cstdio>
#include <filesystem>

#include "engine/libs/os/os.h"
#include "platform/gotext/duration.h"

namespace engine::config {

namespace fs = std::filesystem;

namespace {

// Escapes a text as a script string literal (what path values go through before quoting).
std::string ScriptEscape(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < ' ') {
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }
std::string QuotePath(const std::string& s) { return "\"" + ScriptEscape(s) + "\""; }
std::string Bool(bool b) { return b ? "true" : "false"; }
std::string Dur(Duration d) { return "\"" + DurationText(d) + "\""; }

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& it : items) {
    out += "\"";
    for (char c : it) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "\", ";
  }
  return out + "]";
}

}  // namespace

std::string DurationText(Duration d) { return platform::gotext::FormatDuration(d.count()); }

std::string RenderConfigFile(const Config& c) {
  const RPCConfig& rpc = *c.RPC;
  const P2PConfig& p2p = *c.P2P;
  const MempoolConfig& mp = *c.Mempool;
  const ConsensusConfig& cs = *c.Consensus;
  std::string o;
  auto line = [&](const std::string& s) { o += s + "\n"; };
  auto kv = [&](const char* key, const std::string& value) { o += std::string(key) + " = " + value + "\n"; };

  line("# Engine configuration, in the TOML format.");
  line("");
  line("# Every path below is either absolute or relative to the node's home folder.");
  line("");
  line("##### main base config options #####");
  line("");
  line("# Where the application is reached (a TCP or Unix socket address),");
  line("# or the name of an application built into the program");
  kv("proxy_app", Quote(c.ProxyApp));
  line("");
  line("# A readable name for this node");
  kv("moniker", Quote(c.Moniker));
  line("");
  line("# Catch up by fetching blocks from several peers at once when far behind");
  kv("fast_sync", Bool(c.FastSyncMode));
  line("");
  line("# Kind of key-value store for the databases");
  kv("db_backend", Quote(c.DBBackend));
  line("");
  line("# Folder of the databases");
  kv("db_dir", QuotePath(c.DBPath));
  line("");
  line("# Log levels, per module and a default (*)");
  kv("log_level", Quote(c.LogLevel));
  line("");
  line("# Log line format: 'plain' or 'json'");
  kv("log_format", Quote(c.LogFormat));
  line("");
  line("##### additional base config options #####");
  line("");
  line("# Genesis document (initial validators and chain parameters)");
  kv("genesis_file", QuotePath(c.Genesis));
  line("");
  line("# Validator key file");
  kv("priv_validator_key_file", QuotePath(c.PrivValidatorKey));
  line("");
  line("# Last-sign state file of the validator");
  kv("priv_validator_state_file", QuotePath(c.PrivValidatorState));
  line("");
  line("# Address on which to wait for an outside signing process (empty: sign with the key file)");
  kv("priv_validator_laddr", Quote(c.PrivValidatorListenAddr));
  line("");
  line("# Node key file, which identifies the node to its peers");
  kv("node_key_file", QuotePath(c.NodeKey));
  line("");
  line("# How the application is connected: socket or grpc");
  kv("abci", Quote(c.ABCI));
  line("");
  line("# Address of the profiling server (empty: off)");
  kv("prof_laddr", Quote(c.ProfListenAddress));
  line("");
  line("# Ask the application whether to keep each new peer");
  kv("filter_peers", Bool(c.FilterPeers));
  line("");
  line("##### advanced configuration options #####");
  line("");
  line("##### rpc server configuration options #####");
  line("[rpc]");
  line("");
  line("# Address of the RPC server");
  kv("laddr", Quote(rpc.ListenAddress));
  line("");
  line("# Origins allowed to make cross-origin requests");
  kv("cors_allowed_origins", List(rpc.CORSAllowedOrigins));
  line("");
  line("# Methods allowed in cross-origin requests");
  kv("cors_allowed_methods", List(rpc.CORSAllowedMethods));
  line("");
  line("# Headers allowed in cross-origin requests");
  kv("cors_allowed_headers", List(rpc.CORSAllowedHeaders));
  line("");
  line("# Address of the gRPC broadcast server (empty: off)");
  kv("grpc_laddr", Quote(rpc.GRPCListenAddress));
  line("");
  line("# Most gRPC connections at once (0: no limit)");
  kv("grpc_max_open_connections", std::to_string(rpc.GRPCMaxOpenConnections));
  line("");
  line("# Offer the RPC routes that change the node (dialling, flushing the mempool)");
  kv("unsafe", Bool(rpc.Unsafe));
  line("");
  line("# Most RPC connections at once, websockets included (0: no limit)");
  kv("max_open_connections", std::to_string(rpc.MaxOpenConnections));
  line("");
  line("# Most distinct clients subscribed to events");
  kv("max_subscription_clients", std::to_string(rpc.MaxSubscriptionClients));
  line("");
  line("# Most distinct queries per subscribed client");
  kv("max_subscriptions_per_client", std::to_string(rpc.MaxSubscriptionsPerClient));
  line("");
  line("# How long a broadcast-and-commit call waits for its block");
  kv("timeout_broadcast_tx_commit", Dur(rpc.TimeoutBroadcastTxCommit));
  line("");
  line("# Largest request body, in bytes");
  kv("max_body_bytes", std::to_string(rpc.MaxBodyBytes));
  line("");
  line("# Largest request header, in bytes");
  kv("max_header_bytes", std::to_string(rpc.MaxHeaderBytes));
  line("");
  line("# TLS certificate of the RPC server (empty: plain HTTP)");
  kv("tls_cert_file", Quote(rpc.TLSCertFile));
  line("");
  line("# TLS key of the RPC server");
  kv("tls_key_file", Quote(rpc.TLSKeyFile));
  line("");
  line("##### peer to peer configuration options #####");
  line("[p2p]");
  line("");
  line("# Address for incoming peer connections");
  kv("laddr", Quote(p2p.ListenAddress));
  line("");
  line("# Address announced to peers (empty: the listen address)");
  kv("external_address", Quote(p2p.ExternalAddress));
  line("");
  line("# Seed nodes, comma-separated");
  kv("seeds", Quote(p2p.Seeds));
  line("");
  line("# Peers to stay connected to, comma-separated");
  kv("persistent_peers", Quote(p2p.PersistentPeers));
  line("");
  line("# Ask the router for a port mapping");
  kv("upnp", Bool(p2p.UPNP));
  line("");
  line("# Address book file");
  kv("addr_book_file", QuotePath(p2p.AddrBook));
  line("");
  line("# Keep only routable addresses in the address book");
  kv("addr_book_strict", Bool(p2p.AddrBookStrict));
  line("");
  line("# Most inbound peers");
  kv("max_num_inbound_peers", std::to_string(p2p.MaxNumInboundPeers));
  line("");
  line("# Most outbound peers, persistent peers not counted");
  kv("max_num_outbound_peers", std::to_string(p2p.MaxNumOutboundPeers));
  line("");
  line("# Node ids that are always (re)connected, whatever the limits");
  kv("unconditional_peer_ids", Quote(p2p.UnconditionalPeerIDs));
  line("");
  line("# Longest pause between redials of a persistent peer (0: growing back-off)");
  kv("persistent_peers_max_dial_period", Dur(p2p.PersistentPeersMaxDialPeriod));
  line("");
  line("# Delay before buffered messages are flushed to a connection");
  kv("flush_throttle_timeout", Dur(p2p.FlushThrottleTimeout));
  line("");
  line("# Largest payload of one packet, in bytes");
  kv("max_packet_msg_payload_size", std::to_string(p2p.MaxPacketMsgPayloadSize));
  line("");
  line("# Send rate limit, bytes per second");
  kv("send_rate", std::to_string(p2p.SendRate));
  line("");
  line("# Receive rate limit, bytes per second");
  kv("recv_rate", std::to_string(p2p.RecvRate));
  line("");
  line("# Exchange peer addresses with other nodes");
  kv("pex", Bool(p2p.PexReactor));
  line("");
  line("# Run as a seed: crawl for peers, answer address requests, then hang up");
  kv("seed_mode", Bool(p2p.SeedMode));
  line("");
  line("# Peer ids never passed on to other peers, comma-separated");
  kv("private_peer_ids", Quote(p2p.PrivatePeerIDs));
  line("");
  line("# Allow several peers from one IP address");
  kv("allow_duplicate_ip", Bool(p2p.AllowDuplicateIP));
  line("");
  line("# Time limits of peer connections");
  kv("handshake_timeout", Dur(p2p.HandshakeTimeout));
  kv("dial_timeout", Dur(p2p.DialTimeout));
  line("");
  line("##### mempool configuration options #####");
  line("[mempool]");
  line("");
  kv("recheck", Bool(mp.Recheck));
  kv("broadcast", Bool(mp.Broadcast));
  kv("wal_dir", QuotePath(mp.WalPath));
  line("");
  line("# Most transactions in the mempool");
  kv("size", std::to_string(mp.Size));
  line("");
  line("# Most bytes of all transactions in the mempool");
  kv("max_txs_bytes", std::to_string(mp.MaxTxsBytes));
  line("");
  line("# Transactions remembered to drop repeats");
  kv("cache_size", std::to_string(mp.CacheSize));
  line("");
  line("# Largest single transaction, in bytes");
  kv("max_tx_bytes", std::to_string(mp.MaxTxBytes));
  line("");
  line("##### fast sync configuration options #####");
  line("[fastsync]");
  line("");
  line("# Fast sync version: v0 or v1");
  kv("version", Quote(c.FastSync->Version));
  line("");
  line("##### consensus configuration options #####");
  line("[consensus]");
  line("");
  kv("wal_file", QuotePath(cs.WalPath));
  line("");
  kv("timeout_propose", Dur(cs.TimeoutPropose));
  kv("timeout_propose_delta", Dur(cs.TimeoutProposeDelta));
  kv("timeout_prevote", Dur(cs.TimeoutPrevote));
  kv("timeout_prevote_delta", Dur(cs.TimeoutPrevoteDelta));
  kv("timeout_precommit", Dur(cs.TimeoutPrecommit));
  kv("timeout_precommit_delta", Dur(cs.TimeoutPrecommitDelta));
  kv("timeout_commit", Dur(cs.TimeoutCommit));
  line("");
  line("# Go on as soon as every precommit is in");
  kv("skip_timeout_commit", Bool(cs.SkipTimeoutCommit));
  line("");
  line("# Whether to make blocks without transactions, and how often");
  kv("create_empty_blocks", Bool(cs.CreateEmptyBlocks));
  kv("create_empty_blocks_interval", Dur(cs.CreateEmptyBlocksInterval));
  line("");
  line("# Pauses of the consensus gossip");
  kv("peer_gossip_sleep_duration", Dur(cs.PeerGossipSleepDuration));
  kv("peer_query_maj23_sleep_duration", Dur(cs.PeerQueryMaj23SleepDuration));
  line("");
  line("##### transactions indexer configuration options #####");
  line("[tx_index]");
  line("");
  line("# Transaction indexer: \"null\" or \"kv\"");
  kv("indexer", Quote(c.TxIndex->Indexer));
  line("");
  line("# Event keys to index, comma-separated");
  kv("index_keys", Quote(c.TxIndex->IndexKeys));
  line("");
  line("# Index every event key");
  kv("index_all_keys", Bool(c.TxIndex->IndexAllKeys));
  line("");
  line("##### instrumentation configuration options #####");
  line("[instrumentation]");
  line("");
  line("# Serve metrics in the Prometheus text format");
  kv("prometheus", Bool(c.Instrumentation->Prometheus));
  line("");
  line("# Address of the metrics server");
  kv("prometheus_listen_addr", Quote(c.Instrumentation->PrometheusListenAddr));
  line("");
  line("# Most metrics connections at once");
  kv("max_open_connections", std::to_string(c.Instrumentation->MaxOpenConnections));
  line("");
  line("# Prefix of every metric name");
  kv("namespace", Quote(c.Instrumentation->Namespace));
  return o;
}

void EnsureRoot(const std::string& root) {
  for (const auto& dir : {fs::path(root), fs::path(root) / kDefaultConfigDir, fs::path(root) / kDefaultDataDir}) {
    auto r = libs::os::EnsureDir(dir.string(), 0700);
    if (!r) throw platform::Panic(r.error().Text());
  }
  auto path = (fs::path(root) / kDefaultConfigDir / kDefaultConfigFileName).string();
  if (!libs::os::FileExists(path)) WriteConfigFile(path, DefaultConfig());
}

void WriteConfigFile(const std::string& path, const Config& config) {
  std::string text = RenderConfigFile(config);
  libs::os::MustWriteFile(path, platform::AsBytes(text), 0644);
}

}  // namespace engine::config
