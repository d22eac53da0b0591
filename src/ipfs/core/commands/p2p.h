// The p2p command group: mounting peer-to-peer streams as local TCP connections (forwards and
// services), listing and closing them, and the forwarded streams in flight. Opt-in: the
// configuration's Experimental.Libp2pStreamMounting must be set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "multiaddr/multiaddr.h"
#include "p2p/core/peer/peer.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

using platform::Result;

struct P2PListenerInfoOutput {
  std::string Protocol;
  std::string ListenAddress;
  std::string TargetAddress;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    using O = P2PListenerInfoOutput;
    return platform::json::Fields("commands.P2PListenerInfoOutput", Field("Protocol", &O::Protocol),
                                  Field("ListenAddress", &O::ListenAddress),
                                  Field("TargetAddress", &O::TargetAddress));
  }
};

struct P2PLsOutput {
  std::vector<P2PListenerInfoOutput> Listeners;
  static constexpr std::string_view kTypeName = "*commands.P2PLsOutput";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.P2PLsOutput",
                                  platform::json::Field("Listeners", &P2PLsOutput::Listeners));
  }
};

struct P2PStreamInfoOutput {
  std::string HandlerID;
  std::string Protocol;
  std::string OriginAddress;
  std::string TargetAddress;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    using O = P2PStreamInfoOutput;
    return platform::json::Fields("commands.P2PStreamInfoOutput", Field("HandlerID", &O::HandlerID),
                                  Field("Protocol", &O::Protocol), Field("OriginAddress", &O::OriginAddress),
                                  Field("TargetAddress", &O::TargetAddress));
  }
};

struct P2PStreamsOutput {
  std::vector<P2PStreamInfoOutput> Streams;
  static constexpr std::string_view kTypeName = "*commands.P2PStreamsOutput";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.P2PStreamsOutput",
                                  platform::json::Field("Streams", &P2PStreamsOutput::Streams));
  }
};

std::shared_ptr<cmds::Command> P2PCmd();

// A forward's target: "/…/p2p/<id>" as it is, else resolved through DNS (10 s of its own) to
// the addresses of exactly one peer.
Result<p2p::core::peer::AddrInfo> parseIpfsAddr(std::string_view text);
// The target's tcp (else udp) port must be a number other than 0.
Result<void> checkPort(const multiaddr::Multiaddr& target);

}  // namespace ipfs::core::commands
