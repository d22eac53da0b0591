// The handshake record that two nodes exchange once their secret connection is up, its binary
// and JSON forms, and the checks that a received record must pass. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/libs/bytes/hex_bytes.h"
#include "engine/p2p/netaddress.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::p2p {

inline constexpr int maxNumChannels = 16;
// The largest received record, its length prefix included.
inline constexpr size_t maxNodeInfoSize = 10240;

struct ProtocolVersion {
  uint64_t P2P = 0;
  uint64_t Block = 0;
  uint64_t App = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("p2p.ProtocolVersion", a::Field(1, "p2p", &ProtocolVersion::P2P),
                     a::Field(2, "block", &ProtocolVersion::Block), a::Field(3, "app", &ProtocolVersion::App));
  }
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

inline ProtocolVersion NewProtocolVersion(uint64_t p2p, uint64_t block, uint64_t app) {
  return ProtocolVersion{p2p, block, app};
}

struct DefaultNodeInfoOther {
  std::string TxIndex;
  std::string RPCAddress;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("p2p.DefaultNodeInfoOther", a::Field(1, "tx_index", &DefaultNodeInfoOther::TxIndex),
                     a::Field(2, "rpc_address", &DefaultNodeInfoOther::RPCAddress));
  }
  friend bool operator==(const DefaultNodeInfoOther&, const DefaultNodeInfoOther&) = default;
};

struct DefaultNodeInfo {
  p2p::ProtocolVersion ProtocolVersion;
  p2p::ID DefaultNodeID;
  std::string ListenAddr;
  std::string Network;
  std::string Version;
  libs::bytes::HexBytes Channels;
  std::string Moniker;
  DefaultNodeInfoOther Other;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("p2p.DefaultNodeInfo", a::Field(1, "protocol_version", &DefaultNodeInfo::ProtocolVersion),
                     a::Field(2, "id", &DefaultNodeInfo::DefaultNodeID),
                     a::Field(3, "listen_addr", &DefaultNodeInfo::ListenAddr),
                     a::Field(4, "network", &DefaultNodeInfo::Network),
                     a::Field(5, "version", &DefaultNodeInfo::Version),
                     a::Field(6, "channels", &DefaultNodeInfo::Channels),
                     a::Field(7, "moniker", &DefaultNodeInfo::Moniker),
                     a::Field(8, "other", &DefaultNodeInfo::Other));
  }
  friend bool operator==(const DefaultNodeInfo&, const DefaultNodeInfo&) = default;

  const p2p::ID& ID() const { return DefaultNodeID; }
  // Checks the record by itself; the first failure.
  std::optional<platform::Error> Validate() const;
  // Checks a peer's record against this node's own: block version, network, a common channel.
  std::optional<platform::Error> CompatibleWith(const DefaultNodeInfo& other) const;
  // DefaultNodeID "@" ListenAddr parsed as an address (a host name is looked up).
  platform::Result<NetAddressPtr> NetAddress() const;

  size_t Size() const;
  platform::Result<platform::Bytes> Marshal() const;
  // Copies min(encoding, buffer) bytes; -1 on an encoding failure.
  int MarshalTo(platform::Bytes& buf) const;
  platform::Result<void> Unmarshal(platform::ByteView bz);
};

}  // namespace engine::p2p
