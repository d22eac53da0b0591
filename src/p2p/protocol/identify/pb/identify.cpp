#include "p2p/protocol/identify/pb/identify.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/proto/wire.h"

namespace p2p::protocol::identify::pb {

using platform::ByteView;
using platform::Err;
using platform::Result;
namespace proto = platform::proto;

namespace {

// The end of a length-delimited value that starts at pos, checked against the input.
Result<size_t> ReadLength(ByteView in, size_t& pos) {
  auto len = proto::ReadVarint(in, pos);
  if (!len) return std::unexpected(len.error());
  if (static_cast<int64_t>(*len) < 0 || *len > static_cast<uint64_t>(INT64_MAX) - pos)
    return std::unexpected(proto::ErrInvalidLength());
  size_t end = pos + static_cast<size_t>(*len);
  if (end > in.size()) return std::unexpected(proto::ErrUnexpectedEOF());
  return end;
}

size_t LenField(size_t n) { return 1 + proto::SizeVarint(n) + n; }

// Writes fields forwards into a buffer that was sized exactly.
struct Out {
  uint8_t* p;
  void Raw(ByteView b) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  }
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      *p++ = uint8_t(v | 0x80);
      v >>= 7;
    }
    *p++ = uint8_t(v);
  }
  void Field(int number, ByteView b) {
    *p++ = uint8_t(number << 3 | 2);
    Varint(b.size());
    Raw(b);
  }
  void Field(int number, const std::string& s) { Field(number, platform::AsBytes(s)); }
};

// Reads the fields of a record; `known` handles the record's own numbers (all length-delimited)
// and gets the value's bytes; others are kept whole in `unknown`.
template <class F>
Result<void> Decode(ByteView in, const char* record, platform::Bytes& unknown, F&& known) {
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

// Reads a length-delimited value for a known field, checking its wire type.
Result<ByteView> Value(ByteView in, size_t& p, int wire, const char* field) {
  if (wire != 2) return Err(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
  auto end = ReadLength(in, p);
  if (!end) return std::unexpected(end.error());
  ByteView v = in.subspan(p, *end - p);
  p = *end;
  return v;
}

}  // namespace

// ---- Delta -----------------------------------------------------------------------------------

size_t Delta::Size() const {
  size_t n = XXX_unrecognized.size();
  for (const auto& s : added_protocols) n += LenField(s.size());
  for (const auto& s : rm_protocols) n += LenField(s.size());
  return n;
}

size_t Delta::MarshalTo(std::span<uint8_t> buf) const {
  Out o{buf.data()};
  for (const auto& s : added_protocols) o.Field(1, s);
  for (const auto& s : rm_protocols) o.Field(2, s);
  o.Raw(XXX_unrecognized);
  return size_t(o.p - buf.data());
}

platform::Bytes Delta::Marshal() const {
  platform::Bytes out(Size());
  MarshalTo(out);
  return out;
}

Result<void> Delta::Unmarshal(ByteView in) {
  return Decode(in, "Delta", XXX_unrecognized, [&](int number, int wire, ByteView all, size_t& p) -> Result<bool> {
    if (number != 1 && number != 2) return false;
    auto v = Value(all, p, wire, number == 1 ? "AddedProtocols" : "RmProtocols");
    if (!v) return std::unexpected(v.error());
    (number == 1 ? added_protocols : rm_protocols).emplace_back(platform::AsStringView(*v));
    return true;
  });
}

// ---- Identify --------------------------------------------------------------------------------

size_t Identify::Size() const {
  size_t n = XXX_unrecognized.size();
  if (publicKey) n += LenField(publicKey->size());
  for (const auto& a : listenAddrs) n += LenField(a.size());
  for (const auto& s : protocols) n += LenField(s.size());
  if (observedAddr) n += LenField(observedAddr->size());
  if (protocolVersion) n += LenField(protocolVersion->size());
  if (agentVersion) n += LenField(agentVersion->size());
  if (delta) n += LenField(delta->Size());
  return n;
}

size_t Identify::MarshalTo(std::span<uint8_t> buf) const {
  Out o{buf.data()};
  if (publicKey) o.Field(1, *publicKey);
  for (const auto& a : listenAddrs) o.Field(2, a);
  for (const auto& s : protocols) o.Field(3, s);
  if (observedAddr) o.Field(4, *observedAddr);
  if (protocolVersion) o.Field(5, *protocolVersion);
  if (agentVersion) o.Field(6, *agentVersion);
  if (delta) {
    *o.p++ = 7 << 3 | 2;
    o.Varint(delta->Size());
    o.p += delta->MarshalTo(std::span<uint8_t>(o.p, delta->Size()));
  }
  o.Raw(XXX_unrecognized);
  return size_t(o.p - buf.data());
}

platform::Bytes Identify::Marshal() const {
  platform::Bytes out(Size());
  MarshalTo(out);
  return out;
}

Result<void> Identify::Unmarshal(ByteView in) {
  Reset();
  auto r = DecodeFields(in);
  if (!r) Reset();  // nothing half-decoded is left behind
  return r;
}

Result<void> Identify::DecodeFields(ByteView in) {
  return Decode(in, "Identify", XXX_unrecognized, [&](int number, int wire, ByteView all, size_t& p) -> Result<bool> {
    static constexpr const char* kNames[] = {"",           "PublicKey",       "ListenAddrs",  "Protocols",
                                             "ObservedAddr", "ProtocolVersion", "AgentVersion", "Delta"};
    if (number < 1 || number > 7) return false;
    auto v = Value(all, p, wire, kNames[number]);
    if (!v) return std::unexpected(v.error());
    switch (number) {
      case 1:
        publicKey.emplace(v->begin(), v->end());
        break;
      case 2:
        listenAddrs.emplace_back(v->begin(), v->end());
        break;
      case 3:
        protocols.emplace_back(platform::AsStringView(*v));
        break;
      case 4:
        observedAddr.emplace(v->begin(), v->end());
        break;
      case 5:
        protocolVersion.emplace(platform::AsStringView(*v));
        break;
      case 6:
        agentVersion.emplace(platform::AsStringView(*v));
        break;
      case 7: {
        if (!delta) delta.emplace();
        auto r = delta->Unmarshal(*v);
        if (!r) return std::unexpected(r.error());
        break;
      }
    }
    return true;
  });
}

const Delta& Identify::GetDelta() const {
  static const Delta empty;
  return delta ? *delta : empty;
}

}  // namespace p2p::protocol::identify::pb
