// The `id` command: the identity, key, addresses and versions of this node or of another peer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/core/node/builder.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

struct IdOutput {
  std::string ID;
  std::string PublicKey;
  std::vector<std::string> Addresses;  // null when empty
  std::string AgentVersion;
  std::string ProtocolVersion;
  static constexpr std::string_view kTypeName = "commands.IdOutput";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.IdOutput", j::Field("ID", &IdOutput::ID),
                     j::Field("PublicKey", &IdOutput::PublicKey),
                     j::Field("Addresses", &IdOutput::Addresses),
                     j::Field("AgentVersion", &IdOutput::AgentVersion),
                     j::Field("ProtocolVersion", &IdOutput::ProtocolVersion));
  }
};

// The message of a remote look-up that needs a running daemon.
extern const char* const kOfflineIdErrorMessage;

platform::Result<IdOutput> printSelf(const node::IpfsNode& n);
platform::Result<IdOutput> printPeer(p2p::core::peerstore::Peerstore& ps, const p2p::core::peer::ID& p);
// The text form: the `format` template filled in, or tab-indented JSON and two line feeds.
std::string idText(const IdOutput& out, const std::string* format);

std::shared_ptr<cmds::Command> IDCmd();

}  // namespace ipfs::core::commands
