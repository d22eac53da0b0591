// The host configuration record and its assembly: options fill a Config (options.h), and
// NewNode turns it into a started host: the swarm over the peer store, the basic host, the
// connection upgrader with its security negotiator and multiplexer negotiator, the transports,
// the listeners, the router and, when the through flag is set, the through NAT traversal. With
// a router the result is a routed host over the basic host; without one, the basic host.
//
// A failure leaves nothing running: from the security step on, the host (and with it the swarm
// and its listeners) is closed before the error returns. The keys stored in the peer store stay.
//
// The through NAT traversal and routing plug in through interfaces: a routing constructor in
// the record, and the traversal's three parts (the address filter, the through transport and
// the through client) registered once at start with RegisterThroughTraversal.
//
// A Config is used by one thread at a time. NewNode runs on the caller's thread (not the
// network pool: closing on failure blocks) and starts no thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "multiaddr/net/filter.h"
#include "p2p/config/constructor.h"
#include "p2p/core/connmgr/connmgr.h"
#include "p2p/core/metrics/bandwidth.h"
#include "p2p/core/routing/routing.h"
#include "p2p/discovery/discovery.h"
#include "p2p/host/basic/basic_host.h"
#include "platform/concurrency/context.h"
#include "platform/log/logger.h"

namespace p2p::swarm {
class Swarm;
}

namespace p2p::config {

struct Config;
// An option: applied to the record, it sets or appends one setting, or refuses.
using Option = std::function<Result<void>(Config&)>;

struct MsSecC {
  config::SecC SecC;
  std::string ID;
};
struct MsMuxC {
  config::MuxC MuxC;
  std::string ID;
};

// Builds the host's NAT manager from its network; the logger is the host's, which the manager
// and its NAT write on.
using NATManagerC =
    std::function<std::shared_ptr<host::basic::NATManager>(core::network::Network&, const platform::log::Logger&)>;
// Builds the host's router once the basic host exists.
using RoutingC = std::function<Result<std::shared_ptr<core::routing::PeerRouting>>(std::shared_ptr<core::host::Host>)>;

struct Config {
  std::string UserAgent;
  core::crypto::PrivKeyPtr PeerKey;
  // Absent and empty lists differ: the fallback defaults fill only absent ones.
  std::optional<std::vector<TptC>> Transports;
  std::optional<std::vector<MsMuxC>> Muxers;
  std::optional<std::vector<MsSecC>> SecurityTransports;
  bool Insecure = false;
  core::pnet::ProtectorPtr Protector;
  std::optional<std::vector<multiaddr::Multiaddr>> ListenAddrs;
  host::basic::AddrsFactory AddrsFactory;
  std::shared_ptr<multiaddr::net::Filters> Filters;
  std::shared_ptr<core::connmgr::ConnManager> ConnManager;
  NATManagerC NATManager;
  std::shared_ptr<core::peerstore::Peerstore> Peerstore;
  std::shared_ptr<core::metrics::Reporter> Reporter;
  // No option sets it: every host serves ping.
  bool DisablePing = false;
  RoutingC Routing;
  // The relay settings are recorded only; assembly builds no relay.
  bool RelayCustom = false;
  bool Relay = false;
  std::vector<int> RelayOpts;
  bool EnableAutoRelay = false;
  std::vector<core::peer::AddrInfo> StaticRelays;
  bool Through = false;
  bool EnableThroughServer = false;
  // Handed to the through client; no option fills it.
  std::vector<core::peer::AddrInfo> StaticThroughs;

  // Applies the options in order, skipping empty ones; the first refusal stops and returns.
  Result<void> Apply(const std::vector<Option>& opts);
  // Assembles and starts the host; `ctx` bounds the swarm's and the host's life. `log` is the
  // parent of the loggers "p2p-config", "swarm2" and "basichost".
  Result<std::shared_ptr<core::host::Host>> NewNode(const platform::concurrency::Context& ctx,
                                                    platform::log::Logger log = {});
};

// The through NAT traversal's parts, as assembly uses them when the record's Through flag is set.
class ThroughTraversal {
 public:
  virtual ~ThroughTraversal() = default;
  // Removes every through address from `addrs`.
  virtual std::vector<multiaddr::Multiaddr> Filter(std::vector<multiaddr::Multiaddr> addrs) = 0;
  // Registers the through transport with the swarm.
  virtual Result<void> AddThroughTransport(swarm::Swarm& s, std::shared_ptr<host::basic::BasicHost> h,
                                           std::shared_ptr<transport::upgrader::Upgrader> u) = 0;
  // The address factory the host of identity `id` is built with. `base` already drops through
  // addresses; the traversal's client, once started for that host, rewrites its output while
  // the node is private, so through addresses are what peers are told. Called before the host
  // exists. The default is `base` itself: a traversal without a client of its own.
  virtual host::basic::AddrsFactory HostAddrsFactory(const core::peer::ID& id, host::basic::AddrsFactory base) {
    (void)id;
    return base;
  }
  // Starts the through client, which lives until `ctx` ends.
  virtual Result<void> NewThroughClient(const platform::concurrency::Context& ctx,
                                        std::shared_ptr<host::basic::BasicHost> h,
                                        std::shared_ptr<discovery::Discovery> d,
                                        std::shared_ptr<core::routing::PeerRouting> router,
                                        std::vector<core::peer::AddrInfo> statics) = 0;
};

// Installs the traversal (once, at start, before any host is built; null removes it). Without
// one, a record with the Through flag fails with ErrNoThroughTraversal.
void RegisterThroughTraversal(std::shared_ptr<ThroughTraversal> t);
// "through NAT traversal is not available"
const platform::Error& ErrNoThroughTraversal();

}  // namespace p2p::config
