#include "platform/encoding/bech32.h"

#include <array>

#include "platform/encoding/internal.h"

namespace platform::encoding {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<uint8_t>(kCharset[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

uint32_t PolymodStep(uint32_t chk, uint8_t value) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                       0x2a1462b3};
  uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ value;
  for (int i = 0; i < 5; ++i)
    if ((top >> i) & 1) chk ^= kGen[i];
  return chk;
}

// Polymod over the expanded prefix and the values.
uint32_t Polymod(std::string_view hrp, ByteView values) {
  uint32_t chk = 1;
  for (char c : hrp) chk = PolymodStep(chk, static_cast<uint8_t>(c) >> 5);
  chk = PolymodStep(chk, 0);
  for (char c : hrp) chk = PolymodStep(chk, static_cast<uint8_t>(c) & 31);
  for (uint8_t v : values) chk = PolymodStep(chk, v);
  return chk;
}

std::array<uint8_t, 6> Checksum(std::string_view hrp, ByteView data) {
  uint32_t chk = Polymod(hrp, data);
  for (int i = 0; i < 6; ++i) chk = PolymodStep(chk, 0);
  chk ^= 1;
  std::array<uint8_t, 6> out{};
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>((chk >> (5 * (5 - i))) & 31);
  return out;
}

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

Result<std::string> Bech32Encode(std::string_view hrp, ByteView data5) {
  std::string lower;
  lower.reserve(hrp.size() + 1 + data5.size() + 6);
  for (char c : hrp) {
    auto b = static_cast<uint8_t>(c);
    if (b < 33 || b > 126) {
      return Err("invalid character in human-readable part: '" + internal::ByteAsRune(b) + "'");
    }
    lower.push_back(ToLowerAscii(c));
  }
  std::array<uint8_t, 6> checksum = Checksum(lower, data5);
  lower.push_back('1');
  for (uint8_t v : data5) {
    if (v >= 32) {
      return Err("unable to convert data bytes to chars: invalid data byte: " +
                 std::to_string(v));
    }
    lower.push_back(kCharset[v]);
  }
  for (uint8_t v : checksum) lower.push_back(kCharset[v]);
  return lower;
}

Result<Bech32Decoded> Bech32Decode(std::string_view text) {
  if (text.size() < 8 || text.size() > 90) {
    return Err("invalid bech32 string length " + std::to_string(text.size()));
  }
  bool hasLower = false, hasUpper = false;
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (b < 33 || b > 126) {
      return Err("invalid character in string: '" + internal::ByteAsRune(b) + "'");
    }
    hasLower |= (c >= 'a' && c <= 'z');
    hasUpper |= (c >= 'A' && c <= 'Z');
  }
  if (hasLower && hasUpper) return Err("string not all lowercase or all uppercase");

  std::string bech(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) bech[i] = ToLowerAscii(text[i]);

  size_t one = bech.rfind('1');
  if (one == std::string::npos || one < 1 || one + 7 > bech.size()) {
    return Err("invalid index of 1");
  }
  Bech32Decoded result;
  result.hrp = bech.substr(0, one);
  Bytes decoded;
  decoded.reserve(bech.size() - one - 1);
  for (size_t i = one + 1; i < bech.size(); ++i) {
    int8_t v = kReverse[static_cast<uint8_t>(bech[i])];
    if (v < 0) {
      return Err(
          "failed converting data to bytes: invalid character not part of charset: " +
          std::to_string(static_cast<uint8_t>(bech[i])));
    }
    decoded.push_back(static_cast<uint8_t>(v));
  }
  if (Polymod(result.hrp, decoded) != 1) {
    ByteView payload(decoded.data(), decoded.size() - 6);
    std::string expected;
    for (uint8_t v : Checksum(result.hrp, payload)) expected.push_back(kCharset[v]);
    return Err("checksum failed. Expected " + expected + ", got " + bech.substr(bech.size() - 6) +
               ".");
  }
  decoded.resize(decoded.size() - 6);
  result.data5 = std::move(decoded);
  return result;
}

Result<Bytes> ConvertBits(ByteView data, int fromBits, int toBits, bool pad) {
  if (fromBits < 1 || fromBits > 8 || toBits < 1 || toBits > 8) {
    return Err("only bit groups between 1 and 8 allowed");
  }
  Bytes out;
  out.reserve(data.size() * static_cast<size_t>(fromBits) / static_cast<size_t>(toBits) + 1);
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxOut = (1u << toBits) - 1;
  for (uint8_t value : data) {
    if ((value >> fromBits) != 0) return Err("invalid data range");
    acc = (acc << fromBits | value) & 0xffff;
    bits += fromBits;
    while (bits >= toBits) {
      bits -= toBits;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxOut));
    }
  }
  if (pad && bits > 0) {
    out.push_back(static_cast<uint8_t>((acc << (toBits - bits)) & maxOut));
    bits = 0;
  }
  // What is left over must be a short tail of zero bits.
  if (bits > 0 && (bits > 4 || (acc & ((1u << bits) - 1)) != 0)) {
    return Err("invalid incomplete group");
  }
  return out;
}

Result<std::string> Bech32ConvertAndEncode(std::string_view hrp, ByteView data8) {
  auto converted = ConvertBits(data8, 8, 5, true);
  if (!converted) return Err(Error::Wrap(converted.error(), "encoding bech32 failed"));
  // The encoder's own errors are passed on as they are; only the regrouping is wrapped.
  return Bech32Encode(hrp, *converted);
}

Result<Bech32Decoded> Bech32DecodeAndConvert(std::string_view text) {
  auto decoded = Bech32Decode(text);
  if (!decoded) return Err(Error::Wrap(decoded.error(), "decoding bech32 failed"));
  auto bytes = ConvertBits(decoded->data5, 5, 8, false);
  if (!bytes) return Err(Error::Wrap(bytes.error(), "decoding bech32 failed"));
  decoded->data5 = std::move(*bytes);
  return decoded;
}

}  // namespace platform::encoding
