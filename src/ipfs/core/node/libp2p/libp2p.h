// The node's networking options: the configuration's swarm, address, discovery, security and
// multiplexer settings turned into an ordered list of host options. A host option is a named
// edit of the host settings (`HostSettings`) that the host builder reads; node construction
// collects the lists in the order of its libp2p group, and the builder applies them in that
// order. The options are plain values: building them starts nothing and opens no socket.
//
// Every function checks its configuration values while the list is built, so a bad setting
// stops node construction before any component exists. The package logger is "p2pnode".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/repo/repo.h"
#include "multiaddr/multiaddr.h"
#include "multiaddr/net/ip.h"
#include "p2p/core/metrics/bandwidth.h"
#include "p2p/pnet/psk.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace ipfs::core::node::libp2p {

using platform::Error;
using platform::Result;

// The node software's agent text, announced by identify: "/zuln/0.5.0-dev/" (no commit text in
// this build).
const std::string& UserAgentText();

// Given the host's current addresses, the addresses to announce.
using AddrsFactoryFunc =
    std::function<std::vector<multiaddr::Multiaddr>(const std::vector<multiaddr::Multiaddr>&)>;

struct ConnMgrSettings {
  int64_t LowWater = 0;
  int64_t HighWater = 0;
  std::chrono::nanoseconds GracePeriod{0};
  bool operator==(const ConnMgrSettings&) const = default;
};

// What the host builder is asked to build.
struct HostSettings {
  bool NoListenAddrs = false;
  std::string UserAgent;
  bool NATPortMap = false;
  bool AutoRelay = false;
  bool DefaultStaticRelays = false;
  bool DefaultTransports = false;
  bool QUICTransport = false;
  bool NoSecurity = false;
  std::vector<std::string> Security;  // security protocol ids, most preferred first
  std::vector<std::string> Muxers;    // multiplexer protocol ids, most preferred first
  int YamuxAcceptBacklog = 0;
  bool YamuxLogToStderr = false;
  std::vector<multiaddr::net::IPNet> Filters;
  AddrsFactoryFunc AddrsFactory;
  bool RelayDisabled = false;
  bool RelayEnabled = false;
  bool RelayDiscovery = false;
  bool RelayHop = false;
  std::optional<bool> Through;
  std::optional<ConnMgrSettings> ConnManager;
  std::shared_ptr<p2p::core::metrics::BandwidthCounter> BandwidthReporter;
  std::optional<p2p::pnet::PSK> PrivateNetwork;
};

// One host option: its name in the host builder ("Security", "Muxer", ...) and its edit.
struct HostOption {
  std::string Name;
  std::function<void(HostSettings&)> Apply;
};

// What one networking constructor contributes.
struct Libp2pOpts {
  std::vector<HostOption> Opts;
};

// Applies the lists in order, after the host option NoListenAddrs (listening starts later).
HostSettings ApplyHostOptions(const std::vector<Libp2pOpts>& lists);

// ---- constructors, one per setting ----

Libp2pOpts UserAgent();
Libp2pOpts DefaultTransports();
Libp2pOpts NatPortMap();
Libp2pOpts AutoRelay();
Libp2pOpts QUIC();

// One FilterAddresses per mask; "incorrectly formatted address filter in config: %s".
Result<Libp2pOpts> AddrFilters(const std::vector<std::string>& filters);

// The announce list (when not empty) or the host's addresses, without the no-announce ones
// (exact addresses or ranges). A text that does not parse gives the parser's error.
Result<AddrsFactoryFunc> makeAddrsFactory(const std::vector<std::string>& announce,
                                          const std::vector<std::string>& noAnnounce);
Result<Libp2pOpts> AddrsFactory(const std::vector<std::string>& announce,
                                const std::vector<std::string>& noAnnounce);

// The multiplexer chain: yamux (accept backlog 512) and, with `mplex`, mplex, in the order of
// `prefs` (LIBP2P_MUX_PREFS split at white space when set and not empty, else yamux then
// mplex). A name that is not available, or named twice, is skipped with the warning
// "unknown or duplicate muxer in LIBP2P_MUX_PREFS: %s", which is also added to `warnings`.
HostOption makeSmuxTransportOption(bool mplex, std::vector<std::string>* warnings = nullptr);
Libp2pOpts SmuxTransport(bool mplex, std::vector<std::string>* warnings = nullptr);

// DisableRelay when disabled, else EnableRelay with discovery (and hop when asked).
Libp2pOpts Relay(bool disable, bool enableHop);
// DisableThrough when `disableThrough`, else EnableThrough.
Libp2pOpts EnableThroughCheck(bool disableThrough);
// NoSecurity (with the warning) when disabled; else SECIO then TLS, or TLS first with
// `preferTLS`.
Libp2pOpts Security(bool enabled, bool preferTLS);
Libp2pOpts ConnectionManager(int64_t low, int64_t high, std::chrono::nanoseconds grace);
// A new counter, reported by the host and handed to the statistics commands.
std::pair<Libp2pOpts, std::shared_ptr<p2p::core::metrics::BandwidthCounter>> BandwidthCounter();

// The swarm key of the repository as a private-network option and its fingerprint; nothing
// for the public network. A bad key: "failed to configure private network: %s".
struct PNetResult {
  Libp2pOpts Opts;
  std::optional<platform::Bytes> Fingerprint;
};
Result<PNetResult> PNet(repo::Repo& r);

// "failure to parse config.Addresses.Swarm: %s" with the whole list in brackets.
Result<std::vector<multiaddr::Multiaddr>> listenAddresses(const std::vector<std::string>& addrs);

// Local discovery: off, or mDNS every `Interval` seconds (0 means 5) under the service tag.
struct DiscoverySettings {
  bool Enabled = false;
  int64_t Interval = 0;
  std::string ServiceTag;
};
inline constexpr const char* kMdnsServiceTag = "_ipfs-discovery._udp";
DiscoverySettings SetupDiscovery(bool enabled, int64_t interval);

// The private-network watchdog's texts, logged every 30 s (first check after 60 s) while the
// node of a private network has no peer.
inline constexpr const char* kPNetNoPeers = "We are in private network and have no peers.";
inline constexpr const char* kPNetMistake = "This might be configuration mistake.";

// The AutoNAT dial-back service's own host options: the private network's, then with QUIC
// the default transports and QUIC. The swarm key's error fails it as it fails PNet.
Result<Libp2pOpts> AutoNATServiceOptions(repo::Repo& r, bool quic);

// Publish-subscribe router chosen by Pubsub.Router ("" or "gossipsub", "floodsub"); another
// value: "unknown pubsub router %s".
struct PubsubSettings {
  std::string Router;  // "gossipsub" or "floodsub"
  bool MessageSigning = true;
  bool StrictSignatureVerification = false;
};
Result<PubsubSettings> PubsubRouter(const std::string& router, bool disableSigning,
                                    bool strictVerification);

// Routing by Routing.Type: "dht" or "" (server DHT), "dhtclient", "none"; another value is
// refused by the runner.
enum class RoutingKind { kDHT, kDHTClient, kNone };
Result<RoutingKind> RoutingOptionFor(const std::string& type);

// The connection manager by Swarm.ConnMgr.Type: none for "none"; 600, 900 and 20 s for "";
// the configured marks and grace period for "basic" ("parsing Swarm.ConnMgr.GracePeriod: %s");
// anything else: "unrecognized ConnMgr.Type: %q".
Result<std::optional<ConnMgrSettings>> ConnMgrFor(const config::ConnMgr& c);

// The experimental switches of the build ("pubsub", "ipnsps", "mplex"); absent reads as false.
struct ExtraOpts {
  bool pubsub = false;
  bool ipnsps = false;
  bool mplex = false;
};

// The libp2p group of node construction, members in order. `Members` names the members that
// this configuration includes (for diagnostics and tests); `HostOpts` holds the host options
// of those members in the same order.
struct LibP2PGroup {
  std::vector<std::string> Members;
  std::vector<Libp2pOpts> HostOpts;
  std::vector<multiaddr::Multiaddr> Listen;
  DiscoverySettings Discovery;
  std::optional<platform::Bytes> PNetFingerprint;
  bool PNetChecker = false;
  bool IpnsPubsubRouter = false;
  std::shared_ptr<p2p::core::metrics::BandwidthCounter> Bandwidth;
  Libp2pOpts AutoNAT;
  std::optional<PubsubSettings> Pubsub;
  bool TopicDiscovery = false;
};

// Checks the connection manager, then the publish-subscribe router, then every address and
// key setting, and assembles the group; the first failure is returned.
Result<LibP2PGroup> LibP2P(const ExtraOpts& extra, bool disableEncryptedConnections,
                           const config::Config& cfg, repo::Repo& r,
                           std::vector<std::string>* muxWarnings = nullptr);

}  // namespace ipfs::core::node::libp2p
