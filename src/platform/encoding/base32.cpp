#include "platform/encoding/base32.h"

#include <algorithm>
#include <array>

namespace platform::encoding {
namespace {

constexpr char kUpperAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kLowerAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 32; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr DecodeMap kUpperMap = MakeDecodeMap(kUpperAlphabet);
constexpr DecodeMap kLowerMap = MakeDecodeMap(kLowerAlphabet);

Error Corrupt(size_t at) {
  return Error("illegal base32 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base32Encode(ByteView data, Base32Kind kind) {
  const char* alphabet = kind == Base32Kind::Std ? kUpperAlphabet : kLowerAlphabet;
  const bool pad = kind == Base32Kind::Std;
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    size_t take = std::min<size_t>(5, data.size() - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) v = v << 8 | (k < take ? data[i + k] : 0);
    // Symbols that carry at least one bit of input: ceil(8 * take / 5).
    size_t symbols = (take * 8 + 4) / 5;
    for (size_t k = 0; k < symbols; ++k) out.push_back(alphabet[v >> (35 - 5 * k) & 0x1f]);
    if (pad)
      for (size_t k = symbols; k < 8; ++k) out.push_back('=');
  }
  return out;
}

Result<Bytes> Base32Decode(std::string_view text, Base32Kind kind) {
  const DecodeMap& map = kind == Base32Kind::Std ? kUpperMap : kLowerMap;
  const bool padded = kind == Base32Kind::Std;

  std::string src;
  src.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') src.push_back(c);
  const size_t olen = src.size();

  Bytes out;
  out.reserve(olen / 8 * 5 + 5);
  size_t pos = 0;  // next unread symbol
  bool end = false;
  while (pos < olen && !end) {
    uint8_t dbuf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      if (pos == olen) {
        // Input ends inside a group: padding is missing, or for the raw kind this is the end.
        if (padded) return Err(Corrupt(pos - j));
        dlen = j;
        end = true;
        break;
      }
      uint8_t in = static_cast<uint8_t>(src[pos++]);
      size_t left = olen - pos;
      if (padded && in == '=' && j >= 2 && left < 8) {
        if (left + j < 8 - 1) return Err(Corrupt(olen));  // not enough padding
        for (size_t k = 0; k < 8 - 1 - j; ++k) {
          if (left > k && src[pos + k] != '=') return Err(Corrupt(pos + k - 1));
        }
        dlen = j;
        end = true;
        // 1, 3 and 6 symbols never come out of an encoder.
        if (dlen == 1 || dlen == 3 || dlen == 6) return Err(Corrupt(pos - 1));
        // Nothing may follow the padded last group: left unchecked, "AA======X" would decode
        // as if the "X" were not there.
        if (size_t after = pos + (8 - 1 - j); after < olen) return Err(Corrupt(after));
        break;
      }
      dbuf[j] = map[in];
      if (dbuf[j] == 0xff) return Err(Corrupt(pos - 1));
      ++j;
    }
    if (!padded && (dlen == 1 || dlen == 3 || dlen == 6)) return Err(Corrupt(olen));

    uint8_t q[5];
    q[0] = static_cast<uint8_t>(dbuf[0] << 3 | dbuf[1] >> 2);
    q[1] = static_cast<uint8_t>(dbuf[1] << 6 | dbuf[2] << 1 | dbuf[3] >> 4);
    q[2] = static_cast<uint8_t>(dbuf[3] << 4 | dbuf[4] >> 1);
    q[3] = static_cast<uint8_t>(dbuf[4] << 7 | dbuf[5] << 2 | dbuf[6] >> 3);
    q[4] = static_cast<uint8_t>(dbuf[6] << 5 | dbuf[7]);
    size_t bytes = 0;
    switch (dlen) {
      case 8: bytes = 5; break;
      case 7: bytes = 4; break;
      case 5: bytes = 3; break;
      case 4: bytes = 2; break;
      case 2: bytes = 1; break;
      default: bytes = 0; break;
    }
    out.insert(out.end(), q, q + bytes);
  }
  return out;
}

}  // namespace platform::encoding
