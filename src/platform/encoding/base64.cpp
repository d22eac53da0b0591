#include "platform/encoding/base64.h"

#include <array>

namespace platform::encoding {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr DecodeMap kStdMap = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLMap = MakeDecodeMap(kURLAlphabet);

bool IsURL(Base64Kind k) { return k == Base64Kind::URL || k == Base64Kind::RawURL; }
bool IsPadded(Base64Kind k) { return k == Base64Kind::Std || k == Base64Kind::URL; }

Error Corrupt(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

bool IsLineBreak(uint8_t c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(ByteView data, Base64Kind kind) {
  const char* alphabet = IsURL(kind) ? kURLAlphabet : kStdAlphabet;
  const bool pad = IsPadded(kind);
  const size_t rest = data.size() % 3;
  const size_t whole = data.size() - rest;
  std::string out(whole / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  for (size_t i = 0; i < whole; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    *o++ = alphabet[v >> 18 & 0x3f];
    *o++ = alphabet[v >> 12 & 0x3f];
    *o++ = alphabet[v >> 6 & 0x3f];
    *o++ = alphabet[v & 0x3f];
  }
  if (rest > 0) {
    uint32_t v = uint32_t{data[whole]} << 16;
    if (rest == 2) v |= uint32_t{data[whole + 1]} << 8;
    *o++ = alphabet[v >> 18 & 0x3f];
    *o++ = alphabet[v >> 12 & 0x3f];
    if (rest == 2) {
      *o++ = alphabet[v >> 6 & 0x3f];
      if (pad) *o++ = '=';
    } else if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64Kind kind) {
  const DecodeMap& map = IsURL(kind) ? kURLMap : kStdMap;
  const bool padded = IsPadded(kind);
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  Bytes out;
  out.reserve(n / 4 * 3 + 3);

  size_t si = 0;
  while (si < n) {
    // One group of up to four symbols, line breaks skipped.
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool trailing = false;
    size_t trailingAt = 0;
    for (size_t j = 0; j < 4;) {
      if (si == n) {
        if (j == 0) return out;  // only line breaks were left
        if (j == 1 || padded) return Err(Corrupt(si - j));
        dlen = j;
        break;
      }
      uint8_t in = src[si++];
      uint8_t v = map[in];
      if (v != 0xff) {
        dbuf[j++] = v;
        continue;
      }
      if (IsLineBreak(in)) continue;
      if (!padded || in != '=') return Err(Corrupt(si - 1));
      // Padding ends the data.
      if (j < 2) return Err(Corrupt(si - 1));
      if (j == 2) {
        // "==" is expected; the first "=" is consumed.
        while (si < n && IsLineBreak(src[si])) ++si;
        if (si == n) return Err(Corrupt(n));
        if (src[si] != '=') return Err(Corrupt(si - 1));
        ++si;
      }
      while (si < n && IsLineBreak(src[si])) ++si;
      if (si < n) {
        trailing = true;
        trailingAt = si;
      }
      dlen = j;
      break;
    }
    if (trailing) return Err(Corrupt(trailingAt));
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                   uint32_t{dbuf[3]};
    out.push_back(static_cast<uint8_t>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<uint8_t>(val >> 8));
    if (dlen == 4) out.push_back(static_cast<uint8_t>(val));
    if (dlen < 4) break;
  }
  return out;
}

}  // namespace platform::encoding
