#include "platform/encoding/internal.h"

#include <cstdio>

namespace platform::encoding::internal {

std::string ByteAsRune(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  std::string s(2, '\0');
  s[0] = static_cast<char>(0xc0 | (b >> 6));
  s[1] = static_cast<char>(0x80 | (b & 0x3f));
  return s;
}

std::string FormatRuneU(uint8_t b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(b));
  std::string out = buf;
  // Printable Latin-1: ASCII graphic characters and space, and U+00A1..U+00FF but the soft hyphen.
  bool printable = (b >= 0x20 && b <= 0x7e) || (b >= 0xa1 && b != 0xad);
  if (printable) out += " '" + ByteAsRune(b) + "'";
  return out;
}

std::string QuoteByte(uint8_t b) {
  std::string body;
  switch (b) {
    case '\a': body = "\\a"; break;
    case '\b': body = "\\b"; break;
    case '\f': body = "\\f"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\v': body = "\\v"; break;
    case '\\': body = "\\\\"; break;
    case '\'': body = "\\'"; break;
    default:
      if (b >= 0x20 && b < 0x7f) {
        body = std::string(1, static_cast<char>(b));
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(b));
        body = buf;
      }
  }
  return "'" + body + "'";
}

}  // namespace platform::encoding::internal
