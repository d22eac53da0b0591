// Reading the engine configuration file: the keys of the template, each onto its field. A
// key the file leaves out keeps the value the configuration had; a key of the wrong type is an
// error naming the key.
#include <toml++/toml.h>

#include <fmt/format.h>

#include "engine/config/toml.h"
#include "platform/gotext/duration.h"

namespace engine::config {

namespace {

class Reader {
 public:
  explicit Reader(const toml::table& root) : root_(root) {}

  const std::optional<platform::Error>& Err() const { return err_; }

  void Text(std::string_view section, std::string_view key, std::string& out) {
    if (auto n = node(section, key)) {
      if (auto v = n->value<std::string>()) out = *v;
      else fail(section, key, "a text");
    }
  }
  void Flag(std::string_view section, std::string_view key, bool& out) {
    if (auto n = node(section, key)) {
      if (auto v = n->value<bool>()) out = *v;
      else fail(section, key, "true or false");
    }
  }
  template <class T>
  void Int(std::string_view section, std::string_view key, T& out) {
    if (auto n = node(section, key)) {
      auto v = n->value<int64_t>();
      if (!v || (std::is_unsigned_v<T> && *v < 0) ||
          static_cast<int64_t>(static_cast<T>(*v)) != *v) {
        fail(section, key, "an integer in range");
        return;
      }
      out = static_cast<T>(*v);
    }
  }
  void Dur(std::string_view section, std::string_view key, Duration& out) {
    if (auto n = node(section, key)) {
      auto v = n->value<std::string>();
      if (!v) return fail(section, key, "a duration text");
      auto d = platform::gotext::ParseDuration(*v);
      if (!d) return fail(section, key, "a duration text");
      out = Duration(*d);
    }
  }
  void List(std::string_view section, std::string_view key, std::vector<std::string>& out) {
    if (auto n = node(section, key)) {
      auto* arr = n->as_array();
      if (!arr) return fail(section, key, "a list of texts");
      std::vector<std::string> items;
      for (const auto& e : *arr) {
        auto v = e.value<std::string>();
        if (!v) return fail(section, key, "a list of texts");
        items.push_back(*v);
      }
      out = std::move(items);
    }
  }

 private:
  const toml::node* node(std::string_view section, std::string_view key) {
    if (err_) return nullptr;
    const toml::table* t = &root_;
    if (!section.empty()) {
      t = root_[section].as_table();
      if (!t) return nullptr;
    }
    return t->get(key);
  }
  void fail(std::string_view section, std::string_view key, std::string_view want) {
    if (err_) return;
    err_ = platform::Error(fmt::format("{}{}{}: expected {}", section, section.empty() ? "" : ".", key, want));
  }

  const toml::table& root_;
  std::optional<platform::Error> err_;
};

}  // namespace

platform::Result<void> ReadConfigFile(const std::string& path, Config& c) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    return platform::Err(fmt::format("{}: {}", path, e.description()));
  }
  RPCConfig& rpc = *c.RPC;
  P2PConfig& p2p = *c.P2P;
  MempoolConfig& mp = *c.Mempool;
  ConsensusConfig& cs = *c.Consensus;
  Reader r(root);
  auto Text = [&](auto s, auto k, std::string& f) { r.Text(s, k, f); };
  auto Flag = [&](auto s, auto k, bool& f) { r.Flag(s, k, f); };
  auto Int = [&](auto s, auto k, auto& f) { r.Int(s, k, f); };
  auto Dur = [&](auto s, auto k, Duration& f) { r.Dur(s, k, f); };
  auto List = [&](auto s, auto k, std::vector<std::string>& f) { r.List(s, k, f); };
  Text("", "proxy_app", c.ProxyApp);
  Text("", "moniker", c.Moniker);
  Flag("", "fast_sync", c.FastSyncMode);
  Text("", "db_backend", c.DBBackend);
  Text("", "db_dir", c.DBPath);
  Text("", "log_level", c.LogLevel);
  Text("", "log_format", c.LogFormat);
  Text("", "genesis_file", c.Genesis);
  Text("", "priv_validator_key_file", c.PrivValidatorKey);
  Text("", "priv_validator_state_file", c.PrivValidatorState);
  Text("", "priv_validator_laddr", c.PrivValidatorListenAddr);
  Text("", "node_key_file", c.NodeKey);
  Text("", "abci", c.ABCI);
  Text("", "prof_laddr", c.ProfListenAddress);
  Flag("", "filter_peers", c.FilterPeers);
  Text("rpc", "laddr", rpc.ListenAddress);
  List("rpc", "cors_allowed_origins", rpc.CORSAllowedOrigins);
  List("rpc", "cors_allowed_methods", rpc.CORSAllowedMethods);
  List("rpc", "cors_allowed_headers", rpc.CORSAllowedHeaders);
  Text("rpc", "grpc_laddr", rpc.GRPCListenAddress);
  Int("rpc", "grpc_max_open_connections", rpc.GRPCMaxOpenConnections);
  Flag("rpc", "unsafe", rpc.Unsafe);
  Int("rpc", "max_open_connections", rpc.MaxOpenConnections);
  Int("rpc", "max_subscription_clients", rpc.MaxSubscriptionClients);
  Int("rpc", "max_subscriptions_per_client", rpc.MaxSubscriptionsPerClient);
  Dur("rpc", "timeout_broadcast_tx_commit", rpc.TimeoutBroadcastTxCommit);
  Int("rpc", "max_body_bytes", rpc.MaxBodyBytes);
  Int("rpc", "max_header_bytes", rpc.MaxHeaderBytes);
  Text("rpc", "tls_cert_file", rpc.TLSCertFile);
  Text("rpc", "tls_key_file", rpc.TLSKeyFile);
  Text("p2p", "laddr", p2p.ListenAddress);
  Text("p2p", "external_address", p2p.ExternalAddress);
  Text("p2p", "seeds", p2p.Seeds);
  Text("p2p", "persistent_peers", p2p.PersistentPeers);
  Flag("p2p", "upnp", p2p.UPNP);
  Text("p2p", "addr_book_file", p2p.AddrBook);
  Flag("p2p", "addr_book_strict", p2p.AddrBookStrict);
  Int("p2p", "max_num_inbound_peers", p2p.MaxNumInboundPeers);
  Int("p2p", "max_num_outbound_peers", p2p.MaxNumOutboundPeers);
  Text("p2p", "unconditional_peer_ids", p2p.UnconditionalPeerIDs);
  Dur("p2p", "persistent_peers_max_dial_period", p2p.PersistentPeersMaxDialPeriod);
  Dur("p2p", "flush_throttle_timeout", p2p.FlushThrottleTimeout);
  Int("p2p", "max_packet_msg_payload_size", p2p.MaxPacketMsgPayloadSize);
  Int("p2p", "send_rate", p2p.SendRate);
  Int("p2p", "recv_rate", p2p.RecvRate);
  Flag("p2p", "pex", p2p.PexReactor);
  Flag("p2p", "seed_mode", p2p.SeedMode);
  Text("p2p", "private_peer_ids", p2p.PrivatePeerIDs);
  Flag("p2p", "allow_duplicate_ip", p2p.AllowDuplicateIP);
  Dur("p2p", "handshake_timeout", p2p.HandshakeTimeout);
  Dur("p2p", "dial_timeout", p2p.DialTimeout);
  Flag("mempool", "recheck", mp.Recheck);
  Flag("mempool", "broadcast", mp.Broadcast);
  Text("mempool", "wal_dir", mp.WalPath);
  Int("mempool", "size", mp.Size);
  Int("mempool", "max_txs_bytes", mp.MaxTxsBytes);
  Int("mempool", "cache_size", mp.CacheSize);
  Int("mempool", "max_tx_bytes", mp.MaxTxBytes);
  Text("fastsync", "version", c.FastSync->Version);
  Text("consensus", "wal_file", cs.WalPath);
  Dur("consensus", "timeout_propose", cs.TimeoutPropose);
  Dur("consensus", "timeout_propose_delta", cs.TimeoutProposeDelta);
  Dur("consensus", "timeout_prevote", cs.TimeoutPrevote);
  Dur("consensus", "timeout_prevote_delta", cs.TimeoutPrevoteDelta);
  Dur("consensus", "timeout_precommit", cs.TimeoutPrecommit);
  Dur("consensus", "timeout_precommit_delta", cs.TimeoutPrecommitDelta);
  Dur("consensus", "timeout_commit", cs.TimeoutCommit);
  Flag("consensus", "skip_timeout_commit", cs.SkipTimeoutCommit);
  Flag("consensus", "create_empty_blocks", cs.CreateEmptyBlocks);
  Dur("consensus", "create_empty_blocks_interval", cs.CreateEmptyBlocksInterval);
  Dur("consensus", "peer_gossip_sleep_duration", cs.PeerGossipSleepDuration);
  Dur("consensus", "peer_query_maj23_sleep_duration", cs.PeerQueryMaj23SleepDuration);
  Text("tx_index", "indexer", c.TxIndex->Indexer);
  Text("tx_index", "index_keys", c.TxIndex->IndexKeys);
  Flag("tx_index", "index_all_keys", c.TxIndex->IndexAllKeys);
  Flag("instrumentation", "prometheus", c.Instrumentation->Prometheus);
  Text("instrumentation", "prometheus_listen_addr", c.Instrumentation->PrometheusListenAddr);
  Int("instrumentation", "max_open_connections", c.Instrumentation->MaxOpenConnections);
  Text("instrumentation", "namespace", c.Instrumentation->Namespace);
  if (r.Err()) return std::unexpected(*r.Err());
  return {};
}

}  // namespace engine::config
