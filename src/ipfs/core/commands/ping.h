// The ping command: round trips to another peer over the ping protocol, one answer a second,
// then the average.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ipfs/cmds/command.h"
#include "multiaddr/multiaddr.h"
#include "p2p/core/peer/peer.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

using platform::Result;

struct PingResult {
  bool Success = false;
  int64_t Time = 0;  // nanoseconds
  std::string Text;
  static constexpr std::string_view kTypeName = "commands.PingResult";
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("commands.PingResult", Field("Success", &PingResult::Success),
                                  Field("Time", &PingResult::Time), Field("Text", &PingResult::Text));
  }
};

std::shared_ptr<cmds::Command> PingCmd();

// A peer given as "/…/p2p/<id>" (the transport part, none for the bare peer component) or as
// a bare identity.
struct PeerParam {
  std::optional<multiaddr::Multiaddr> Addr;
  p2p::core::peer::ID ID;
};
Result<PeerParam> ParsePeerParam(std::string_view text);

}  // namespace ipfs::core::commands
