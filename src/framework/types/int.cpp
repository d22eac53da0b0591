#include "framework/types/int.h"

#include "framework/types/bigint.h"
#include "framework/types/dec.h"
#include "framework/types/json_text.h"

namespace framework::types {

namespace {

using platform::Panic;

Int Checked(BigIntValue&& v) {
  if (bigint::BitLen(v) > Int::kMaxBitLen) throw Panic("Int overflow");
  return MakeInt(BigInteger(std::move(v)));
}

const BigIntValue& MinInt64() {
  static const auto* v = new BigIntValue(BigIntValue(INT64_MIN));
  return *v;
}
const BigIntValue& MaxInt64() {
  static const auto* v = new BigIntValue(BigIntValue(INT64_MAX));
  return *v;
}
const BigIntValue& MaxUint64() {
  static const auto* v = new BigIntValue(BigIntValue(UINT64_MAX));
  return *v;
}

}  // namespace

Int MakeInt(BigInteger&& v) { return Int(std::make_shared<const BigInteger>(std::move(v))); }

const BigInteger& Int::Ref() const {
  if (!i_) throw Panic("runtime error: invalid memory address or nil pointer dereference");
  return *i_;
}

Int Int::NewInt(int64_t n) { return MakeInt(BigInteger(BigIntValue(n))); }
Int Int::NewIntFromUint64(uint64_t n) { return MakeInt(BigInteger(BigIntValue(n))); }

Int Int::NewIntFromBigInt(BigInteger b) {
  if (bigint::BitLen(b.v) > kMaxBitLen) throw Panic("NewIntFromBigInt() out of bound");
  return MakeInt(std::move(b));
}

std::pair<Int, bool> Int::NewIntFromString(std::string_view text) {
  BigIntValue v;
  if (bigint::ParseBase0(text, kMaxBitLen, v) != bigint::ParseStatus::kOk) return {Int(), false};
  return {MakeInt(BigInteger(std::move(v))), true};
}

Int Int::ZeroInt() { return NewInt(0); }
Int Int::OneInt() { return NewInt(1); }

BigInteger Int::BigInt() const { return Ref(); }

int64_t Int::Int64() const {
  if (!IsInt64()) throw Panic("Int64() out of bound");
  return Ref().v.convert_to<int64_t>();
}
bool Int::IsInt64() const {
  const auto& v = Ref().v;
  return v >= MinInt64() && v <= MaxInt64();
}
uint64_t Int::Uint64() const {
  if (!IsUint64()) throw Panic("Uint64() out of bounds");
  return Ref().v.convert_to<uint64_t>();
}
bool Int::IsUint64() const {
  const auto& v = Ref().v;
  return v.sign() >= 0 && v <= MaxUint64();
}
bool Int::IsZero() const { return Ref().v.is_zero(); }
bool Int::IsNegative() const { return Ref().v.sign() < 0; }
bool Int::IsPositive() const { return Ref().v.sign() > 0; }
int Int::Sign() const { return Ref().v.sign(); }
size_t Int::BitLen() const { return bigint::BitLen(Ref().v); }

bool Int::Equal(const Int& o) const { return Ref().v == o.Ref().v; }
bool Int::GT(const Int& o) const { return Ref().v > o.Ref().v; }
bool Int::GTE(const Int& o) const { return Ref().v >= o.Ref().v; }
bool Int::LT(const Int& o) const { return Ref().v < o.Ref().v; }
bool Int::LTE(const Int& o) const { return Ref().v <= o.Ref().v; }

Int Int::Add(const Int& o) const { return Checked(Ref().v + o.Ref().v); }
Int Int::AddRaw(int64_t o) const { return Add(NewInt(o)); }
Int Int::Sub(const Int& o) const { return Checked(Ref().v - o.Ref().v); }
Int Int::SubRaw(int64_t o) const { return Sub(NewInt(o)); }

Int Int::Mul(const Int& o) const {
  const auto& a = Ref().v;
  const auto& b = o.Ref().v;
  // A product of p- and q-bit numbers has at least p + q - 1 bits: refuse before multiplying.
  size_t p = bigint::BitLen(a), q = bigint::BitLen(b);
  if (p + q > kMaxBitLen + 1) throw Panic("Int overflow");
  return Checked(a * b);
}
Int Int::MulRaw(int64_t o) const { return Mul(NewInt(o)); }

Int Int::Quo(const Int& o) const {
  const auto& b = o.Ref().v;
  if (b.is_zero()) throw Panic("Division by zero");
  return MakeInt(BigInteger(BigIntValue(Ref().v / b)));
}
Int Int::QuoRaw(int64_t o) const { return Quo(NewInt(o)); }

Int Int::Mod(const Int& o) const {
  const auto& b = o.Ref().v;
  if (b.is_zero()) throw Panic("division-by-zero");
  BigIntValue r = Ref().v % b;  // sign follows the dividend
  if (r.sign() < 0) r += boost::multiprecision::abs(b);
  return MakeInt(BigInteger(std::move(r)));
}
Int Int::ModRaw(int64_t o) const { return Mod(NewInt(o)); }

Int Int::Neg() const { return MakeInt(BigInteger(BigIntValue(-Ref().v))); }

Dec Int::ToDec() const { return Dec::NewDecFromIntWithPrec(*this, 0); }

std::string Int::String() const {
  if (!i_) return "<nil>";
  return bigint::ToString(i_->v);
}

std::string Int::MarshalAmino() const {
  if (!i_) return "0";
  return bigint::ToString(i_->v);
}

platform::Result<void> Int::UnmarshalAmino(std::string_view text) {
  BigIntValue v;
  switch (bigint::ParseBase0(text, kMaxBitLen, v)) {
    case bigint::ParseStatus::kOk:
      *this = MakeInt(BigInteger(std::move(v)));
      return {};
    case bigint::ParseStatus::kBadText:
      return platform::Err(bigint::ParseError(text));
    case bigint::ParseStatus::kOutOfRange:
      break;
  }
  return platform::Err("integer out of range: " + std::string(text));
}

std::string Int::MarshalJSON() const { return "\"" + MarshalAmino() + "\""; }

platform::Result<void> Int::UnmarshalJSON(std::string_view json) {
  if (!i_) *this = ZeroInt();
  // JSON null reads as the empty text, which is no integer.
  auto s = ReadJSONString(json, /*null_as_empty=*/true);
  if (!s) return platform::Err(s.error());
  return UnmarshalAmino(*s);
}

Int MinInt(const Int& a, const Int& b) { return a.GT(b) ? b : a; }
Int MaxInt(const Int& a, const Int& b) { return a.LT(b) ? b : a; }

}  // namespace framework::types
