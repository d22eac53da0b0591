#include "p2p/through/pb/through.h"

#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/proto/registry.h"
#include "platform/proto/wire.h"

namespace p2p::through::pb {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Result;
namespace proto = platform::proto;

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

template <class Table>
std::string_view NameIn(const Table& t, int32_t v) {
  for (const auto& [n, name] : t)
    if (n == v) return name;
  return {};
}

template <class Table>
Result<int32_t> ParseIn(const Table& t, std::string_view text, std::string_view enumName) {
  std::string_view s = text;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  for (const auto& [n, name] : t)
    if (name == s) return n;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  return Err(fmt::format("unrecognized enum value {} for {}", text, enumName));
}

const platform::Error& ErrIdNotSet() {
  static const platform::Error e("proto: required field \"id\" not set");
  return e;
}

size_t LenField(size_t n) { return 1 + proto::SizeVarint(n) + n; }
size_t VarintField(int32_t v) {
  // Negative enumeration values travel sign-extended in ten bytes, as int32 fields do.
  return 1 + proto::SizeVarint(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

struct Out {
  Bytes& b;
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    b.push_back(uint8_t(v));
  }
  void Raw(ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
  void Len(int number, ByteView v) {
    b.push_back(uint8_t(number << 3 | 2));
    Varint(v.size());
    Raw(v);
  }
  void Enum(int number, int32_t v) {
    b.push_back(uint8_t(number << 3));
    Varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
};

Result<size_t> ReadLength(ByteView in, size_t& pos) {
  auto len = proto::ReadVarint(in, pos);
  if (!len) return std::unexpected(len.error());
  if (static_cast<int64_t>(*len) < 0 || *len > static_cast<uint64_t>(INT64_MAX) - pos)
    return std::unexpected(proto::ErrInvalidLength());
  size_t end = pos + static_cast<size_t>(*len);
  if (end > in.size()) return std::unexpected(proto::ErrUnexpectedEOF());
  return end;
}

// Walks the fields of a record: `known` handles the record's own numbers and answers whether it
// did; every other field is kept whole in `unknown`.
template <class F>
Result<void> Decode(ByteView in, const char* record, Bytes& unknown, F&& known) {
  size_t p = 0;
  while (p < in.size()) {
    const size_t start = p;
    auto key = proto::ReadVarint(in, p);
    if (!key) return std::unexpected(key.error());
    const int wire = static_cast<int>(*key & 7);
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(*key >> 3));
    if (wire == 4) return Err(fmt::format("proto: {}: wiretype end group for non-group", record));
    if (number <= 0) return Err(fmt::format("proto: {}: illegal tag {} (wire type {})", record, number, *key));
    auto handled = known(number, wire, in, p);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) continue;
    auto n = proto::SkipField(in.subspan(start));
    if (!n) return std::unexpected(n.error());
    if (*n > in.size() - start) return std::unexpected(proto::ErrUnexpectedEOF());
    unknown.insert(unknown.end(), in.begin() + long(start), in.begin() + long(start + *n));
    p = start + *n;
  }
  return {};
}

Result<ByteView> LenValue(ByteView in, size_t& p, int wire, const char* field) {
  if (wire != 2) return Err(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
  auto end = ReadLength(in, p);
  if (!end) return std::unexpected(end.error());
  ByteView v = in.subspan(p, *end - p);
  p = *end;
  return v;
}

Result<int32_t> EnumValue(ByteView in, size_t& p, int wire, const char* field) {
  if (wire != 0) return Err(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
  auto v = proto::ReadVarint(in, p);
  if (!v) return std::unexpected(v.error());
  return static_cast<int32_t>(*v);
}

void AppendPeer(Out& o, int number, const Through_Peer& peer) {
  Bytes inner;
  Out io{inner};
  io.Len(1, *peer.id);
  for (const auto& a : peer.addrs) io.Len(2, a);
  io.Raw(peer.XXX_unrecognized);
  o.Len(number, inner);
}

}  // namespace

std::string_view TypeName(int32_t v) { return NameIn(kTypes, v); }
std::string_view StatusName(int32_t v) { return NameIn(kStatuses, v); }
std::string TypeString(int32_t v) {
  auto n = TypeName(v);
  return n.empty() ? std::to_string(v) : std::string(n);
}
std::string StatusString(int32_t v) {
  auto n = StatusName(v);
  return n.empty() ? std::to_string(v) : std::string(n);
}
Result<int32_t> ParseType(std::string_view text) { return ParseIn(kTypes, text, "Through_Type"); }
Result<int32_t> ParseStatus(std::string_view text) { return ParseIn(kStatuses, text, "Through_Status"); }

void RegisterTypes() {
  proto::RegisterType("through.pb.Through", {"pb/through.proto", 0});
  proto::RegisterType("through.pb.Through.Peer", {"pb/through.proto", 1});
  std::map<std::string, int32_t> types, statuses;
  for (const auto& [n, name] : kTypes) types.emplace(std::string(name), n);
  for (const auto& [n, name] : kStatuses) statuses.emplace(std::string(name), n);
  proto::RegisterEnum("through.pb.Through_Type", types);
  proto::RegisterEnum("through.pb.Through_Status", statuses);
  proto::RegisterFile("pb/through.proto", {"through.pb.Through", "through.pb.Through.Peer"});
}

// ---- Through_Peer ------------------------------------------------------------------------------

Result<size_t> Through_Peer::Size() const {
  if (!id) return std::unexpected(ErrIdNotSet());
  size_t n = LenField(id->size()) + XXX_unrecognized.size();
  for (const auto& a : addrs) n += LenField(a.size());
  return n;
}

Result<Bytes> Through_Peer::Marshal() const {
  if (!id) return std::unexpected(ErrIdNotSet());
  Bytes out;
  Out o{out};
  o.Len(1, *id);
  for (const auto& a : addrs) o.Len(2, a);
  o.Raw(XXX_unrecognized);
  return out;
}

Result<void> Through_Peer::Unmarshal(ByteView in) {
  *this = Through_Peer();
  Through_Peer r;
  auto ok = Decode(in, "Peer", r.XXX_unrecognized, [&](int number, int wire, ByteView b, size_t& p) -> Result<bool> {
    if (number == 1 || number == 2) {
      auto v = LenValue(b, p, wire, number == 1 ? "Id" : "Addrs");
      if (!v) return std::unexpected(v.error());
      if (number == 1)
        r.id = Bytes(v->begin(), v->end());
      else
        r.addrs.emplace_back(v->begin(), v->end());
      return true;
    }
    return false;
  });
  if (!ok) return ok;
  if (!r.id) return std::unexpected(ErrIdNotSet());
  *this = std::move(r);
  return {};
}

// ---- Through -----------------------------------------------------------------------------------

Result<Bytes> Through::Marshal() const {
  if (srcPeer && !srcPeer->id) return std::unexpected(ErrIdNotSet());
  if (dstPeer && !dstPeer->id) return std::unexpected(ErrIdNotSet());
  Bytes out;
  Out o{out};
  if (type) o.Enum(1, *type);
  if (srcPeer) AppendPeer(o, 2, *srcPeer);
  if (dstPeer) AppendPeer(o, 3, *dstPeer);
  if (code) o.Enum(4, *code);
  o.Raw(XXX_unrecognized);
  return out;
}

Result<void> Through::Unmarshal(ByteView in) {
  Reset();
  Through r;
  auto ok = Decode(in, "Through", r.XXX_unrecognized, [&](int number, int wire, ByteView b, size_t& p) -> Result<bool> {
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
        Through_Peer peer;
        if (slot) {
          auto again = slot->Marshal();
          Bytes joined = again ? std::move(*again) : Bytes();
          joined.insert(joined.end(), v->begin(), v->end());
          if (auto d = peer.Unmarshal(joined); !d) return std::unexpected(d.error());
        } else if (auto d = peer.Unmarshal(*v); !d) {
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
  *this = std::move(r);
  return {};
}

}  // namespace p2p::through::pb
