// The dht command group: routing operations run directly, each streaming the routing system's
// query events for that operation (closest peers, providers, a peer's addresses, reading and
// writing a value, announcing blocks).
#pragma once

#include <memory>
#include <string>

#include "ipfs/cmds/command.h"
#include "p2p/core/routing/routing.h"

namespace ipfs::core::commands {

using platform::Result;

// One element of a dht command's stream.
struct dhtEvent {
  p2p::core::routing::QueryEvent ev;
  static constexpr std::string_view kTypeName = "*routing.QueryEvent";
  static constexpr std::string_view kXmlName = "QueryEvent";
  Result<std::string> MarshalJSON() const { return ev.MarshalJSON(); }
  Result<void> UnmarshalJSON(std::string_view text) { return ev.UnmarshalJSON(text); }
};

// The largest value `dht put` accepts: what fits a DHT message. A bigger value is refused after
// reading one byte past this, never whole.
size_t MaxDhtValueSize();

// The most providers `dht findprovs` asks the routing for: no DHT node keeps more for one key.
int MaxProvidersAsked();

std::shared_ptr<cmds::Command> DhtCmd();

// A typed-in key as a routing key: "<b58>" gives the decoded bytes; "/<type>/<b58>" gives
// "/<type>/" and the decoded bytes; other shapes fail with "invalid key".
Result<std::string> escapeDhtKey(std::string_view key);

}  // namespace ipfs::core::commands
