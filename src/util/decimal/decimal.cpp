#include "util/decimal/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/multiprecision/cpp_int.hpp>

namespace util::decimal {

namespace detail {
struct BigInt {
  boost::multiprecision::cpp_int v;
};
}  // namespace detail

using Int = boost::multiprecision::cpp_int;

struct Access {
  static Decimal Make(Int v, int32_t exp) {
    return Decimal(std::make_shared<const detail::BigInt>(detail::BigInt{std::move(v)}), exp);
  }
  static const Int& Value(const Decimal& d) {
    static const auto* kZero = new Int(0);
    return d.value_ ? d.value_->v : *kZero;
  }
};

namespace {

[[noreturn]] void TooLarge() {
  throw platform::Panic("decimal: result needs more than " + std::to_string(kMaxScaleDigits) +
                        " digits");
}

// 10^k for 0 <= k <= kMaxScaleDigits.
Int Pow10(int64_t k) {
  if (k < 0 || k > kMaxScaleDigits) TooLarge();
  return boost::multiprecision::pow(Int(10), static_cast<unsigned>(k));
}

// v × 10^k; a zero coefficient stays zero whatever k is.
Int Scale(const Int& v, int64_t k) {
  if (v.is_zero() || k == 0) return v;
  return v * Pow10(k);
}

// Number of base-ten digits of |v| (1 for zero).
int64_t DigitCount(const Int& v) {
  if (v.is_zero()) return 1;
  Int a = abs(v);
  if (boost::multiprecision::msb(a) < 63) {
    uint64_t x = static_cast<uint64_t>(a);
    int64_t d = 0;
    while (x != 0) {
      x /= 10;
      ++d;
    }
    return d;
  }
  return static_cast<int64_t>(a.str().size());
}

// Reads [+-]?[0-9]+ strictly (no blanks, prefixes or separators).
bool ParseBigInt(std::string_view s, Int& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  size_t first = s.find_first_not_of('0');
  if (first == std::string_view::npos) {
    out = 0;
    return true;
  }
  // cpp_int's text constructor would read a leading 0 as octal: feed it digits without one.
  out = Int(std::string(s.substr(first)));
  if (neg) out = -out;
  return true;
}

enum class ExpParse { kOk, kRange, kSyntax };

// Base-ten signed 32-bit integer: [+-]?[0-9]+.
ExpParse ParseExponent(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ExpParse::kSyntax;
  int64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return ExpParse::kSyntax;
    if (!range) {
      v = v * 10 + (c - '0');
      if (v > int64_t{1} << 32) range = true;
    }
  }
  if (range) return ExpParse::kRange;
  v = neg ? -v : v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return ExpParse::kRange;
  }
  out = v;
  return ExpParse::kOk;
}

int Sign(const Int& v) { return v.sign(); }

// Brings both coefficients to the smaller exponent.
void Align(const Decimal& a, const Decimal& b, Int& va, Int& vb, int32_t& exp) {
  const Int& x = Access::Value(a);
  const Int& y = Access::Value(b);
  exp = std::min(a.Exponent(), b.Exponent());
  va = Scale(x, static_cast<int64_t>(a.Exponent()) - exp);
  vb = Scale(y, static_cast<int64_t>(b.Exponent()) - exp);
}

// Rounds v × 10^exp to a multiple of 10^target (target > exp) and returns the multiplier.
// Half to even when `bank`, else half away from zero.
Int RoundTo(const Int& v, int32_t exp, int32_t target, bool bank) {
  int64_t shift = static_cast<int64_t>(target) - exp;
  if (v.is_zero()) return 0;
  // |v| < 10^digits, so when the shift exceeds digits + 1 the value is below half a unit.
  if (shift > DigitCount(v) + 1) return 0;
  Int unit = Pow10(shift);
  Int q = v / unit;  // truncates toward zero
  Int r = v % unit;  // sign of v
  if (r.is_zero()) return q;
  Int twice = Int(abs(r)) * 2;
  bool up = twice > unit || (twice == unit && (!bank || bit_test(Int(abs(q)), 0)));
  if (up) q += Sign(v) < 0 ? -1 : 1;
  return q;
}

std::string AbsDigits(const Int& v) { return Int(abs(v)).str(); }

}  // namespace

Decimal New(int64_t value, int32_t exp) { return Access::Make(Int(value), exp); }

platform::Result<Decimal> NewDecimalFromString(std::string_view value) {
  const std::string whole(value);
  std::string_view body = value;
  int64_t exp = 0;
  size_t e = value.find_first_of("eE");
  if (e != std::string_view::npos) {
    switch (ParseExponent(value.substr(e + 1), exp)) {
      case ExpParse::kOk:
        break;
      case ExpParse::kRange:
        return platform::Err("can't convert " + whole + " to decimal: fractional part too long");
      case ExpParse::kSyntax:
        return platform::Err("can't convert " + whole + " to decimal: exponent is not numeric");
    }
    body = value.substr(0, e);
  }
  const std::string shown(body);

  std::string digits;
  size_t dot = body.find('.');
  if (dot == std::string_view::npos) {
    digits = shown;
  } else {
    if (body.find('.', dot + 1) != std::string_view::npos) {
      return platform::Err("can't convert " + shown + " to decimal: too many .s");
    }
    std::string_view intPart = body.substr(0, dot);
    std::string_view frac = body.substr(dot + 1);
    // A sign belongs in front of the number only; "1.-5" or ".-5" is not a number.
    if (frac.find_first_of("+-") != std::string_view::npos) {
      return platform::Err("can't convert " + shown + " to decimal");
    }
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    digits.assign(intPart);
    digits.append(frac);
    exp -= static_cast<int64_t>(frac.size());
  }
  Int v;
  if (!ParseBigInt(digits, v)) {
    return platform::Err("can't convert " + shown + " to decimal");
  }
  if (exp < std::numeric_limits<int32_t>::min() || exp > std::numeric_limits<int32_t>::max()) {
    return platform::Err("can't convert " + whole + " to decimal: fractional part too long");
  }
  return Access::Make(std::move(v), static_cast<int32_t>(exp));
}

Decimal RequireFromString(std::string_view value) {
  auto d = NewDecimalFromString(value);
  if (!d) throw platform::Panic(d.error().Text());
  return *d;
}

Decimal NewFromFloat(double value) {
  if (std::isnan(value)) throw platform::Panic("Cannot create a Decimal from NaN");
  if (std::isinf(value)) {
    throw platform::Panic(value > 0 ? "Cannot create a Decimal from +Inf"
                                    : "Cannot create a Decimal from -Inf");
  }
  // Shortest round-trip digits come from the scientific form; the plain text is built from
  // them so that large values keep their shortest digits (1e23 is 1 followed by 23 zeros).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string mant(sci.substr(0, epos));
  int exp10 = std::stoi(std::string(sci.substr(epos + 1)));
  mant.erase(std::remove(mant.begin(), mant.end(), '.'), mant.end());
  // value = 0.mant × 10^(exp10 + 1); point position from the left of mant:
  int64_t point = static_cast<int64_t>(exp10) + 1;
  int64_t n = static_cast<int64_t>(mant.size());
  std::string text = neg ? "-" : "";
  if (point <= 0) {
    text += "0." + std::string(static_cast<size_t>(-point), '0') + mant;
  } else if (point >= n) {
    text += mant + std::string(static_cast<size_t>(point - n), '0');
  } else {
    text += mant.substr(0, static_cast<size_t>(point)) + "." +
            mant.substr(static_cast<size_t>(point));
  }
  auto d = NewDecimalFromString(text);
  if (!d) throw platform::Panic("Cannot create a Decimal from " + text);
  return *d;
}

Decimal Decimal::Add(const Decimal& d2) const {
  Int a, b;
  int32_t exp;
  Align(*this, d2, a, b, exp);
  return Access::Make(a + b, exp);
}

Decimal Decimal::Sub(const Decimal& d2) const {
  Int a, b;
  int32_t exp;
  Align(*this, d2, a, b, exp);
  return Access::Make(a - b, exp);
}

Decimal Decimal::Mul(const Decimal& d2) const {
  int64_t exp = static_cast<int64_t>(exp_) + d2.exp_;
  if (exp < std::numeric_limits<int32_t>::min() || exp > std::numeric_limits<int32_t>::max()) {
    throw platform::Panic("exponent " + std::to_string(exp) + " overflows an int32!");
  }
  return Access::Make(Access::Value(*this) * Access::Value(d2), static_cast<int32_t>(exp));
}

int Decimal::Cmp(const Decimal& d2) const {
  const Int& a = Access::Value(*this);
  const Int& b = Access::Value(d2);
  int sa = Sign(a), sb = Sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign, both non-zero: compare magnitudes by order first, so that far-apart exponents
  // never need a huge rescale.
  int64_t ma = DigitCount(a) + exp_;
  int64_t mb = DigitCount(b) + d2.exp_;
  int mag;
  if (ma != mb) {
    mag = ma < mb ? -1 : 1;
  } else {
    int32_t exp = std::min(exp_, d2.exp_);
    Int x = Scale(Int(abs(a)), static_cast<int64_t>(exp_) - exp);
    Int y = Scale(Int(abs(b)), static_cast<int64_t>(d2.exp_) - exp);
    mag = x < y ? -1 : (x > y ? 1 : 0);
  }
  return sa > 0 ? mag : -mag;
}

Decimal Decimal::DivRound(const Decimal& d2, int32_t precision) const {
  const Int& a = Access::Value(*this);
  const Int& b = Access::Value(d2);
  if (b.is_zero()) throw platform::Panic("decimal division by 0");
  // quotient × 10^precision = (a / b) × 10^k
  int64_t k = static_cast<int64_t>(exp_) - d2.exp_ + precision;
  if (a.is_zero()) return Access::Make(0, -precision);
  Int num, den;
  if (k >= 0) {
    num = Scale(a, k);
    den = b;
  } else {
    // |a| < 10^digits(a) and |den| >= 10^-k: far below half a unit gives zero.
    if (-k > DigitCount(a) + DigitCount(b) + 1) return Access::Make(0, -precision);
    num = a;
    den = Scale(b, -k);
  }
  Int q = num / den;
  Int r = num % den;
  if (!r.is_zero() && abs(r) * 2 >= abs(den)) {
    q += (Sign(a) == Sign(b)) ? 1 : -1;
  }
  return Access::Make(std::move(q), -precision);
}

int64_t Decimal::IntPart() const {
  const Int& v = Access::Value(*this);
  if (v.is_zero()) return 0;
  Int ip;
  if (exp_ >= 0) {
    // Anything with more than 20 digits is beyond int64 anyway.
    if (DigitCount(v) + exp_ > 20) {
      ip = Sign(v) > 0 ? Int(std::numeric_limits<int64_t>::max())
                       : Int(std::numeric_limits<int64_t>::min());
    } else {
      ip = Scale(v, exp_);
    }
  } else if (-static_cast<int64_t>(exp_) > DigitCount(v)) {
    return 0;
  } else {
    ip = v / Pow10(-static_cast<int64_t>(exp_));
  }
  if (ip > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ip < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ip);
}

std::string Decimal::Coefficient() const { return Access::Value(*this).str(); }

std::string Decimal::String() const {
  const Int& v = Access::Value(*this);
  if (v.is_zero()) return "0";
  std::string digits = AbsDigits(v);
  std::string out = Sign(v) < 0 ? "-" : "";
  if (exp_ >= 0) {
    if (exp_ > kMaxScaleDigits) TooLarge();
    out += digits;
    out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  size_t frac = static_cast<size_t>(-static_cast<int64_t>(exp_));
  if (frac > static_cast<size_t>(kMaxScaleDigits)) TooLarge();
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  std::string intPart = digits.substr(0, digits.size() - frac);
  std::string fracPart = digits.substr(digits.size() - frac);
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  out += intPart;
  if (!fracPart.empty()) out += "." + fracPart;
  return out;
}

std::string Decimal::StringFixedBank(int32_t places) const {
  const Int& v = Access::Value(*this);
  const int32_t target = places == std::numeric_limits<int32_t>::min()
                             ? std::numeric_limits<int32_t>::max()
                             : -places;
  Int q;  // result = q × 10^target
  if (exp_ >= target) {
    q = Scale(v, static_cast<int64_t>(exp_) - target);
  } else {
    q = RoundTo(v, exp_, target, /*bank=*/true);
  }
  std::string out = Sign(q) < 0 ? "-" : "";
  std::string digits = AbsDigits(q);
  if (target >= 0) {
    if (q.is_zero()) return "0";
    if (target > kMaxScaleDigits) TooLarge();
    out += digits;
    out.append(static_cast<size_t>(target), '0');
    return out;
  }
  size_t frac = static_cast<size_t>(places);
  if (frac > static_cast<size_t>(kMaxScaleDigits)) TooLarge();
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  out += digits.substr(0, digits.size() - frac) + "." + digits.substr(digits.size() - frac);
  return out;
}

}  // namespace util::decimal
