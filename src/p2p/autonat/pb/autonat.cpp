#include "p2p/autonat/pb/autonat.h"

#include <array>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/proto/registry.h"
#include "p2p/pbwire/pbwire.h"
#include "platform/proto/wire.h"

namespace p2p::autonat::pb {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Result;
namespace proto = platform::proto;

namespace {

constexpr std::array<std::pair<int32_t, std::string_view>, 2> kTypes{{{0, "DIAL"}, {1, "DIAL_RESPONSE"}}};
constexpr std::array<std::pair<int32_t, std::string_view>, 5> kStatuses{{
    {0, "OK"}, {100, "E_DIAL_ERROR"}, {101, "E_DIAL_REFUSED"}, {200, "E_BAD_REQUEST"}, {300, "E_INTERNAL_ERROR"},
}};

using namespace p2p::pbwire;

Bytes EncodePeer(const Message_PeerInfo& m) {
  Bytes b;
  Out o{b};
  if (m.id) o.Len(1, *m.id);
  for (const auto& a : m.addrs) o.Len(2, a);
  o.Raw(m.XXX_unrecognized);
  return b;
}

Bytes EncodeDial(const Message_Dial& m) {
  Bytes b;
  Out o{b};
  if (m.peer) o.Len(1, EncodePeer(*m.peer));
  o.Raw(m.XXX_unrecognized);
  return b;
}

Bytes EncodeResponse(const Message_DialResponse& m) {
  Bytes b;
  Out o{b};
  if (m.status) o.Enum(1, *m.status);
  if (m.statusText) o.Len(2, platform::AsBytes(*m.statusText));
  if (m.addr) o.Len(3, *m.addr);
  o.Raw(m.XXX_unrecognized);
  return b;
}

Result<void> DecodePeer(ByteView in, Message_PeerInfo& m) {
  return Decode(in, "PeerInfo", m.XXX_unrecognized, [&](int number, int wire, ByteView b, size_t& p) -> Result<bool> {
    if (number != 1 && number != 2) return false;
    auto v = LenValue(b, p, wire, number == 1 ? "Id" : "Addrs");
    if (!v) return std::unexpected(v.error());
    if (number == 1)
      m.id = Bytes(v->begin(), v->end());
    else
      m.addrs.emplace_back(v->begin(), v->end());
    return true;
  });
}

Result<void> DecodeDial(ByteView in, Message_Dial& m) {
  return Decode(in, "Dial", m.XXX_unrecognized, [&](int number, int wire, ByteView b, size_t& p) -> Result<bool> {
    if (number != 1) return false;
    auto v = LenValue(b, p, wire, "Peer");
    if (!v) return std::unexpected(v.error());
    if (!m.peer) m.peer.emplace();
    if (auto d = DecodePeer(*v, *m.peer); !d) return std::unexpected(d.error());
    return true;
  });
}

Result<void> DecodeResponse(ByteView in, Message_DialResponse& m) {
  return Decode(in, "DialResponse", m.XXX_unrecognized,
                [&](int number, int wire, ByteView b, size_t& p) -> Result<bool> {
                  switch (number) {
                    case 1: {
                      auto v = EnumValue(b, p, wire, "Status");
                      if (!v) return std::unexpected(v.error());
                      m.status = *v;
                      return true;
                    }
                    case 2:
                    case 3: {
                      auto v = LenValue(b, p, wire, number == 2 ? "StatusText" : "Addr");
                      if (!v) return std::unexpected(v.error());
                      if (number == 2)
                        m.statusText = std::string(v->begin(), v->end());
                      else
                        m.addr = Bytes(v->begin(), v->end());
                      return true;
                    }
                    default:
                      return false;
                  }
                });
}

}  // namespace

std::string MessageTypeString(int32_t v) { return NameOr(kTypes, v); }
std::string ResponseStatusString(int32_t v) { return NameOr(kStatuses, v); }
Result<int32_t> ParseMessageType(std::string_view text) { return ParseIn(kTypes, text, "Message_MessageType"); }
Result<int32_t> ParseResponseStatus(std::string_view text) {
  return ParseIn(kStatuses, text, "Message_ResponseStatus");
}

void RegisterTypes() {
  proto::RegisterType("autonat.pb.Message", {"autonat.proto", 0});
  proto::RegisterType("autonat.pb.Message.PeerInfo", {"autonat.proto", 1});
  proto::RegisterType("autonat.pb.Message.Dial", {"autonat.proto", 2});
  proto::RegisterType("autonat.pb.Message.DialResponse", {"autonat.proto", 3});
  std::map<std::string, int32_t> types, statuses;
  for (const auto& [n, name] : kTypes) types.emplace(std::string(name), n);
  for (const auto& [n, name] : kStatuses) statuses.emplace(std::string(name), n);
  proto::RegisterEnum("autonat.pb.Message_MessageType", types);
  proto::RegisterEnum("autonat.pb.Message_ResponseStatus", statuses);
  proto::RegisterFile("autonat.proto", {"autonat.pb.Message", "autonat.pb.Message.PeerInfo",
                                         "autonat.pb.Message.Dial", "autonat.pb.Message.DialResponse"});
}

Bytes Message::Marshal() const {
  Bytes b;
  Out o{b};
  if (type) o.Enum(1, *type);
  if (dial) o.Len(2, EncodeDial(*dial));
  if (dialResponse) o.Len(3, EncodeResponse(*dialResponse));
  o.Raw(XXX_unrecognized);
  return b;
}

size_t Message::Size() const { return Marshal().size(); }

Result<void> Message::Unmarshal(ByteView in) {
  Reset();
  Message r;
  auto ok = Decode(in, "Message", r.XXX_unrecognized, [&](int number, int wire, ByteView b, size_t& p) -> Result<bool> {
    switch (number) {
      case 1: {
        auto v = EnumValue(b, p, wire, "Type");
        if (!v) return std::unexpected(v.error());
        r.type = *v;
        return true;
      }
      case 2: {
        auto v = LenValue(b, p, wire, "Dial");
        if (!v) return std::unexpected(v.error());
        // A repeated embedded message merges into the one already read.
        if (!r.dial) r.dial.emplace();
        if (auto d = DecodeDial(*v, *r.dial); !d) return std::unexpected(d.error());
        return true;
      }
      case 3: {
        auto v = LenValue(b, p, wire, "DialResponse");
        if (!v) return std::unexpected(v.error());
        if (!r.dialResponse) r.dialResponse.emplace();
        if (auto d = DecodeResponse(*v, *r.dialResponse); !d) return std::unexpected(d.error());
        return true;
      }
      default:
        return false;
    }
  });
  if (!ok) return ok;
  *this = std::move(r);
  return {};
}

}  // namespace p2p::autonat::pb
