// Host options and defaults: the front door of host construction. NewWithoutDefaults applies
// a list of options to an empty Config and assembles it (config.h). Each option sets or
// appends one setting; a single-valued setting refuses a second one ("cannot specify multiple
// ..."), and the first refusal stops construction before anything is built.
//
// An option is created by calling its function and does its work when applied; the options
// that take a component (Security, Muxer, Transport) check it when created and carry the
// error, prefixed with the file and line of the call that created the option, until they are
// applied. Options are plain values: any number of records may apply the same one, and the
// values they carry (a key, a peer store) go to each.
//
// FallbackDefaults applies each default only where the record still lacks its setting, in the
// fixed order of the fallback rows; a caller that wants the defaults passes it last.
#pragma once

#include <source_location>
#include <string>
#include <vector>

#include "multiaddr/net/ip.h"
#include "p2p/config/config.h"

namespace p2p::config {

// An error prefixed with the position of `where`: "%s:%d: %s". No error gives none.
std::optional<platform::Error> traceError(std::optional<platform::Error> err, const std::source_location& where);

Result<std::shared_ptr<core::host::Host>> NewWithoutDefaults(const platform::concurrency::Context& ctx,
                                                             const std::vector<Option>& opts,
                                                             platform::log::Logger log = {});
// Applies the options in order, skipping empty ones; the first refusal stops the chain.
Option ChainOptions(std::vector<Option> opts);

Option ListenAddrs(std::vector<multiaddr::Multiaddr> addrs);
Option Security(std::string name, ComponentOr<core::sec::SecureTransport> tpt,
                std::source_location where = std::source_location::current());
Option Muxer(std::string name, ComponentOr<core::mux::Multiplexer> tpt,
             std::source_location where = std::source_location::current());
Option Transport(ComponentOr<core::transport::Transport> tpt,
                 std::source_location where = std::source_location::current());
Option Peerstore(std::shared_ptr<core::peerstore::Peerstore> ps);
Option PrivateNetwork(core::pnet::ProtectorPtr prot);
Option BandwidthReporter(std::shared_ptr<core::metrics::Reporter> rep);
Option Identity(core::crypto::PrivKeyPtr sk);
Option ConnectionManager(std::shared_ptr<core::connmgr::ConnManager> connman);
Option AddrsFactory(host::basic::AddrsFactory factory);
Option EnableRelay(std::vector<int> options = {});
Option DisableRelay();
Option EnableThrough();
Option DisableThrough();
Option EnableAutoRelay();
Option DefaultStaticRelays();
Option FilterAddresses(std::vector<multiaddr::net::IPNet> filters);
Option NATPortMap();
Option NATManager(NATManagerC nm);
Option Routing(RoutingC rt);
Option UserAgent(std::string userAgent);
Option NoSecurity();
Option NoListenAddrs();

// The defaults.
Option DefaultSecurity();    // "/secio/1.0.0" over the host's private key
Option DefaultMuxers();      // "/yamux/1.0.0", then "/mplex/6.7.0"
Option DefaultTransports();  // TCP, then websocket, both over the upgrader
Option DefaultListenAddrs(); // "/ip4/0.0.0.0/tcp/0" and "/ip6/::/tcp/0"
Option RandomIdentity();     // a new RSA key of 2048 bits
Option DefaultPeerstore();   // a new in-memory peer store
Option DefaultEnableRelay(); // EnableRelay without relay options
Option FallbackDefaults();

// The built-in static relay list, in multiaddress text form ("/ip4/.../tcp/4001/p2p/...").
const std::vector<std::string>& DefaultRelays();

}  // namespace p2p::config
