#include "framework/types/bigint.h"

#include <array>

namespace framework::types::bigint {

namespace mp = boost::multiprecision;

size_t BitLen(const BigIntValue& x) {
  if (x.is_zero()) return 0;
  return mp::msb(mp::abs(x)) + 1;
}

std::string ToString(const BigIntValue& x) { return x.str(); }

namespace {

platform::Error ParseError(std::string_view text) {
  return platform::Error("math/big: cannot unmarshal \"" + std::string(text) + "\" into a *big.Int");
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Reads digits of `base` from `s`; `allow_underscore` permits single underscores between digits
// and, when `underscore_first` is set, one directly at the start (after a base prefix).
bool ReadDigits(std::string_view s, unsigned base, bool allow_underscore, bool underscore_first,
                BigIntValue& out) {
  out = 0;
  bool any = false;
  bool prev_underscore = false;
  // Accumulate in 64-bit chunks to keep the big multiplications few.
  uint64_t chunk = 0;
  uint64_t chunk_scale = 1;
  const uint64_t limit = UINT64_MAX / 36;
  for (size_t idx = 0; idx < s.size(); ++idx) {
    char c = s[idx];
    if (c == '_') {
      if (!allow_underscore || prev_underscore) return false;
      if (!any && !(idx == 0 && underscore_first)) return false;
      prev_underscore = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return false;
    any = true;
    prev_underscore = false;
    chunk = chunk * base + static_cast<uint64_t>(d);
    chunk_scale *= base;
    if (chunk_scale > limit) {
      out = out * chunk_scale + chunk;
      chunk = 0;
      chunk_scale = 1;
    }
  }
  if (!any || prev_underscore) return false;
  if (chunk_scale > 1) out = out * chunk_scale + chunk;
  return true;
}

}  // namespace

platform::Result<BigIntValue> ParseBase0(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return platform::Err(ParseError(text));
  unsigned base = 10;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else {
      // A leading zero alone is the octal prefix.
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  BigIntValue v;
  if (!ReadDigits(s, base, true, prefixed, v)) return platform::Err(ParseError(text));
  if (neg) v = -v;
  return v;
}

platform::Result<BigIntValue> ParseBase10(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  BigIntValue v;
  if (!ReadDigits(s, 10, false, false, v)) return platform::Err(ParseError(text));
  if (neg) v = -v;
  return v;
}

const BigIntValue& Pow10(unsigned n) {
  static const std::array<BigIntValue, 65> table = [] {
    std::array<BigIntValue, 65> t;
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table.at(n);
}

}  // namespace framework::types::bigint
