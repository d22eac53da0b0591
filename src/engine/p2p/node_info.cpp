#include "engine/p2p/node_info.h"

#include <algorithm>

#include "engine/libs/strings/strings.h"
#include "engine/p2p/codec.h"
#include "platform/amino/amino.h"

namespace engine::p2p {

using platform::Error;
using platform::Result;

namespace {
bool BlankOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
}
// Printable ASCII and not blanks only.
bool GoodText(std::string_view s) { return libs::strings::IsASCIIText(s) && !BlankOnly(s); }
}  // namespace

std::optional<Error> DefaultNodeInfo::Validate() const {
  if (auto a = NewNetAddressString(IDAddressString(DefaultNodeID, ListenAddr)); !a) return a.error();
  if (!Version.empty() && !GoodText(Version)) {
    return Error("info.Version must be valid ASCII text without tabs, but got " + Version);
  }
  if (Channels.size() > maxNumChannels) {
    return Error("info.Channels is too long (" + std::to_string(Channels.size()) + "). Max is " +
                 std::to_string(maxNumChannels));
  }
  bool seen[256] = {};
  for (uint8_t ch : Channels) {
    if (seen[ch]) return Error("info.Channels contains duplicate channel id " + std::to_string(ch));
    seen[ch] = true;
  }
  if (!GoodText(Moniker)) {
    return Error("info.Moniker must be valid non-empty ASCII text without tabs, but got " + Moniker);
  }
  if (!Other.TxIndex.empty() && Other.TxIndex != "on" && Other.TxIndex != "off") {
    return Error("info.Other.TxIndex should be either 'on', 'off', or empty string, got '" + Other.TxIndex + "'");
  }
  if (!Other.RPCAddress.empty() && !GoodText(Other.RPCAddress)) {
    return Error("info.Other.RPCAddress=" + Other.RPCAddress + " must be valid ASCII text without tabs");
  }
  return std::nullopt;
}

std::optional<Error> DefaultNodeInfo::CompatibleWith(const DefaultNodeInfo& o) const {
  if (ProtocolVersion.Block != o.ProtocolVersion.Block) {
    return Error("peer is on a different Block version. Got " + std::to_string(o.ProtocolVersion.Block) +
                 ", expected " + std::to_string(ProtocolVersion.Block));
  }
  if (Network != o.Network) {
    return Error("peer is on a different network. Got " + o.Network + ", expected " + Network);
  }
  if (Channels.empty()) return std::nullopt;
  for (uint8_t ch : Channels) {
    if (std::find(o.Channels.begin(), o.Channels.end(), ch) != o.Channels.end()) return std::nullopt;
  }
  return Error("peer has no common channels. Our channels: " + Channels.String() +
               " ; Peer channels: " + o.Channels.String());
}

Result<NetAddressPtr> DefaultNodeInfo::NetAddress() const {
  return NewNetAddressString(IDAddressString(DefaultNodeID, ListenAddr));
}

size_t DefaultNodeInfo::Size() const {
  auto bz = Marshal();
  return bz ? bz->size() : 0;
}

Result<platform::Bytes> DefaultNodeInfo::Marshal() const { return Cdc().MarshalBinaryBare(*this); }

int DefaultNodeInfo::MarshalTo(platform::Bytes& buf) const {
  auto bz = Marshal();
  if (!bz) return -1;
  size_t n = std::min(bz->size(), buf.size());
  std::copy_n(bz->begin(), n, buf.begin());
  return static_cast<int>(n);
}

Result<void> DefaultNodeInfo::Unmarshal(platform::ByteView bz) { return Cdc().UnmarshalBinaryBare(bz, *this); }

}  // namespace engine::p2p
