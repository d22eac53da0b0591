#include "platform/encoding/hex.h"

#include <array>
#include <cstdio>

#include "platform/encoding/internal.h"

namespace platform::encoding {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

std::string Encode(ByteView data, const char* digits) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

constexpr std::array<uint8_t, 256> MakeReverse() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kReverse = MakeReverse();

Error InvalidByte(uint8_t b) { return Error("encoding/hex: invalid byte: " + internal::FormatRuneU(b)); }

}  // namespace

std::string HexEncode(ByteView data) { return Encode(data, kLower); }
std::string HexEncodeUpper(ByteView data) { return Encode(data, kUpper); }

Result<Bytes> HexDecode(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t pairs = text.size() / 2;
  Bytes out(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    uint8_t a = kReverse[s[2 * i]];
    if (a > 0x0f) return Err(InvalidByte(s[2 * i]));
    uint8_t b = kReverse[s[2 * i + 1]];
    if (b > 0x0f) return Err(InvalidByte(s[2 * i + 1]));
    out[i] = static_cast<uint8_t>(a << 4 | b);
  }
  if (text.size() % 2 == 1) {
    // A bad digit in the last place is the earlier problem.
    if (kReverse[s[text.size() - 1]] > 0x0f) return Err(InvalidByte(s[text.size() - 1]));
    return Err("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace platform::encoding
