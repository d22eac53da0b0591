#include "p2p/core/crypto/pb/crypto.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/encoding/base64.h"
#include "platform/gotext/strconv.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"
#include "platform/proto/registry.h"
#include "platform/proto/wire.h"

namespace p2p::core::crypto::pb {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Result;
namespace proto = platform::proto;

namespace {

constexpr const char* kTypeNames[] = {"RSA", "Ed25519", "Secp256k1", "ECDSA"};

// The end of a length-delimited value that starts at pos, checked against the input.
Result<size_t> ReadLength(ByteView in, size_t& pos) {
  auto len = proto::ReadVarint(in, pos);
  if (!len) return std::unexpected(len.error());
  // A length whose end position does not fit a signed 64-bit offset counts as negative.
  if (static_cast<int64_t>(*len) < 0 || *len > static_cast<uint64_t>(INT64_MAX) - pos)
    return std::unexpected(proto::ErrInvalidLength());
  size_t end = pos + static_cast<size_t>(*len);
  if (end > in.size()) return std::unexpected(proto::ErrUnexpectedEOF());
  return end;
}

// The member of a JSON object named `key`: exactly, else without regard to ASCII case.
const platform::json::Node* Member(const platform::json::Node& obj, std::string_view key) {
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

platform::Error TypeError(const platform::json::Node& n, std::string_view go_type) {
  return platform::Error(
      fmt::format("json: cannot unmarshal {} into Go value of type {}", n.KindName(), go_type));
}

Result<KeyType> KeyTypeFromNode(const platform::json::Node& n) {
  if (n.kind == platform::json::Node::Kind::kString) {
    auto t = KeyTypeFromName(n.text);
    if (!t)
      return Err(fmt::format("unrecognized enum crypto.pb.KeyType value {}",
                             platform::gotext::Quote(n.text)));
    return *t;
  }
  if (n.kind == platform::json::Node::Kind::kNumber) {
    auto v = platform::gotext::ParseInt(n.text, 10, 32);
    if (!v) return std::unexpected(TypeError(n, "pb.KeyType"));
    return static_cast<KeyType>(static_cast<int32_t>(*v));
  }
  return std::unexpected(TypeError(n, "pb.KeyType"));
}

}  // namespace

Result<KeyType> KeyTypeFromJSON(std::string_view json) {
  auto n = platform::json::Parse(json);
  if (!n) return std::unexpected(n.error());
  return KeyTypeFromNode(*n);
}

void RegisterTypes() {
  platform::proto::RegisterEnum("crypto.pb.KeyType",
                                {{"RSA", 0}, {"Ed25519", 1}, {"Secp256k1", 2}, {"ECDSA", 3}});
  platform::proto::RegisterType("crypto.pb.PublicKey", {"crypto.proto", 0});
  platform::proto::RegisterType("crypto.pb.PrivateKey", {"crypto.proto", 1});
  platform::proto::RegisterFile("crypto.proto", {"crypto.pb.PublicKey", "crypto.pb.PrivateKey"});
}

std::string KeyTypeName(KeyType t) {
  auto v = static_cast<int32_t>(t);
  if (v >= 0 && v < 4) return kTypeNames[v];
  return std::to_string(v);
}

std::optional<KeyType> KeyTypeFromName(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (name == kTypeNames[i]) return static_cast<KeyType>(i);
  return std::nullopt;
}

template <const char* Name>
size_t KeyEnvelope<Name>::Size() const {
  size_t n = 1 + proto::SizeVarint(static_cast<uint64_t>(static_cast<int64_t>(Type)));
  if (Data) n += 1 + proto::SizeVarint(Data->size()) + Data->size();
  return n;
}

template <const char* Name>
Bytes KeyEnvelope<Name>::Marshal() const {
  Bytes out(Size());
  size_t end = out.size();
  if (Data) {
    end -= Data->size();
    std::copy(Data->begin(), Data->end(), out.begin() + static_cast<ptrdiff_t>(end));
    end = proto::EncodeVarint(out.data(), end, Data->size());
    out[--end] = 0x12;
  }
  end = proto::EncodeVarint(out.data(), end, static_cast<uint64_t>(static_cast<int64_t>(Type)));
  out[--end] = 0x08;
  return out;
}

template <const char* Name>
Result<void> KeyEnvelope<Name>::Unmarshal(ByteView in) {
  KeyEnvelope<Name> r;
  bool have_type = false, have_data = false;
  size_t p = 0;
  while (p < in.size()) {
    const size_t start = p;
    auto key = proto::ReadVarint(in, p);
    if (!key) return std::unexpected(key.error());
    const int wire = static_cast<int>(*key & 7);
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(*key >> 3));
    if (wire == 4) return Err(fmt::format("proto: {}: wiretype end group for non-group", Name));
    if (number <= 0) return Err(fmt::format("proto: {}: illegal tag {} (wire type {})", Name, number, *key));
    if (number == 1) {
      if (wire != 0) return Err(fmt::format("proto: wrong wireType = {} for field Type", wire));
      auto v = proto::ReadVarint(in, p);
      if (!v) return std::unexpected(v.error());
      r.Type = static_cast<KeyType>(static_cast<int32_t>(static_cast<uint32_t>(*v)));
      have_type = true;
    } else if (number == 2) {
      if (wire != 2) return Err(fmt::format("proto: wrong wireType = {} for field Data", wire));
      auto end = ReadLength(in, p);
      if (!end) return std::unexpected(end.error());
      r.Data = Bytes(in.begin() + static_cast<ptrdiff_t>(p), in.begin() + static_cast<ptrdiff_t>(*end));
      p = *end;
      have_data = true;
    } else {
      auto n = proto::SkipField(in.subspan(start));
      if (!n) return std::unexpected(n.error());
      if (*n > in.size() - start) return std::unexpected(proto::ErrUnexpectedEOF());
      p = start + *n;
    }
  }
  if (!have_type) return Err("proto: required field \"Type\" not set");
  if (!have_data) return Err("proto: required field \"Data\" not set");
  *this = std::move(r);
  return {};
}

template <const char* Name>
std::string KeyEnvelope<Name>::String() const {
  std::string out = "Type:" + KeyTypeName(Type);
  if (Data) out += " Data:" + proto::QuoteText(*Data);
  return out;
}

template <const char* Name>
std::string KeyEnvelope<Name>::MarshalJSON() const {
  std::string out = "{\"Type\":" + std::to_string(static_cast<int32_t>(Type)) + ",\"Data\":";
  if (Data) {
    platform::json::AppendString(out, platform::encoding::Base64Encode(*Data), true);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

template <const char* Name>
Result<void> KeyEnvelope<Name>::UnmarshalJSON(std::string_view json) {
  auto n = platform::json::Parse(json);
  if (!n) return std::unexpected(n.error());
  if (n->IsNull()) return {};
  if (n->kind != platform::json::Node::Kind::kObject)
    return std::unexpected(TypeError(*n, std::string("pb.") + Name));
  KeyEnvelope<Name> r = *this;
  if (const auto* t = Member(*n, "Type"); t != nullptr && !t->IsNull()) {
    auto v = KeyTypeFromNode(*t);
    if (!v) return std::unexpected(v.error());
    r.Type = *v;
  }
  if (const auto* d = Member(*n, "Data"); d != nullptr) {
    if (d->IsNull()) {
      r.Data.reset();
    } else {
      if (d->kind != platform::json::Node::Kind::kString) return std::unexpected(TypeError(*d, "[]uint8"));
      auto raw = platform::encoding::Base64Decode(d->text);
      if (!raw) return std::unexpected(raw.error());
      r.Data = std::move(*raw);
    }
  }
  *this = std::move(r);
  return {};
}

template struct KeyEnvelope<kPublicKeyName>;
template struct KeyEnvelope<kPrivateKeyName>;

}  // namespace p2p::core::crypto::pb
