#include "platform/multiformats/multibase.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "platform/encoding/base32.h"
#include "platform/encoding/base58.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace platform::multiformats {
namespace {

using encoding::Base32Kind;
using encoding::Base64Kind;

constexpr std::string_view kBase36Lower = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase36Upper = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kFlickr = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kB32Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB32Hex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

struct Named {
  Multibase base;
  std::string_view name;
};

constexpr Named kNames[] = {
    {Multibase::kIdentity, "identity"},
    {Multibase::kBase2, "base2"},
    {Multibase::kBase32, "base32"},
    {Multibase::kBase32Upper, "base32upper"},
    {Multibase::kBase32Pad, "base32pad"},
    {Multibase::kBase32PadUpper, "base32padupper"},
    {Multibase::kBase16, "base16"},
    {Multibase::kBase16Upper, "base16upper"},
    {Multibase::kBase64, "base64"},
    {Multibase::kBase64Pad, "base64pad"},
    {Multibase::kBase32HexPad, "base32hexpad"},
    {Multibase::kBase32HexPadUpper, "base32hexpadupper"},
    {Multibase::kBase64URL, "base64url"},
    {Multibase::kBase64URLPad, "base64urlpad"},
    {Multibase::kBase32Hex, "base32hex"},
    {Multibase::kBase32HexUpper, "base32hexupper"},
    {Multibase::kBase36, "base36"},
    {Multibase::kBase36Upper, "base36upper"},
    {Multibase::kBase58BTC, "base58btc"},
    {Multibase::kBase58Flickr, "base58flickr"},
};

// Big-number base conversion for the alphabets that are not a power of two. Leading zero bytes
// are written as leading copies of the alphabet's first character and back. Quadratic in the
// length; callers bound the length of texts they decode.
std::string RadixEncode(ByteView data, std::string_view alphabet) {
  const uint32_t base = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // least significant first
  digits.reserve((data.size() - zeros) * 2);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % base);
      carry /= base;
    }
    while (carry != 0) {
      digits.push_back(static_cast<uint8_t>(carry % base));
      carry /= base;
    }
  }
  std::string out(zeros, alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

Result<Bytes> RadixDecode(std::string_view text, std::string_view alphabet,
                          std::string_view baseName) {
  std::array<int16_t, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int16_t>(i);
  }
  const uint32_t base = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
  Bytes bytes;  // least significant first
  for (size_t i = zeros; i < text.size(); ++i) {
    int16_t d = rev[static_cast<uint8_t>(text[i])];
    if (d < 0) return Err(fmt::format("invalid {} character at position {}", baseName, i));
    uint32_t carry = static_cast<uint32_t>(d);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * base;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry != 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A body must be written in its base's own letter case: one text per value.
Result<void> CheckCase(std::string_view body, bool upper, std::string_view baseName) {
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (upper ? std::islower(c) : std::isupper(c)) {
      return Err(fmt::format("invalid {} character at position {}", baseName, i));
    }
  }
  return {};
}

// Base32hex maps symbol by symbol onto the standard base32 alphabet, so the one base32 codec
// serves both. A character of neither alphabet maps to one that the codec refuses at the same
// position.
std::string Translate(std::string_view s, std::string_view from, std::string_view to) {
  std::array<char, 256> map;
  for (size_t i = 0; i < 256; ++i) map[i] = '!';
  map[static_cast<uint8_t>('=')] = '=';
  for (size_t i = 0; i < from.size(); ++i) map[static_cast<uint8_t>(from[i])] = to[i];
  std::string out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = map[static_cast<uint8_t>(s[i])];
  return out;
}

bool IsUpperBase(Multibase b) {
  switch (b) {
    case Multibase::kBase16Upper:
    case Multibase::kBase32Upper:
    case Multibase::kBase32PadUpper:
    case Multibase::kBase32HexUpper:
    case Multibase::kBase32HexPadUpper:
    case Multibase::kBase36Upper:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view MultibaseName(Multibase b) {
  for (const Named& n : kNames) {
    if (n.base == b) return n.name;
  }
  return {};
}

std::optional<Multibase> MultibaseFromName(std::string_view name) {
  for (const Named& n : kNames) {
    if (n.name == name) return n.base;
    if (name.size() == 1 && name[0] == static_cast<char>(n.base)) return n.base;
  }
  return std::nullopt;
}

const std::vector<Multibase>& Multibases() {
  static const auto* all = new std::vector<Multibase>([] {
    std::vector<Multibase> v;
    for (const Named& n : kNames) {
      if (n.base != Multibase::kBase36 && n.base != Multibase::kBase36Upper) v.push_back(n.base);
    }
    return v;
  }());
  return *all;
}

std::string EncodeIn(Multibase base, ByteView data) {
  switch (base) {
    case Multibase::kIdentity:
      return ToString(data);
    case Multibase::kBase2: {
      std::string out;
      out.reserve(data.size() * 8);
      for (uint8_t b : data) {
        for (int i = 7; i >= 0; --i) out.push_back(((b >> i) & 1) ? '1' : '0');
      }
      return out;
    }
    case Multibase::kBase16:
      return encoding::HexEncode(data);
    case Multibase::kBase16Upper:
      return encoding::HexEncodeUpper(data);
    case Multibase::kBase32:
      return encoding::Base32Encode(data, Base32Kind::RawLower);
    case Multibase::kBase32Upper:
      return Upper(encoding::Base32Encode(data, Base32Kind::RawLower));
    case Multibase::kBase32Pad:
      return Lower(encoding::Base32Encode(data, Base32Kind::Std));
    case Multibase::kBase32PadUpper:
      return encoding::Base32Encode(data, Base32Kind::Std);
    case Multibase::kBase32Hex:
    case Multibase::kBase32HexUpper:
    case Multibase::kBase32HexPad:
    case Multibase::kBase32HexPadUpper: {
      bool pad = base == Multibase::kBase32HexPad || base == Multibase::kBase32HexPadUpper;
      std::string std32 = encoding::Base32Encode(data, Base32Kind::Std);
      if (!pad) std32.erase(std32.find_last_not_of('=') + 1);
      std::string hex = Translate(std32, kB32Std, kB32Hex);
      return IsUpperBase(base) ? hex : Lower(hex);
    }
    case Multibase::kBase36:
      return RadixEncode(data, kBase36Lower);
    case Multibase::kBase36Upper:
      return RadixEncode(data, kBase36Upper);
    case Multibase::kBase58BTC:
      return encoding::Base58Encode(data);
    case Multibase::kBase58Flickr:
      return RadixEncode(data, kFlickr);
    case Multibase::kBase64:
      return encoding::Base64Encode(data, Base64Kind::RawStd);
    case Multibase::kBase64Pad:
      return encoding::Base64Encode(data, Base64Kind::Std);
    case Multibase::kBase64URL:
      return encoding::Base64Encode(data, Base64Kind::RawURL);
    case Multibase::kBase64URLPad:
      return encoding::Base64Encode(data, Base64Kind::URL);
  }
  return {};
}

std::string MultibaseEncode(Multibase base, ByteView data) {
  std::string out(1, static_cast<char>(base));
  out += EncodeIn(base, data);
  return out;
}

Result<Bytes> DecodeIn(Multibase base, std::string_view body) {
  std::string_view name = MultibaseName(base);
  if (name.empty()) return Err("selected encoding not supported");
  switch (base) {
    case Multibase::kBase36:
    case Multibase::kBase36Upper:
    case Multibase::kBase58BTC:
    case Multibase::kBase58Flickr:
      if (body.size() > kMaxRadixText) return Err("multibase text too long");
      break;
    default:
      break;
  }
  switch (base) {
    case Multibase::kIdentity:
      return ToBytes(body);
    case Multibase::kBase2: {
      if (body.size() % 8 != 0) return Err("invalid base2 length: not a multiple of 8");
      Bytes out(body.size() / 8);
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '0' && body[i] != '1') {
          return Err(fmt::format("invalid base2 character at position {}", i));
        }
        out[i / 8] = static_cast<uint8_t>(out[i / 8] << 1 | (body[i] == '1'));
      }
      return out;
    }
    case Multibase::kBase16:
    case Multibase::kBase16Upper:
      if (auto ok = CheckCase(body, IsUpperBase(base), name); !ok) {
        return std::unexpected(ok.error());
      }
      return encoding::HexDecode(body);
    case Multibase::kBase32:
      return encoding::Base32Decode(body, Base32Kind::RawLower);
    case Multibase::kBase32Upper:
      if (auto ok = CheckCase(body, true, name); !ok) return std::unexpected(ok.error());
      return encoding::Base32Decode(Lower(std::string(body)), Base32Kind::RawLower);
    case Multibase::kBase32Pad:
      if (auto ok = CheckCase(body, false, name); !ok) return std::unexpected(ok.error());
      return encoding::Base32Decode(Upper(std::string(body)), Base32Kind::Std);
    case Multibase::kBase32PadUpper:
      return encoding::Base32Decode(body, Base32Kind::Std);
    case Multibase::kBase32Hex:
    case Multibase::kBase32HexUpper:
    case Multibase::kBase32HexPad:
    case Multibase::kBase32HexPadUpper: {
      bool upper = IsUpperBase(base);
      bool pad = base == Multibase::kBase32HexPad || base == Multibase::kBase32HexPadUpper;
      if (auto ok = CheckCase(body, upper, name); !ok) return std::unexpected(ok.error());
      std::string std32 = Translate(upper ? std::string(body) : Upper(std::string(body)),
                                    kB32Hex, kB32Std);
      if (!pad) {
        return encoding::Base32Decode(Lower(std32), Base32Kind::RawLower);
      }
      return encoding::Base32Decode(std32, Base32Kind::Std);
    }
    case Multibase::kBase36:
      return RadixDecode(body, kBase36Lower, name);
    case Multibase::kBase36Upper:
      return RadixDecode(body, kBase36Upper, name);
    case Multibase::kBase58BTC:
      return encoding::Base58Decode(body);
    case Multibase::kBase58Flickr:
      return RadixDecode(body, kFlickr, name);
    case Multibase::kBase64:
      return encoding::Base64Decode(body, Base64Kind::RawStd);
    case Multibase::kBase64Pad:
      return encoding::Base64Decode(body, Base64Kind::Std);
    case Multibase::kBase64URL:
      return encoding::Base64Decode(body, Base64Kind::RawURL);
    case Multibase::kBase64URLPad:
      return encoding::Base64Decode(body, Base64Kind::URL);
  }
  return Err("selected encoding not supported");
}

Result<MultibaseDecoded> MultibaseDecode(std::string_view text) {
  if (text.empty()) return Err("cannot decode multibase for zero length string");
  auto base = static_cast<Multibase>(text[0]);
  if (MultibaseName(base).empty()) return Err("selected encoding not supported");
  auto data = DecodeIn(base, text.substr(1));
  if (!data) return std::unexpected(data.error());
  return MultibaseDecoded{base, std::move(*data)};
}

}  // namespace platform::multiformats
