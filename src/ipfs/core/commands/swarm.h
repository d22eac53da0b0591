// The swarm command group: the node's connections, the addresses it knows and its own, opening
// and closing connections on request, and the address filters that block IP networks (in the
// live swarm and in the configuration's "Swarm.AddrFilters").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "multiaddr/madns/madns.h"
#include "multiaddr/multiaddr.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/context.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

using platform::Result;

struct streamInfo {
  std::string Protocol;
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.streamInfo",
                                  platform::json::Field("Protocol", &streamInfo::Protocol));
  }
};

struct connInfo {
  std::string Addr;
  std::string Peer;
  std::string Latency;
  std::string Muxer;
  int Direction = 0;
  std::vector<streamInfo> Streams;  // null unless asked for and not empty
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("commands.connInfo", Field("Addr", &connInfo::Addr),
                                  Field("Peer", &connInfo::Peer),
                                  Field("Latency", &connInfo::Latency),
                                  Field("Muxer", &connInfo::Muxer),
                                  Field("Direction", &connInfo::Direction),
                                  Field("Streams", &connInfo::Streams));
  }
};

struct connInfos {
  std::vector<connInfo> Peers;  // sorted by Addr; null when there is no connection
  static constexpr std::string_view kTypeName = "*commands.connInfos";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.connInfos",
                                  platform::json::Field("Peers", &connInfos::Peers));
  }
};

struct addrMap {
  // Always an object, {} when no peer is known.
  std::optional<std::map<std::string, std::vector<std::string>>> Addrs;
  static constexpr std::string_view kTypeName = "*commands.addrMap";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.addrMap",
                                  platform::json::Field("Addrs", &addrMap::Addrs));
  }
};

std::shared_ptr<cmds::Command> SwarmCmd();

// The multiaddresses `texts` stand for. Addresses ending in "/p2p/<id>" are kept as they are;
// each other one is resolved through `resolver`, all at once under one 10-second budget (or
// the caller's earlier end), and gives its resolved addresses that end in a peer component
// ("found no ipfs peers at %s" when none does). A text that does not parse fails at once; any
// failed look-up fails the whole call and no address is returned.
Result<std::vector<multiaddr::Multiaddr>> resolveAddresses(
    const platform::concurrency::Context& ctx, const std::vector<std::string>& texts,
    const multiaddr::madns::Resolver& resolver = multiaddr::madns::DefaultResolver());
// resolveAddresses, grouped by peer.
Result<std::vector<p2p::core::peer::AddrInfo>> parseAddresses(
    const platform::concurrency::Context& ctx, const std::vector<std::string>& texts,
    const multiaddr::madns::Resolver& resolver = multiaddr::madns::DefaultResolver());

// The new "Swarm.AddrFilters" after adding `given` to `configured`: the given texts first (each
// once, in order), then the configured ones not given. `added` receives the distinct given
// texts in order.
std::vector<std::string> filtersAdd(const std::vector<std::string>& configured,
                                    const std::vector<std::string>& given,
                                    std::vector<std::string>& added);
// The configured texts without those in `given`; `removed` receives the dropped ones in
// configuration order.
std::vector<std::string> filtersRemove(const std::vector<std::string>& configured,
                                       const std::vector<std::string>& given,
                                       std::vector<std::string>& removed);


}  // namespace ipfs::core::commands
