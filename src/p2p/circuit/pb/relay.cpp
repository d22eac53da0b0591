#include "p2p/circuit/pb/relay.h"

#include <array>

#include "p2p/pbwire/peer_message.h"

namespace p2p::circuit::pb {

using platform::Bytes;
using platform::ByteView;
using platform::Result;

namespace {

constexpr std::array<std::pair<int32_t, std::string_view>, 4> kTypes{{
    {1, "HOP"}, {2, "STOP"}, {3, "STATUS"}, {4, "CAN_HOP"},
}};

constexpr std::array<std::pair<int32_t, std::string_view>, 16> kStatuses{{
    {100, "SUCCESS"},
    {220, "HOP_SRC_ADDR_TOO_LONG"},
    {221, "HOP_DST_ADDR_TOO_LONG"},
    {250, "HOP_SRC_MULTIADDR_INVALID"},
    {251, "HOP_DST_MULTIADDR_INVALID"},
    {260, "HOP_NO_CONN_TO_DST"},
    {261, "HOP_CANT_DIAL_DST"},
    {262, "HOP_CANT_OPEN_DST_STREAM"},
    {270, "HOP_CANT_SPEAK_RELAY"},
    {280, "HOP_CANT_RELAY_TO_SELF"},
    {320, "STOP_SRC_ADDR_TOO_LONG"},
    {321, "STOP_DST_ADDR_TOO_LONG"},
    {350, "STOP_SRC_MULTIADDR_INVALID"},
    {351, "STOP_DST_MULTIADDR_INVALID"},
    {390, "STOP_RELAY_REFUSED"},
    {400, "MALFORMED_MESSAGE"},
}};

using namespace p2p::pbwire;

}  // namespace

std::string_view TypeName(int32_t v) { return NameIn(kTypes, v); }
std::string_view StatusName(int32_t v) { return NameIn(kStatuses, v); }
std::string TypeString(int32_t v) { return NameOr(kTypes, v); }
std::string StatusString(int32_t v) { return NameOr(kStatuses, v); }
Result<int32_t> ParseType(std::string_view text) { return ParseIn(kTypes, text, "CircuitRelay_Type"); }
Result<int32_t> ParseStatus(std::string_view text) { return ParseIn(kStatuses, text, "CircuitRelay_Status"); }

void RegisterTypes() { RegisterPeerMessage("relay.pb", "CircuitRelay", "relay.proto", kTypes, kStatuses); }

Result<size_t> CircuitRelay_Peer::Size() const { return PeerSize(*this); }
Result<Bytes> CircuitRelay_Peer::Marshal() const { return PeerMarshal(*this); }
Result<void> CircuitRelay_Peer::Unmarshal(ByteView in) { return PeerUnmarshal(*this, in); }

Result<Bytes> CircuitRelay::Marshal() const { return PeerMessageMarshal(*this); }
Result<void> CircuitRelay::Unmarshal(ByteView in) { return PeerMessageUnmarshal(*this, in, "CircuitRelay"); }

}  // namespace p2p::circuit::pb
