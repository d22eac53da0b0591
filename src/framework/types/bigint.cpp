#include "framework/types/bigint.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>

namespace framework::types::bigint {

namespace mp = boost::multiprecision;

size_t BitLen(const BigIntValue& x) {
  if (x.is_zero()) return 0;
  // Amounts nearly always fit in one limb (the magnitude is kept apart from the sign).
  if (x.backend().size() == 1) return static_cast<size_t>(std::bit_width(static_cast<uint64_t>(*x.backend().limbs())));
  return mp::msb(mp::abs(x)) + 1;
}

std::string ToString(const BigIntValue& x) {
  // A magnitude of one limb is written by the standard formatter: the same decimal text, without
  // the general conversion's temporary strings (every amount is written for each account
  // stored and each sign document).
  static_assert(sizeof(*x.backend().limbs()) == sizeof(uint64_t));
  if (x.backend().size() == 1) {
    std::array<char, 24> buf;
    char* p = buf.data();
    if (x.sign() < 0) *p++ = '-';
    const auto r = std::to_chars(p, buf.data() + buf.size(), static_cast<uint64_t>(*x.backend().limbs()));
    return std::string(buf.data(), r.ptr);
  }
  return x.str();
}

platform::Error ParseError(std::string_view text) {
  return platform::Error("math/big: cannot unmarshal \"" + std::string(text) + "\" into a *big.Int");
}

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The most significant digits in `base` that a value below 2^bits can have: exact for the
// power-of-two bases; for base ten it may be one more than exact (log10 2 < 0.30103), which
// only lets such a text through to the exact check on its value.
size_t MaxDigits(unsigned base, size_t bits) {
  switch (base) {
    case 2: return bits;
    case 8: return (bits + 2) / 3;
    case 16: return (bits + 3) / 4;
    default: return bits * 30103 / 100000 + 1;
  }
}

// Reads digits of `base` from `s`; `allow_underscore` permits single underscores between digits
// and, when `underscore_first` is set, one directly at the start (after a base prefix).
//
// The grammar is checked over the whole text first, so that bad text is reported as such
// whatever its length. Leading zeros and underscores are then skipped and the significant
// digits counted: more than a value of `max_bits` bits can have is out of range without any
// arithmetic. Only the remaining short runs of digits are multiplied out, so the cost stays
// linear in the text (accumulation is quadratic in the digits it is given).
ParseStatus ReadDigits(std::string_view s, unsigned base, bool allow_underscore,
                       bool underscore_first, size_t max_bits, BigIntValue& out) {
  bool any = false;
  bool prev_underscore = false;
  size_t first_significant = s.size();
  size_t significant = 0;
  for (size_t idx = 0; idx < s.size(); ++idx) {
    char c = s[idx];
    if (c == '_') {
      if (!allow_underscore || prev_underscore) return ParseStatus::kBadText;
      if (!any && !(idx == 0 && underscore_first)) return ParseStatus::kBadText;
      prev_underscore = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return ParseStatus::kBadText;
    any = true;
    prev_underscore = false;
    if (significant == 0 && d == 0) continue;
    if (significant == 0) first_significant = idx;
    ++significant;
  }
  if (!any || prev_underscore) return ParseStatus::kBadText;
  if (significant > MaxDigits(base, max_bits)) return ParseStatus::kOutOfRange;

  out = 0;
  // Accumulate in 64-bit chunks to keep the big multiplications few.
  uint64_t chunk = 0;
  uint64_t chunk_scale = 1;
  const uint64_t limit = UINT64_MAX / 36;
  for (size_t idx = first_significant; idx < s.size(); ++idx) {
    if (s[idx] == '_') continue;
    chunk = chunk * base + static_cast<uint64_t>(DigitValue(s[idx]));
    chunk_scale *= base;
    if (chunk_scale > limit) {
      out = out * chunk_scale + chunk;
      chunk = 0;
      chunk_scale = 1;
    }
  }
  if (chunk_scale > 1) out = out * chunk_scale + chunk;
  if (BitLen(out) > max_bits) return ParseStatus::kOutOfRange;
  return ParseStatus::kOk;
}

// Strips an optional sign; true when it was "-".
bool TakeSign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  bool neg = s[0] == '-';
  s.remove_prefix(1);
  return neg;
}

}  // namespace

ParseStatus ParseBase0(std::string_view text, size_t max_bits, BigIntValue& out) {
  std::string_view s = text;
  const bool neg = TakeSign(s);
  if (s.empty()) return ParseStatus::kBadText;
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
  ParseStatus st = ReadDigits(s, base, true, prefixed, max_bits, out);
  if (st == ParseStatus::kOk && neg) out = -out;
  return st;
}

ParseStatus ParseBase10(std::string_view text, size_t max_bits, BigIntValue& out) {
  std::string_view s = text;
  const bool neg = TakeSign(s);
  ParseStatus st = ReadDigits(s, 10, false, false, max_bits, out);
  if (st == ParseStatus::kOk && neg) out = -out;
  return st;
}

const BigIntValue& Pow10(unsigned n) {
  static const auto* table = new std::array<BigIntValue, 65>([] {
    std::array<BigIntValue, 65> t;
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }());
  return table->at(n);
}

}  // namespace framework::types::bigint
