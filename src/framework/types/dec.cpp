#include "framework/types/dec.h"

#include <vector>

#include "framework/types/bigint.h"
#include "framework/types/json_text.h"

namespace framework::types {

namespace {

using platform::Panic;
namespace mp = boost::multiprecision;

const BigIntValue& PrecisionReuse() { return bigint::Pow10(18); }
const BigIntValue& FivePrecision() {
  static const auto* v = new BigIntValue(bigint::Pow10(18) / 2);
  return *v;
}

void CheckPrecision(int64_t prec) {
  if (prec > Dec::Precision) {
    throw Panic("too much precision, maximum 18, provided " + std::to_string(prec));
  }
  if (prec < 0) throw Panic("runtime error: index out of range [" + std::to_string(prec) + "]");
}

// 10^(18 - prec).
const BigIntValue& PrecisionMultiplier(int64_t prec) {
  CheckPrecision(prec);
  return bigint::Pow10(static_cast<unsigned>(Dec::Precision - prec));
}

// The one text for a value past the bound, raised by arithmetic and returned by the decoders.
constexpr const char* kOverflow = "Int overflow";

Dec Bounded(BigIntValue&& raw) {
  if (bigint::BitLen(raw) > Dec::kMaxBitLen) throw Panic(kOverflow);
  return MakeDec(BigInteger(std::move(raw)));
}

// Rounds a value carrying 18 extra digits to an integer, half to even, symmetric about zero.
BigIntValue ChopPrecisionAndRound(const BigIntValue& d) {
  if (d.sign() < 0) return -ChopPrecisionAndRound(-d);
  BigIntValue q, r;
  mp::divide_qr(d, PrecisionReuse(), q, r);
  if (r.is_zero()) return q;
  int c = r.compare(FivePrecision());
  if (c < 0) return q;
  if (c > 0) return q + 1;
  return mp::bit_test(q, 0) ? BigIntValue(q + 1) : q;
}

// Rounds toward positive infinity.
BigIntValue ChopPrecisionAndRoundUp(const BigIntValue& d) {
  if (d.sign() < 0) return -BigIntValue(-d / PrecisionReuse());
  BigIntValue q, r;
  mp::divide_qr(d, PrecisionReuse(), q, r);
  if (r.is_zero()) return q;
  return q + 1;
}

BigIntValue ChopPrecisionAndTruncate(const BigIntValue& d) { return d / PrecisionReuse(); }

const BigIntValue& NonZero(const BigIntValue& b) {
  if (b.is_zero()) throw Panic("division by zero");
  return b;
}

const Dec& StandDecRate() {
  static const auto* v = new Dec(Dec::MustNewDecFromStr("0.000001"));
  return *v;
}

}  // namespace

Dec MakeDec(BigInteger&& raw) {
  Dec d;
  d.i_ = std::make_shared<const BigInteger>(std::move(raw));
  return d;
}

const BigInteger& Dec::Raw() const {
  if (!i_) throw Panic("runtime error: invalid memory address or nil pointer dereference");
  return *i_;
}

Dec Dec::ZeroDec() { return MakeDec(BigInteger(0)); }
Dec Dec::OneDec() { return MakeDec(BigInteger(PrecisionReuse())); }
Dec Dec::SmallestDec() { return MakeDec(BigInteger(1)); }
Dec Dec::NewDec(int64_t i) { return NewDecWithPrec(i, 0); }
Dec Dec::NewDecWithPrec(int64_t i, int64_t prec) {
  return MakeDec(BigInteger(BigIntValue(i) * PrecisionMultiplier(prec)));
}
Dec Dec::NewDecFromBigInt(const BigInteger& b) { return NewDecFromBigIntWithPrec(b, 0); }
Dec Dec::NewDecFromBigIntWithPrec(const BigInteger& b, int64_t prec) {
  return MakeDec(BigInteger(b.v * PrecisionMultiplier(prec)));
}
Dec Dec::NewDecFromInt(const Int& i) { return NewDecFromIntWithPrec(i, 0); }
Dec Dec::NewDecFromIntWithPrec(const Int& i, int64_t prec) {
  return MakeDec(BigInteger(i.Ref().v * PrecisionMultiplier(prec)));
}

platform::Result<Dec> Dec::NewDecFromStr(std::string_view text) {
  if (text.empty()) return platform::Err("decimal string cannot be empty");
  bool neg = false;
  if (text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return platform::Err("decimal string cannot be empty");
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 2) return platform::Err("invalid decimal string");
  std::string digits;
  size_t frac_len = 0;
  if (parts.size() == 2) {
    if (parts[0].empty() || parts[1].empty()) return platform::Err("invalid decimal length");
    digits.append(parts[0]).append(parts[1]);
    frac_len = parts[1].size();
  } else {
    digits.assign(parts[0]);
  }
  if (frac_len > static_cast<size_t>(Precision)) {
    return platform::Err("invalid precision; max: 18, got: " + std::to_string(frac_len));
  }
  digits.append(static_cast<size_t>(Precision) - frac_len, '0');
  BigIntValue v;
  switch (bigint::ParseBase10(digits, kMaxBitLen, v)) {
    case bigint::ParseStatus::kOk:
      break;
    case bigint::ParseStatus::kBadText:
      return platform::Err("failed to set decimal string: " + digits);
    case bigint::ParseStatus::kOutOfRange:
      return platform::Err(kOverflow);
  }
  if (neg) v = -v;
  return MakeDec(BigInteger(std::move(v)));
}

Dec Dec::MustNewDecFromStr(std::string_view text) {
  auto d = NewDecFromStr(text);
  if (!d) throw platform::ErrorPanic(d.error());
  return *d;
}

platform::Result<Dec> Dec::NewStandDec(std::string_view text) {
  auto d = NewDecFromStr(text);
  if (!d) return d;
  // The product with 10^6 is exact; one past the bound is the user's bad text, so it comes back
  // as an error like the parser's instead of being raised.
  BigIntValue raw = d->Raw().v * bigint::Pow10(6);
  if (bigint::BitLen(raw) > kMaxBitLen) return platform::Err(kOverflow);
  return MakeDec(BigInteger(std::move(raw)));
}

Dec Dec::MustNewStandDec(std::string_view text) {
  auto d = NewStandDec(text);
  if (!d) throw platform::ErrorPanic(d.error());
  return *d;
}

bool Dec::IsZero() const { return Raw().v.is_zero(); }
bool Dec::IsNegative() const { return Raw().v.sign() < 0; }
bool Dec::IsPositive() const { return Raw().v.sign() > 0; }
bool Dec::Equal(const Dec& o) const { return Raw().v == o.Raw().v; }
bool Dec::GT(const Dec& o) const { return Raw().v > o.Raw().v; }
bool Dec::GTE(const Dec& o) const { return Raw().v >= o.Raw().v; }
bool Dec::LT(const Dec& o) const { return Raw().v < o.Raw().v; }
bool Dec::LTE(const Dec& o) const { return Raw().v <= o.Raw().v; }
bool Dec::IsInteger() const { return BigIntValue(Raw().v % PrecisionReuse()).is_zero(); }

Dec Dec::Neg() const { return MakeDec(BigInteger(-Raw().v)); }
Dec Dec::Abs() const { return MakeDec(BigInteger(mp::abs(Raw().v))); }
Dec Dec::Add(const Dec& o) const { return Bounded(Raw().v + o.Raw().v); }
Dec Dec::Sub(const Dec& o) const { return Bounded(Raw().v - o.Raw().v); }
Dec Dec::Mul(const Dec& o) const {
  return Bounded(ChopPrecisionAndRound(Raw().v * o.Raw().v));
}
Dec Dec::MulTruncate(const Dec& o) const {
  return Bounded(ChopPrecisionAndTruncate(Raw().v * o.Raw().v));
}
Dec Dec::MulInt(const Int& i) const { return Bounded(Raw().v * i.Ref().v); }
Dec Dec::MulInt64(int64_t i) const { return Bounded(Raw().v * i); }

Dec Dec::Quo(const Dec& o) const {
  const auto& b = NonZero(o.Raw().v);
  BigIntValue q = Raw().v * PrecisionReuse() * PrecisionReuse() / b;
  return Bounded(ChopPrecisionAndRound(q));
}
Dec Dec::QuoTruncate(const Dec& o) const {
  const auto& b = NonZero(o.Raw().v);
  BigIntValue q = Raw().v * PrecisionReuse() * PrecisionReuse() / b;
  return Bounded(ChopPrecisionAndTruncate(q));
}
Dec Dec::QuoRoundUp(const Dec& o) const {
  const auto& b = NonZero(o.Raw().v);
  BigIntValue q = Raw().v * PrecisionReuse() * PrecisionReuse() / b;
  return Bounded(ChopPrecisionAndRoundUp(q));
}
Dec Dec::QuoInt(const Int& i) const {
  return MakeDec(BigInteger(BigIntValue(Raw().v / NonZero(i.Ref().v))));
}
Dec Dec::QuoInt64(int64_t i) const {
  if (i == 0) throw Panic("division by zero");
  return MakeDec(BigInteger(BigIntValue(Raw().v / i)));
}

Dec Dec::Power(uint64_t n) const {
  if (n == 0) return OneDec();
  Dec tmp = OneDec();
  Dec d = *this;
  for (uint64_t i = n; i > 1;) {
    if (i % 2 == 0) {
      i /= 2;
    } else {
      tmp = tmp.Mul(d);
      i = (i - 1) / 2;
    }
    d = d.Mul(d);
  }
  return d.Mul(tmp);
}

Dec::RootResult Dec::ApproxRoot(uint64_t root) const {
  RootResult out;
  try {
    if (IsNegative()) {
      RootResult abs = MulInt64(-1).ApproxRoot(root);
      out.value = abs.value.MulInt64(-1);
      out.error = abs.error;
      return out;
    }
    if (root == 1 || IsZero() || Equal(OneDec())) {
      out.value = *this;
      return out;
    }
    if (root == 0) {
      out.value = OneDec();
      return out;
    }
    const BigIntValue root_big(root);
    out.value = OneDec();
    Dec delta = OneDec();
    const Dec smallest = SmallestDec();
    for (int iter = 0; delta.Abs().GT(smallest) && iter < kMaxRootIterations; ++iter) {
      Dec prev = out.value.Power(root - 1);
      if (prev.IsZero()) prev = smallest;
      delta = Quo(prev).Sub(out.value);
      delta = MakeDec(BigInteger(BigIntValue(delta.Raw().v / root_big)));
      out.value = out.value.Add(delta);
    }
    return out;
  } catch (const platform::ErrorPanic& e) {
    out.error = e.error();
  } catch (const Panic&) {
    out.error = platform::Error("out of bounds");
  }
  return out;
}

Dec::RootResult Dec::ApproxSqrt() const { return ApproxRoot(2); }

Dec Dec::Ceil() const {
  BigIntValue q, r;
  mp::divide_qr(Raw().v, PrecisionReuse(), q, r);
  if (!r.is_zero() && r.sign() > 0) q += 1;
  return NewDecFromBigInt(BigInteger(std::move(q)));
}

Dec Dec::TruncateDec() const {
  return NewDecFromBigInt(BigInteger(ChopPrecisionAndTruncate(Raw().v)));
}

int64_t Dec::RoundInt64() const {
  BigIntValue c = ChopPrecisionAndRound(Raw().v);
  if (c < BigIntValue(INT64_MIN) || c > BigIntValue(INT64_MAX)) {
    throw Panic("Int64() out of bound");
  }
  return c.convert_to<int64_t>();
}
Int Dec::RoundInt() const {
  return Int::NewIntFromBigInt(BigInteger(ChopPrecisionAndRound(Raw().v)));
}
int64_t Dec::TruncateInt64() const {
  BigIntValue c = ChopPrecisionAndTruncate(Raw().v);
  if (c < BigIntValue(INT64_MIN) || c > BigIntValue(INT64_MAX)) {
    throw Panic("Int64() out of bound");
  }
  return c.convert_to<int64_t>();
}
Int Dec::TruncateInt() const {
  return Int::NewIntFromBigInt(BigInteger(ChopPrecisionAndTruncate(Raw().v)));
}

Dec Dec::FormatStandDec() const { return TruncateDec().Mul(StandDecRate()); }

std::string Dec::ToString(int digits) const {
  if (IsZero()) return "0.000000";
  if (digits < 0 || digits > Precision) {
    throw Panic("runtime error: slice bounds out of range [:" + std::to_string(digits) + "]");
  }
  std::string s = String();
  size_t dot = s.find('.');
  return s.substr(0, dot) + "." + s.substr(dot + 1, static_cast<size_t>(digits));
}

std::string Dec::String() const {
  if (!i_) return "<nil>";
  const BigIntValue& v = i_->v;
  std::string digits = BigIntValue(mp::abs(v)).str();
  std::string out;
  if (v.sign() < 0) out += '-';
  if (digits.size() > static_cast<size_t>(Precision)) {
    size_t cut = digits.size() - static_cast<size_t>(Precision);
    out.append(digits, 0, cut).append(".").append(digits, cut, std::string::npos);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(Precision) - digits.size(), '0');
    out += digits;
  }
  return out;
}

std::string Dec::MarshalAmino() const {
  if (!i_) return "0";
  return i_->v.str();
}

platform::Result<void> Dec::UnmarshalAmino(std::string_view text) {
  BigIntValue v;
  switch (bigint::ParseBase0(text, kMaxBitLen, v)) {
    case bigint::ParseStatus::kOk:
      i_ = std::make_shared<const BigInteger>(std::move(v));
      return {};
    case bigint::ParseStatus::kBadText:
      return platform::Err(bigint::ParseError(text));
    case bigint::ParseStatus::kOutOfRange:
      break;
  }
  return platform::Err(kOverflow);
}

std::string Dec::MarshalJSON() const {
  if (!i_) return "\"0\"";
  return "\"" + String() + "\"";
}

platform::Result<void> Dec::UnmarshalJSON(std::string_view json) {
  if (!i_) *this = ZeroDec();
  // JSON null reads as the empty text, which the decimal parser refuses.
  auto text = ReadJSONString(json, /*null_as_empty=*/true);
  if (!text) return platform::Err(text.error());
  auto d = NewDecFromStr(*text);
  if (!d) return platform::Err(d.error());
  *this = std::move(*d);
  return {};
}

Dec MinDec(const Dec& a, const Dec& b) { return a.LT(b) ? a : b; }

}  // namespace framework::types
