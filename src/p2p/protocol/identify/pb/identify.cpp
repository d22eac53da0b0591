#include "p2p/protocol/identify/pb/identify.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/encoding/base64.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"
#include "platform/proto/registry.h"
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

// ---- JSON ------------------------------------------------------------------------------------

using platform::json::Node;

const Node* Member(const Node& obj, std::string_view key) {
  for (const auto& c : obj.children)
    if (c.key == key) return &c;
  for (const auto& c : obj.children) {
    if (c.key.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(c.key[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    if (same) return &c;
  }
  return nullptr;
}

platform::Error TypeError(const Node& n, std::string_view go_type) {
  return platform::Error(
      fmt::format("json: cannot unmarshal {} into Go value of type {}", n.KindName(), go_type));
}

// Writes `,"name":` (no comma before the first member).
void Name(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  platform::json::AppendString(out, name, true);
  out += ':';
}

void Text(std::string& out, std::string_view s) { platform::json::AppendString(out, s, true); }
void Base64(std::string& out, ByteView b) { Text(out, platform::encoding::Base64Encode(b)); }

template <class T, class W>
void List(std::string& out, std::string_view name, const std::vector<T>& v, W&& write) {
  if (v.empty()) return;
  Name(out, name);
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    write(out, v[i]);
  }
  out += ']';
}

Result<std::string> ReadText(const Node& n) {
  if (n.kind != Node::Kind::kString) return std::unexpected(TypeError(n, "string"));
  return n.text;
}

Result<platform::Bytes> ReadBytes(const Node& n) {
  if (n.kind != Node::Kind::kString) return std::unexpected(TypeError(n, "[]uint8"));
  return platform::encoding::Base64Decode(n.text);
}

// A JSON list into `v` (replacing it); null leaves `v` as it is.
template <class T, class R>
Result<void> ReadList(const Node* n, std::vector<T>& v, R&& read) {
  if (n == nullptr || n->IsNull()) return {};
  if (n->kind != Node::Kind::kArray) return std::unexpected(TypeError(*n, "[]"));
  std::vector<T> out;
  for (const auto& e : n->children) {
    auto x = read(e);
    if (!x) return std::unexpected(x.error());
    out.push_back(std::move(*x));
  }
  v = std::move(out);
  return {};
}

template <class T, class R>
Result<void> ReadOptional(const Node* n, std::optional<T>& v, R&& read) {
  if (n == nullptr || n->IsNull()) return {};
  auto x = read(*n);
  if (!x) return std::unexpected(x.error());
  v = std::move(*x);
  return {};
}

Result<void> DeltaFromNode(Delta& d, const Node& n) {
  if (n.kind != Node::Kind::kObject) return std::unexpected(TypeError(n, "pb.Delta"));
  Delta r = d;
  if (auto ok = ReadList(Member(n, "added_protocols"), r.added_protocols, ReadText); !ok) return ok;
  if (auto ok = ReadList(Member(n, "rm_protocols"), r.rm_protocols, ReadText); !ok) return ok;
  d = std::move(r);
  return {};
}

}  // namespace

void RegisterTypes() {
  platform::proto::RegisterType("identify.pb.Identify", {"identify.proto", 0});
  platform::proto::RegisterType("identify.pb.Delta", {"identify.proto", 1});
  platform::proto::RegisterFile("identify.proto", {"identify.pb.Identify", "identify.pb.Delta"});
}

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

std::string Delta::MarshalJSON() const {
  std::string out = "{";
  List(out, "added_protocols", added_protocols, Text);
  List(out, "rm_protocols", rm_protocols, Text);
  out += '}';
  return out;
}

Result<void> Delta::UnmarshalJSON(std::string_view json) {
  auto n = platform::json::Parse(json);
  if (!n) return std::unexpected(n.error());
  if (n->IsNull()) return {};
  return DeltaFromNode(*this, *n);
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

std::string Identify::MarshalJSON() const {
  std::string out = "{";
  if (publicKey && !publicKey->empty()) {
    Name(out, "publicKey");
    Base64(out, *publicKey);
  }
  List(out, "listenAddrs", listenAddrs, [](std::string& o, const platform::Bytes& b) { Base64(o, b); });
  List(out, "protocols", protocols, Text);
  if (observedAddr && !observedAddr->empty()) {
    Name(out, "observedAddr");
    Base64(out, *observedAddr);
  }
  if (protocolVersion) {
    Name(out, "protocolVersion");
    Text(out, *protocolVersion);
  }
  if (agentVersion) {
    Name(out, "agentVersion");
    Text(out, *agentVersion);
  }
  if (delta) {
    Name(out, "delta");
    out += delta->MarshalJSON();
  }
  out += '}';
  return out;
}

Result<void> Identify::UnmarshalJSON(std::string_view json) {
  auto n = platform::json::Parse(json);
  if (!n) return std::unexpected(n.error());
  if (n->IsNull()) return {};
  if (n->kind != Node::Kind::kObject) return std::unexpected(TypeError(*n, "pb.Identify"));
  Identify r = *this;
  Result<void> ok;
  if (ok = ReadOptional(Member(*n, "publicKey"), r.publicKey, ReadBytes); !ok) return ok;
  if (ok = ReadList(Member(*n, "listenAddrs"), r.listenAddrs, ReadBytes); !ok) return ok;
  if (ok = ReadList(Member(*n, "protocols"), r.protocols, ReadText); !ok) return ok;
  if (ok = ReadOptional(Member(*n, "observedAddr"), r.observedAddr, ReadBytes); !ok) return ok;
  if (ok = ReadOptional(Member(*n, "protocolVersion"), r.protocolVersion, ReadText); !ok) return ok;
  if (ok = ReadOptional(Member(*n, "agentVersion"), r.agentVersion, ReadText); !ok) return ok;
  if (const Node* d = Member(*n, "delta"); d != nullptr && !d->IsNull()) {
    if (!r.delta) r.delta.emplace();
    if (ok = DeltaFromNode(*r.delta, *d); !ok) return ok;
  }
  *this = std::move(r);
  return {};
}

const Delta& Identify::GetDelta() const {
  static const Delta empty;
  return delta ? *delta : empty;
}

}  // namespace p2p::protocol::identify::pb
