#include "p2p/through/pb/through.h"

#include <array>

#include "p2p/pbwire/peer_message.h"

namespace p2p::through::pb {

using platform::Bytes;
using platform::ByteView;
using platform::Result;

namespace {

constexpr std::array<std::pair<int32_t, std::string_view>, 7> kTypes{{
    {1, "REGISTER"}, {2, "PING"}, {3, "FIND"}, {4, "SERVICE"}, {5, "DISPOSE"}, {6, "CAN_SERVICE"},
    {7, "STATUS"},
}};

constexpr std::array<std::pair<int32_t, std::string_view>, 18> kStatuses{{
    {100, "SUCCESS"},
    {220, "SERVICE_SRC_ADDR_TOO_LONG"},
    {221, "SERVICE_DST_ADDR_TOO_LONG"},
    {250, "SERVICE_SRC_MULTIADDR_INVALID"},
    {251, "SERVICE_DST_MULTIADDR_INVALID"},
    {260, "SERVICE_NO_CONN_TO_DST"},
    {261, "SERVICE_CANT_DIAL_DST"},
    {262, "SERVICE_CANT_OPEN_DST_STREAM"},
    {270, "SERVICE_CANT_SPEAK_THROUGH"},
    {280, "SERVICE_CANT_RELAY_TO_SELF"},
    {290, "SERVICE_TARGET_UNREGISTERED"},
    {320, "DISPOSE_SRC_ADDR_TOO_LONG"},
    {321, "DISPOSE_DST_ADDR_TOO_LONG"},
    {350, "DISPOSE_SRC_MULTIADDR_INVALID"},
    {351, "DISPOSE_DST_MULTIADDR_INVALID"},
    {390, "DISPOSE_THROUGH_REFUSED"},
    {400, "MALFORMED_MESSAGE"},
    {410, "PING_UNREGISTER"},
}};

using namespace p2p::pbwire;

}  // namespace

std::string_view TypeName(int32_t v) { return NameIn(kTypes, v); }
std::string_view StatusName(int32_t v) { return NameIn(kStatuses, v); }
std::string TypeString(int32_t v) { return NameOr(kTypes, v); }
std::string StatusString(int32_t v) { return NameOr(kStatuses, v); }
Result<int32_t> ParseType(std::string_view text) { return ParseIn(kTypes, text, "Through_Type"); }
Result<int32_t> ParseStatus(std::string_view text) { return ParseIn(kStatuses, text, "Through_Status"); }

void RegisterTypes() { RegisterPeerMessage("through.pb", "Through", "pb/through.proto", kTypes, kStatuses); }

Result<size_t> Through_Peer::Size() const { return PeerSize(*this); }
Result<Bytes> Through_Peer::Marshal() const { return PeerMarshal(*this); }
Result<void> Through_Peer::Unmarshal(ByteView in) { return PeerUnmarshal(*this, in); }

Result<Bytes> Through::Marshal() const { return PeerMessageMarshal(*this); }
Result<void> Through::Unmarshal(ByteView in) { return PeerMessageUnmarshal(*this, in, "Through"); }

}  // namespace p2p::through::pb
