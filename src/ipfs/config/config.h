// The IPFS node's configuration record: every setting of the node, stored in the repository as
// the JSON file "config". The record declares its JSON form once (field order, keys, omitted
// empty fields); the file, Clone, FromMap and ToMap all go through that declaration, so keys
// come out in declared order, map keys sorted, "<", ">" and "&" escaped as \u003c \u003e
// \u0026, and keys are read back without regard to letter case.
//
// Lists that the JSON form distinguishes as null or [] are std::optional vectors: nullopt is
// written null, an empty vector [].
//
// The default bootstrap list belongs to the deployed network, not to the program: it is read at
// start from a file (see LoadDefaultBootstrapAddresses) and is empty until then.
//
// Records are plain values; the bootstrap list is guarded and may be read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/error.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace ipfs::config {

using platform::Error;
using platform::Result;
using Generic = nlohmann::ordered_json;

// A list of texts whose JSON form is null when empty, a single string for one element and an
// array otherwise. When read, an array is a list, a string one element (none when empty).
struct Strings {
  std::vector<std::string> v;

  static constexpr std::string_view kGoType = "config.Strings";
  Result<std::string> MarshalJSON() const;
  Result<void> UnmarshalJSON(std::string_view text);
  bool operator==(const Strings&) const = default;
};

// A generic JSON value (Go's interface{} or map[string]interface{}) held behind a pointer so
// that this header needs only the forward declarations of the JSON library. Written with its
// object keys sorted; read with numbers as doubles. With `object_only` (a map field) anything
// but an object or null is refused when read.
class GenericValue {
 public:
  GenericValue();  // null
  explicit GenericValue(const Generic& v, bool object_only = false);
  // A null value of a map field.
  static GenericValue MapField();
  GenericValue(const GenericValue&);
  GenericValue& operator=(const GenericValue&);
  ~GenericValue();

  Generic& get() { return *v_; }
  const Generic& get() const { return *v_; }
  bool IsNull() const;

  static constexpr std::string_view kGoType = "interface {}";
  Result<std::string> MarshalJSON() const;
  Result<void> UnmarshalJSON(std::string_view text);

 private:
  std::unique_ptr<Generic> v_;
  bool object_only_ = false;
};

struct Identity {
  std::string PeerID;
  std::string PrivKey;  // standard Base64 of the marshalled private key

  // Decodes PrivKey; the passphrase is not used.
  Result<p2p::core::crypto::PrivKeyPtr> DecodePrivateKey(std::string_view passphrase) const;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Identity", Field("PeerID", &Identity::PeerID),
                                  Field("PrivKey", &Identity::PrivKey).OmitEmpty());
  }
};

struct Datastore {
  std::string StorageMax;
  int64_t StorageGCWatermark = 0;
  std::string GCPeriod;
  std::string Type;
  std::string Path;
  bool NoSync = false;
  std::optional<platform::json::RawMessage> Params;
  GenericValue Spec = GenericValue::MapField();
  bool HashOnRead = false;
  int64_t BloomFilterSize = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields(
        "config.Datastore", Field("StorageMax", &Datastore::StorageMax),
        Field("StorageGCWatermark", &Datastore::StorageGCWatermark),
        Field("GCPeriod", &Datastore::GCPeriod), Field("Type", &Datastore::Type).OmitEmpty(),
        Field("Path", &Datastore::Path).OmitEmpty(),
        Field("NoSync", &Datastore::NoSync).OmitEmpty(),
        Field("Params", &Datastore::Params).OmitEmpty(), Field("Spec", &Datastore::Spec),
        Field("HashOnRead", &Datastore::HashOnRead),
        Field("BloomFilterSize", &Datastore::BloomFilterSize));
  }
};

using OptList = std::optional<std::vector<std::string>>;
using Headers = std::optional<std::map<std::string, std::vector<std::string>>>;

struct Addresses {
  OptList Swarm;
  OptList Announce;
  OptList NoAnnounce;
  Strings API;
  Strings Gateway;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields(
        "config.Addresses", Field("Swarm", &Addresses::Swarm),
        Field("Announce", &Addresses::Announce), Field("NoAnnounce", &Addresses::NoAnnounce),
        Field("API", &Addresses::API), Field("Gateway", &Addresses::Gateway));
  }
};

struct Mounts {
  std::string IPFS;
  std::string IPNS;
  bool FuseAllowOther = false;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Mounts", Field("IPFS", &Mounts::IPFS),
                                  Field("IPNS", &Mounts::IPNS),
                                  Field("FuseAllowOther", &Mounts::FuseAllowOther));
  }
};

struct MDNS {
  bool Enabled = false;
  int64_t Interval = 0;  // seconds between queries

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.MDNS", Field("Enabled", &MDNS::Enabled),
                                  Field("Interval", &MDNS::Interval));
  }
};

struct Discovery {
  config::MDNS MDNS;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Discovery", Field("MDNS", &Discovery::MDNS));
  }
};

struct Routing {
  std::string Type;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Routing", Field("Type", &Routing::Type));
  }
};

struct Ipns {
  std::string RepublishPeriod;
  std::string RecordLifetime;
  int64_t ResolveCacheSize = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Ipns", Field("RepublishPeriod", &Ipns::RepublishPeriod),
                                  Field("RecordLifetime", &Ipns::RecordLifetime),
                                  Field("ResolveCacheSize", &Ipns::ResolveCacheSize));
  }
};

struct Gateway {
  Headers HTTPHeaders;
  std::string RootRedirect;
  bool Writable = false;
  OptList PathPrefixes;
  OptList APICommands;
  bool NoFetch = false;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields(
        "config.Gateway", Field("HTTPHeaders", &Gateway::HTTPHeaders),
        Field("RootRedirect", &Gateway::RootRedirect), Field("Writable", &Gateway::Writable),
        Field("PathPrefixes", &Gateway::PathPrefixes),
        Field("APICommands", &Gateway::APICommands), Field("NoFetch", &Gateway::NoFetch));
  }
};

struct API {
  Headers HTTPHeaders;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.API", Field("HTTPHeaders", &API::HTTPHeaders));
  }
};

struct ConnMgr {
  std::string Type;
  int64_t LowWater = 0;
  int64_t HighWater = 0;
  std::string GracePeriod;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.ConnMgr", Field("Type", &ConnMgr::Type),
                                  Field("LowWater", &ConnMgr::LowWater),
                                  Field("HighWater", &ConnMgr::HighWater),
                                  Field("GracePeriod", &ConnMgr::GracePeriod));
  }
};

struct SwarmConfig {
  OptList AddrFilters;
  bool DisableBandwidthMetrics = false;
  bool DisableNatPortMap = false;
  bool DisableRelay = false;
  bool EnableRelayHop = false;
  bool EnableAutoRelay = false;
  config::ConnMgr ConnMgr;
  bool DisableThrough = false;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    using S = SwarmConfig;
    return platform::json::Fields(
        "config.SwarmConfig", Field("AddrFilters", &S::AddrFilters),
        Field("DisableBandwidthMetrics", &S::DisableBandwidthMetrics),
        Field("DisableNatPortMap", &S::DisableNatPortMap),
        Field("DisableRelay", &S::DisableRelay), Field("EnableRelayHop", &S::EnableRelayHop),
        Field("EnableAutoRelay", &S::EnableAutoRelay), Field("ConnMgr", &S::ConnMgr),
        Field("DisableThrough", &S::DisableThrough));
  }
};

struct PubsubConfig {
  std::string Router;
  bool DisableSigning = false;
  bool StrictSignatureVerification = false;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    using S = PubsubConfig;
    return platform::json::Fields(
        "config.PubsubConfig", Field("Router", &S::Router),
        Field("DisableSigning", &S::DisableSigning),
        Field("StrictSignatureVerification", &S::StrictSignatureVerification));
  }
};

struct Provider {
  std::string Strategy;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Provider", Field("Strategy", &Provider::Strategy));
  }
};

struct Reprovider {
  std::string Interval;
  std::string Strategy;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Reprovider", Field("Interval", &Reprovider::Interval),
                                  Field("Strategy", &Reprovider::Strategy));
  }
};

struct Experiments {
  bool FilestoreEnabled = false;
  bool UrlstoreEnabled = false;
  bool ShardingEnabled = false;
  bool Libp2pStreamMounting = false;
  bool P2pHttpProxy = false;
  bool QUIC = false;
  bool PreferTLS = false;
  bool StrategicProviding = false;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    using E = Experiments;
    return platform::json::Fields(
        "config.Experiments", Field("FilestoreEnabled", &E::FilestoreEnabled),
        Field("UrlstoreEnabled", &E::UrlstoreEnabled),
        Field("ShardingEnabled", &E::ShardingEnabled),
        Field("Libp2pStreamMounting", &E::Libp2pStreamMounting),
        Field("P2pHttpProxy", &E::P2pHttpProxy), Field("QUIC", &E::QUIC),
        Field("PreferTLS", &E::PreferTLS), Field("StrategicProviding", &E::StrategicProviding));
  }
};

struct Plugin {
  bool Disabled = false;
  GenericValue Config;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Plugin", Field("Disabled", &Plugin::Disabled),
                                  Field("Config", &Plugin::Config));
  }
};

struct Plugins {
  std::optional<std::map<std::string, Plugin>> Plugins;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("config.Plugins", Field("Plugins", &Plugins::Plugins));
  }
};

struct Config {
  config::Identity Identity;
  config::Datastore Datastore;
  config::Addresses Addresses;
  config::Mounts Mounts;
  config::Discovery Discovery;
  config::Routing Routing;
  config::Ipns Ipns;
  OptList Bootstrap;
  config::Gateway Gateway;
  config::API API;
  SwarmConfig Swarm;
  PubsubConfig Pubsub;
  config::Provider Provider;
  config::Reprovider Reprovider;
  Experiments Experimental;
  config::Plugins Plugins;

  // ParseBootstrapPeers of Bootstrap.
  Result<std::vector<p2p::core::peer::AddrInfo>> BootstrapPeers() const;
  // Bootstrap = BootstrapPeerStrings(peers).
  void SetBootstrapPeers(const std::vector<p2p::core::peer::AddrInfo>& peers);
  // A deep copy through the JSON form. Errors: "failure to encode config: %s",
  // "failure to decode config: %s".
  Result<Config> Clone() const;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    using C = Config;
    return platform::json::Fields(
        "config.Config", Field("Identity", &C::Identity), Field("Datastore", &C::Datastore),
        Field("Addresses", &C::Addresses), Field("Mounts", &C::Mounts),
        Field("Discovery", &C::Discovery), Field("Routing", &C::Routing),
        Field("Ipns", &C::Ipns), Field("Bootstrap", &C::Bootstrap),
        Field("Gateway", &C::Gateway), Field("API", &C::API), Field("Swarm", &C::Swarm),
        Field("Pubsub", &C::Pubsub), Field("Provider", &C::Provider),
        Field("Reprovider", &C::Reprovider), Field("Experimental", &C::Experimental),
        Field("Plugins", &C::Plugins));
  }
};

// The JSON text of the record, indented by two spaces, no prefix and no final new line.
Result<std::string> Marshal(const Config& c);

// Builds the complete default record with a new RSA identity of `bits` bits, writing the
// progress texts to `out`. A size below the key services' minimum fails before anything is
// written.
Result<Config> Init(std::ostream& out, int bits);
// The same over a given private key (tests use a fixed one): writes only "peer identity: %s".
Result<Config> InitWithKey(std::ostream& out, const p2p::core::crypto::PrivKeyPtr& key);

// The default datastore section; a fresh tree at each call.
config::Datastore DefaultDatastoreConfig();

// The default bootstrap list: network data, empty until LoadDefaultBootstrapAddresses or
// SetDefaultBootstrapAddresses fills it.
std::vector<std::string> DefaultBootstrapAddresses();
void SetDefaultBootstrapAddresses(std::vector<std::string> addrs);
// The file name looked for beside the program: one multiaddress per line; blank lines and lines
// starting with "#" are skipped.
inline constexpr const char* kBootstrapPeersFile = "ipfs_bootstrap_peers.txt";
// Reads the list from `path`: a missing file leaves the list empty; a file that cannot be read,
// or a line that is not a peer address with "/p2p/", fails naming the file (the start stops).
Result<void> LoadDefaultBootstrapAddresses(const std::filesystem::path& path);

// ParseBootstrapPeers of the default list; a bad entry gives
// "failed to parse hardcoded bootstrap peers: %s\nThis is a problem with the ipfs codebase. ...".
Result<std::vector<p2p::core::peer::AddrInfo>> DefaultBootstrapPeers();
// Parses every text (the first failure is returned) and groups the addresses by peer.
Result<std::vector<p2p::core::peer::AddrInfo>> ParseBootstrapPeers(
    const std::vector<std::string>& addrs);
// Each address of each record followed by "/p2p/<id>"; "/p2p/<id>" for a record without one.
std::vector<std::string> BootstrapPeerStrings(const std::vector<p2p::core::peer::AddrInfo>& peers);

// The generic map of the record's JSON form (numbers become doubles), and back.
Result<Generic> ToMap(const Config& c);
Result<Config> FromMap(const Generic& m);

// A text: itself with leading and trailing new lines removed; anything else: its JSON indented
// by two spaces.
Result<std::string> HumanOutput(const Generic& v);

// `root` (PathRoot() when empty) joined with `file`.
Result<std::string> Path(const std::string& root, const std::string& file);
// $IPFS_PATH when set and not empty, else "~/.ipfs" with the home folder expanded.
Result<std::string> PathRoot();

// The port the system picks for a TCP listener on "[::]:0" (the listener is closed again).
Result<int> getAvailablePort();

}  // namespace ipfs::config
