#include "platform/gotext/strconv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/gotext/utf8.h"

namespace platform::gotext {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kLowerHex[] = "0123456789abcdef";

std::string NumError(std::string_view func, std::string_view num, std::string_view what) {
  std::string s = "strconv.";
  s += func;
  s += ": parsing ";
  s += Quote(num);
  s += ": ";
  s += what;
  return s;
}

// Go's underscoreOK: underscores may only separate digits (or follow a base prefix), and only
// when the text has a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintParse {
  uint64_t value = 0;
  enum { kOk, kSyntax, kRange, kBase, kBits } status = kOk;
};

UintParse ParseUintCore(std::string_view s, int base, int bits) {
  UintParse r;
  if (s.empty()) {
    r.status = UintParse::kSyntax;
    return r;
  }
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base >= 2 && base <= 36) {
  } else if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      const char c = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
      if (c == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (c == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (c == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else {
    r.status = UintParse::kBase;
    return r;
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) {
    r.status = UintParse::kBits;
    return r;
  }
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  const uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max()
                                      : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      r.status = UintParse::kSyntax;
      return r;
    }
    if (d >= static_cast<unsigned>(base)) {
      r.status = UintParse::kSyntax;
      return r;
    }
    if (n >= cutoff) {
      r.value = max_val;
      r.status = UintParse::kRange;
      return r;
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) {
      r.value = max_val;
      r.status = UintParse::kRange;
      return r;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) {
    r.status = UintParse::kSyntax;
    return r;
  }
  r.value = n;
  return r;
}

std::string StatusText(const UintParse& p, int base, int bits) {
  switch (p.status) {
    case UintParse::kSyntax: return "invalid syntax";
    case UintParse::kRange: return "value out of range";
    case UintParse::kBase: return "invalid base " + FormatInt(base);
    case UintParse::kBits: return "invalid bit size " + FormatInt(bits);
    default: return "";
  }
}

// The decimal digits of a float: digits without leading or trailing zeros, and the position of
// the decimal point relative to the first digit (value = 0.d1d2... * 10^dp). Zero has no digits.
struct Decimal {
  char d[1700];  // every digit of the longest fixed expansion, before trimming
  int nd = 0;
  int dp = 0;
};

// Reads the mantissa digits and exponent out of a to_chars scientific text ("d.ddde+XX").
void FromScientific(std::string_view text, Decimal& out) {
  out.nd = 0;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '-') i = 1;
  int exp = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') continue;
    if (c == 'e') {
      std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(),
                      exp);
      break;
    }
    out.d[out.nd++] = c;
  }
  out.dp = exp + 1;
  while (out.nd > 0 && out.d[out.nd - 1] == '0') --out.nd;
  if (out.nd == 0) out.dp = 0;
}

// Exact digits of a fixed-point to_chars text ("-123.4500").
void FromFixed(std::string_view text, Decimal& out) {
  out.nd = 0;
  out.dp = 0;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '-') i = 1;
  bool point = false;
  bool leading = true;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (leading && c == '0') {
      if (point) --out.dp;
      continue;
    }
    leading = false;
    out.d[out.nd++] = c;
    if (!point) ++out.dp;
  }
  while (out.nd > 0 && out.d[out.nd - 1] == '0') --out.nd;
  if (out.nd == 0) out.dp = 0;
}

template <class F>
void ShortestDigits(F v, Decimal& out) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  FromScientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), out);
}

void AppendExp(std::string& dst, int exp) {
  dst.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

// %e: -d.ddddde±dd
void FmtE(std::string& dst, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) dst.push_back('-');
  dst.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      dst.append(d.d + i, d.d + m);
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  AppendExp(dst, d.nd == 0 ? 0 : d.dp - 1);
}

// %f: -ddddddd.ddddd
void FmtF(std::string& dst, bool neg, const Decimal& d, int prec) {
  if (neg) dst.push_back('-');
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    dst.append(d.d, d.d + m);
    for (; m < d.dp; ++m) dst.push_back('0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      dst.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

void FormatDigits(std::string& dst, bool shortest, bool neg, const Decimal& d, int prec, char fmt) {
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(dst, neg, d, prec, fmt);
      return;
    case 'f':
      FmtF(dst, neg, d, prec);
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      // %e is used if the exponent is below -4 or at least the precision; shortest output
      // decides with precision 6.
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd) prec = d.nd;
        FmtE(dst, neg, d, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
        return;
      }
      if (prec > d.dp) prec = d.nd;
      FmtF(dst, neg, d, std::max(prec - d.dp, 0));
      return;
    }
  }
}

}  // namespace

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) throw Panic("strconv: illegal AppendInt/FormatInt base");
  char buf[65];
  int i = 65;
  do {
    buf[--i] = kDigits[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  return std::string(buf + i, buf + 65);
}

std::string FormatInt(int64_t v, int base) {
  if (v >= 0) return FormatUint(static_cast<uint64_t>(v), base);
  return "-" + FormatUint(0 - static_cast<uint64_t>(v), base);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  const UintParse p = ParseUintCore(s, base, bits);
  if (p.status != UintParse::kOk) return Err(NumError("ParseUint", s, StatusText(p, base, bits)));
  return p.value;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return Err(NumError("ParseInt", s, "invalid syntax"));
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+') {
    body.remove_prefix(1);
  } else if (body[0] == '-') {
    neg = true;
    body.remove_prefix(1);
  }
  const UintParse p = ParseUintCore(body, base, bits);
  if (p.status != UintParse::kOk && p.status != UintParse::kRange) {
    return Err(NumError("ParseInt", s, StatusText(p, base, bits)));
  }
  if (p.status == UintParse::kRange) return Err(NumError("ParseInt", s, "value out of range"));
  const int b = bits == 0 ? 64 : bits;
  const uint64_t cutoff = uint64_t{1} << (b - 1);
  if (!neg && p.value >= cutoff) return Err(NumError("ParseInt", s, "value out of range"));
  if (neg && p.value > cutoff) return Err(NumError("ParseInt", s, "value out of range"));
  return neg ? static_cast<int64_t>(0 - p.value) : static_cast<int64_t>(p.value);
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (bits != 32 && bits != 64) throw Panic("strconv: illegal AppendFloat/FormatFloat bitSize");
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool neg = std::signbit(v);
  const char lower = static_cast<char>(fmt | 0x20);
  if (lower != 'e' && lower != 'f' && lower != 'g') return std::string("%") + fmt;
  if (fmt == 'F') return std::string("%F");

  Decimal d;
  const double av = std::fabs(v);
  const bool shortest = prec < 0;
  if (shortest) {
    if (bits == 32) {
      ShortestDigits(static_cast<float>(av), d);
    } else {
      ShortestDigits(av, d);
    }
    switch (lower) {
      case 'e': prec = std::max(d.nd - 1, 0); break;
      case 'f': prec = std::max(d.nd - d.dp, 0); break;
      case 'g': prec = d.nd; break;
    }
  } else {
    // Round the exact binary value to the requested digits (ties to even, as Go).
    // Room for the longest exact expansion: 309 integer digits and 1074 fraction digits. A
    // double has no non-zero digit past those, so larger precisions only pad with zeros.
    static thread_local char buf[1600];
    std::to_chars_result res;
    if (lower == 'f') {
      const int fprec = std::min(prec, 1074);
      res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(av),
                                       std::chars_format::fixed, fprec)
                       : std::to_chars(buf, buf + sizeof buf, av, std::chars_format::fixed, fprec);
      FromFixed(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), d);
    } else {
      int digits = lower == 'e' ? prec + 1 : (prec == 0 ? 1 : prec);
      if (lower == 'g' && prec == 0) prec = 1;
      digits = std::min(digits, 770);
      res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(av),
                                       std::chars_format::scientific, digits - 1)
                       : std::to_chars(buf, buf + sizeof buf, av, std::chars_format::scientific,
                                       digits - 1);
      FromScientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), d);
    }
  }
  std::string out;
  FormatDigits(out, shortest, neg, d, prec, fmt);
  return out;
}

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Checks the text against Go's float grammar (decimal, or hexadecimal with a 'p' exponent, with
// underscores only after a base prefix) so that from_chars never sees a form Go would refuse.
bool FloatSyntaxOK(std::string_view s, bool& hex) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  hex = false;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false, point = false, underscores = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      digits = true;
      continue;
    }
    break;
  }
  if (!digits) return false;
  if (i < s.size()) {
    const char e = static_cast<char>(s[i] | 0x20);
    if (e != (hex ? 'p' : 'e')) return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (s[i] < '0' || s[i] > '9') return false;
      exp_digits = true;
    }
    if (!exp_digits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (underscores && (!hex || !UnderscoreOK(s))) {
    // Without a base prefix Go accepts no underscore at all.
    return false;
  }
  return true;
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bits) {
  auto syntax = [&] { return Err(NumError("ParseFloat", s, "invalid syntax")); };
  if (s.empty()) return syntax();
  // Special values: a sign then "inf" or "infinity", or "nan" without a sign.
  {
    std::string_view body = s;
    double sign = 1;
    bool signed_ = false;
    if (body[0] == '+' || body[0] == '-') {
      sign = body[0] == '-' ? -1 : 1;
      body.remove_prefix(1);
      signed_ = true;
    }
    if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    if (!signed_ && EqualFoldAscii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = false;
  if (!FloatSyntaxOK(s, hex)) return syntax();
  std::string clean;
  clean.reserve(s.size());
  for (const char c : s) {
    if (c != '_' && c != '+') clean.push_back(c);
  }
  // from_chars takes no '+' sign; only a leading '+' was removed above, an exponent's '+' is
  // optional in both grammars.
  bool neg = false;
  std::string_view body = clean;
  if (!body.empty() && body[0] == '-') {
    neg = true;
    body.remove_prefix(1);
  }
  if (hex) body.remove_prefix(2);
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  double value = 0;
  std::from_chars_result res;
  if (bits == 32) {
    float f = 0;
    res = std::from_chars(body.data(), body.data() + body.size(), f, format);
    value = f;
  } else {
    res = std::from_chars(body.data(), body.data() + body.size(), value, format);
  }
  if (res.ptr != body.data() + body.size()) return syntax();
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow; Go only refuses overflow and answers
    // +-Inf then. Underflow gives zero (or the nearest subnormal, which from_chars leaves
    // unset), so decide by the decimal exponent's direction.
    const double huge = bits == 32 ? std::numeric_limits<float>::max()
                                   : std::numeric_limits<double>::max();
    // Reparse at long double precision to see which way the value went.
    long double ld = 0;
    std::string tmp(body);
    if (hex) tmp = "0x" + tmp;
    ld = std::strtold(tmp.c_str(), nullptr);
    if (std::fabs(ld) > static_cast<long double>(huge) || std::isinf(ld)) {
      return Err(NumError("ParseFloat", s, "value out of range"));
    }
    value = bits == 32 ? static_cast<double>(static_cast<float>(ld)) : static_cast<double>(ld);
  } else if (res.ec != std::errc()) {
    return syntax();
  }
  return neg ? -value : value;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

namespace {
std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    const auto b = static_cast<uint8_t>(s[0]);
    DecodedRune d{b, 1};
    if (b >= 0x80) d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.width);
  }
  out.push_back(quote);
  return out;
}
}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string QuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

}  // namespace platform::gotext
