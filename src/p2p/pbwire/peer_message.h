// The record shape that the circuit relay and the through protocol share: a message of an
// optional type (field 1), an optional source and destination peer (fields 2 and 3) and an
// optional status code (field 4), and a peer record of a required id (field 1) and its addresses
// (field 2). Unknown fields are kept and written back after the known ones. Each protocol keeps
// its own record types, names and tables and codes them through these templates.
//
// `Peer` has `std::optional<Bytes> id`, `std::vector<Bytes> addrs` and `Bytes XXX_unrecognized`;
// `Message` has `std::optional<int32_t> type, code`, `std::optional<Peer> srcPeer, dstPeer` and
// `Bytes XXX_unrecognized`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "p2p/pbwire/pbwire.h"
#include "platform/proto/registry.h"

namespace p2p::pbwire {

inline const platform::Error& ErrPeerIdNotSet() {
  static const platform::Error e("proto: required field \"id\" not set");
  return e;
}

template <class Peer>
Result<size_t> PeerSize(const Peer& peer) {
  if (!peer.id) return std::unexpected(ErrPeerIdNotSet());
  size_t n = LenField(peer.id->size()) + peer.XXX_unrecognized.size();
  for (const auto& a : peer.addrs) n += LenField(a.size());
  return n;
}

template <class Peer>
void AppendPeerFields(Out& o, const Peer& peer) {
  o.Len(1, *peer.id);
  for (const auto& a : peer.addrs) o.Len(2, a);
  o.Raw(peer.XXX_unrecognized);
}

template <class Peer>
Result<Bytes> PeerMarshal(const Peer& peer) {
  if (!peer.id) return std::unexpected(ErrPeerIdNotSet());
  Bytes out;
  Out o{out};
  AppendPeerFields(o, peer);
  return out;
}

// Clears `peer`, then decodes `in` into it; on failure it is left empty.
template <class Peer>
Result<void> PeerUnmarshal(Peer& peer, ByteView in) {
  peer = Peer();
  Peer r;
  auto ok = Decode(in, "Peer", r.XXX_unrecognized, [&](int number, int wire, ByteView b, size_t& p) -> Result<bool> {
    if (number != 1 && number != 2) return false;
    auto v = LenValue(b, p, wire, number == 1 ? "Id" : "Addrs");
    if (!v) return std::unexpected(v.error());
    if (number == 1)
      r.id = Bytes(v->begin(), v->end());
    else
      r.addrs.emplace_back(v->begin(), v->end());
    return true;
  });
  if (!ok) return ok;
  if (!r.id) return std::unexpected(ErrPeerIdNotSet());
  peer = std::move(r);
  return {};
}

template <class Message>
Result<Bytes> PeerMessageMarshal(const Message& m) {
  if (m.srcPeer && !m.srcPeer->id) return std::unexpected(ErrPeerIdNotSet());
  if (m.dstPeer && !m.dstPeer->id) return std::unexpected(ErrPeerIdNotSet());
  auto appendPeer = [](Out& o, int number, const auto& peer) {
    Bytes inner;
    Out io{inner};
    AppendPeerFields(io, peer);
    o.Len(number, inner);
  };
  Bytes out;
  Out o{out};
  if (m.type) o.Enum(1, *m.type);
  if (m.srcPeer) appendPeer(o, 2, *m.srcPeer);
  if (m.dstPeer) appendPeer(o, 3, *m.dstPeer);
  if (m.code) o.Enum(4, *m.code);
  o.Raw(m.XXX_unrecognized);
  return out;
}

// Clears `m`, then decodes `in` into it; on failure it is left empty. `record` names the message
// in the refusal texts.
template <class Message>
Result<void> PeerMessageUnmarshal(Message& m, ByteView in, const char* record) {
  m = Message();
  Message r;
  auto ok = Decode(in, record, r.XXX_unrecognized, [&](int number, int wire, ByteView b, size_t& p) -> Result<bool> {
    switch (number) {
      case 1:
      case 4: {
        auto v = EnumValue(b, p, wire, number == 1 ? "Type" : "Code");
        if (!v) return std::unexpected(v.error());
        (number == 1 ? r.type : r.code) = *v;
        return true;
      }
      case 2:
      case 3: {
        auto v = LenValue(b, p, wire, number == 2 ? "SrcPeer" : "DstPeer");
        if (!v) return std::unexpected(v.error());
        auto& slot = number == 2 ? r.srcPeer : r.dstPeer;
        // A repeated embedded message merges into the one already read, as proto2 readers do.
        typename std::remove_reference_t<decltype(slot)>::value_type peer;
        if (slot) {
          auto again = PeerMarshal(*slot);
          Bytes joined = again ? std::move(*again) : Bytes();
          joined.insert(joined.end(), v->begin(), v->end());
          if (auto d = PeerUnmarshal(peer, joined); !d) return std::unexpected(d.error());
        } else if (auto d = PeerUnmarshal(peer, *v); !d) {
          return std::unexpected(d.error());
        }
        slot = std::move(peer);
        return true;
      }
      default:
        return false;
    }
  });
  if (!ok) return ok;
  m = std::move(r);
  return {};
}

// Enters a message and its peer record (`pkg`.`message` and `pkg`.`message`.Peer, in `file`)
// and the two enumerations (`pkg`.`message`_Type and _Status) in the protobuf registries.
template <class Types, class Statuses>
void RegisterPeerMessage(std::string_view pkg, std::string_view message, std::string_view file, const Types& kTypes,
                         const Statuses& kStatuses) {
  const std::string full = std::string(pkg) + "." + std::string(message);
  const std::string peer = full + ".Peer";
  proto::RegisterType(full, {std::string(file), 0});
  proto::RegisterType(peer, {std::string(file), 1});
  std::map<std::string, int32_t> types, statuses;
  for (const auto& [n, name] : kTypes) types.emplace(std::string(name), n);
  for (const auto& [n, name] : kStatuses) statuses.emplace(std::string(name), n);
  proto::RegisterEnum(full + "_Type", types);
  proto::RegisterEnum(full + "_Status", statuses);
  proto::RegisterFile(std::string(file), {full, peer});
}

}  // namespace p2p::pbwire
