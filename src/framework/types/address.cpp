#include "framework/types/address.h"

#include <array>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "framework/types/config.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "framework/types/json_text.h"
#include "platform/encoding/bech32.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/utf8.h"

namespace framework::types {

namespace {

constexpr const char* kMustProvide = "decoding Bech32 address failed: must provide an address";

// Unicode white space, as the text trimming of the original runtime knows it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsBlank(std::string_view s) {
  while (!s.empty()) {
    auto d = platform::gotext::DecodeRune(s);
    if (!IsSpaceRune(d.rune)) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string AddrPrefix(AddressKind k) {
  const Config& c = GetConfig();
  switch (k) {
    case AddressKind::Account: return c.GetBech32AccountAddrPrefix();
    case AddressKind::Validator: return c.GetBech32ValidatorAddrPrefix();
    case AddressKind::Consensus: return c.GetBech32ConsensusAddrPrefix();
  }
  return {};
}

std::string PubKeyPrefix(Bech32PubKeyType pkt) {
  const Config& c = GetConfig();
  if (pkt == Bech32PubKeyTypeAccPub) return c.GetBech32AccountPubPrefix();
  if (pkt == Bech32PubKeyTypeValPub) return c.GetBech32ValidatorPubPrefix();
  if (pkt == Bech32PubKeyTypeConsPub) return c.GetBech32ConsensusPubPrefix();
  return {};
}

template <AddressKind K>
platform::Result<BasicAddress<K>> FromBech32(std::string_view address) {
  if (IsBlank(address)) return BasicAddress<K>();
  auto bz = GetFromBech32(address, AddrPrefix(K));
  if (!bz) return std::unexpected(bz.error());
  if (auto ok = VerifyAddressFormat(*bz); !ok) return std::unexpected(ok.error());
  return BasicAddress<K>(std::move(*bz));
}

template <AddressKind K>
platform::Result<BasicAddress<K>> FromHex(std::string_view address) {
  if (address.empty()) return platform::Err(kMustProvide);
  auto bz = platform::encoding::HexDecode(address);
  if (!bz) return std::unexpected(bz.error());
  return BasicAddress<K>(std::move(*bz));
}

}  // namespace

bool Address::Equals(const Address& other) const {
  if (Empty() && other.Empty()) return true;
  auto a = Bytes();
  auto b = other.Bytes();
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string Address::Format(char verb) const {
  switch (verb) {
    case 's': return String();
    case 'p': return fmt::format("{}", static_cast<const void*>(Bytes().data()));
    default: return platform::encoding::HexEncodeUpper(Bytes());
  }
}

platform::Bytes Address::Marshal() const {
  auto b = Bytes();
  return platform::Bytes(b.begin(), b.end());
}

platform::Result<std::string> Address::MarshalJSON() const { return WriteJSONString(String()); }

namespace {

// The Bech32 texts last made on this thread. One transaction names the same few addresses many
// times over (events, sign bytes, JSON answers), and each text costs a bit conversion and a
// checksum over the whole of it; the text is a pure function of the prefix and the bytes.
struct RecentText {
  std::string prefix;
  platform::Bytes bytes;
  std::string text;
};

std::string Bech32Text(const std::string& prefix, const platform::Bytes& bytes) {
  thread_local std::array<RecentText, 8> recent;
  thread_local size_t next = 0;
  for (const auto& r : recent) {
    if (!r.text.empty() && r.bytes == bytes && r.prefix == prefix) return r.text;
  }
  auto text = platform::encoding::Bech32ConvertAndEncode(prefix, bytes);
  if (!text) throw platform::ErrorPanic(text.error());
  auto& slot = recent[next];
  next = (next + 1) % recent.size();
  slot.prefix = prefix;
  slot.bytes = bytes;
  slot.text = *text;
  return std::move(*text);
}

}  // namespace

template <AddressKind K>
std::string BasicAddress<K>::String() const {
  if (bytes_.empty()) return {};
  return Bech32Text(AddrPrefix(K), bytes_);
}

template <AddressKind K>
platform::Result<void> BasicAddress<K>::Unmarshal(platform::ByteView bz) {
  bytes_.assign(bz.begin(), bz.end());
  return {};
}

template <AddressKind K>
platform::Result<void> BasicAddress<K>::UnmarshalJSON(std::string_view json) {
  auto text = ReadJSONString(json);
  if (!text) return std::unexpected(text.error());
  auto addr = FromBech32<K>(*text);
  if (!addr) return std::unexpected(addr.error());
  *this = std::move(*addr);
  return {};
}

template <AddressKind K>
platform::Result<void> BasicAddress<K>::UnmarshalYAML(std::string_view yaml) {
  std::string text;
  try {
    YAML::Node node = YAML::Load(std::string(yaml));
    if (node.IsScalar()) {
      text = node.as<std::string>();
    } else if (!node.IsNull()) {
      return platform::Err("yaml: cannot unmarshal a non-string value into an address");
    }
  } catch (const YAML::Exception& e) {
    return platform::Err(std::string("yaml: ") + e.what());
  }
  auto addr = FromBech32<K>(text);
  if (!addr) return std::unexpected(addr.error());
  *this = std::move(*addr);
  return {};
}

template class BasicAddress<AddressKind::Account>;
template class BasicAddress<AddressKind::Validator>;
template class BasicAddress<AddressKind::Consensus>;

platform::Result<AccAddress> AccAddressFromBech32(std::string_view address) {
  return FromBech32<AddressKind::Account>(address);
}
platform::Result<ValAddress> ValAddressFromBech32(std::string_view address) {
  return FromBech32<AddressKind::Validator>(address);
}
platform::Result<ConsAddress> ConsAddressFromBech32(std::string_view address) {
  return FromBech32<AddressKind::Consensus>(address);
}

platform::Result<AccAddress> AccAddressFromHex(std::string_view address) {
  return FromHex<AddressKind::Account>(address);
}
platform::Result<ConsAddress> ConsAddressFromHex(std::string_view address) {
  return FromHex<AddressKind::Consensus>(address);
}

platform::Result<void> VerifyAddressFormat(platform::ByteView bz) {
  if (auto verifier = GetConfig().GetAddressVerifier()) return verifier(bz);
  if (bz.size() != AddrLen) return platform::Err("incorrect address length");
  return {};
}

platform::Result<platform::Bytes> GetFromBech32(std::string_view bech32str,
                                                std::string_view prefix) {
  if (bech32str.empty()) return platform::Err(kMustProvide);
  auto decoded = platform::encoding::Bech32DecodeAndConvert(bech32str);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->hrp != prefix) {
    return platform::Err(fmt::format("invalid Bech32 prefix; expected {}, got {}", prefix,
                                     decoded->hrp));
  }
  return std::move(decoded->data5);
}

platform::Result<std::string> Bech32ifyPubKey(Bech32PubKeyType pkt,
                                              const engine::crypto::PubKey& pubkey) {
  return platform::encoding::Bech32ConvertAndEncode(PubKeyPrefix(pkt), pubkey.Bytes());
}

platform::Result<engine::crypto::PubKeyPtr> GetPubKeyFromBech32(Bech32PubKeyType pkt,
                                                                std::string_view pubkeyStr) {
  auto bz = GetFromBech32(pubkeyStr, PubKeyPrefix(pkt));
  if (!bz) return std::unexpected(bz.error());
  return engine::crypto::cryptoamino::PubKeyFromBytes(*bz);
}

}  // namespace framework::types
