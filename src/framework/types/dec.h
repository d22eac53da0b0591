// `Dec`: the signed fixed-point decimal of chain arithmetic, 18 fraction digits, held as an
// integer scaled by 10^18 (the "raw" value).
//
// Values are immutable and may be shared between threads. Add, Sub, Mul, MulTruncate, MulInt,
// MulInt64, Quo, QuoTruncate and QuoRoundUp (and so Power) throw platform::Panic("Int overflow")
// when the raw result needs more than 315 bits. Every decoder of text (NewDecFromStr,
// NewStandDec, UnmarshalAmino, UnmarshalJSON) refuses a value past that bound with the error
// "Int overflow", in time linear in the text; constructors and the other operations do not check
// it. Quotients by zero throw platform::Panic("division by zero").
// A default-constructed `Dec` is unset (IsNil); only IsNil, String, MarshalYAML, MarshalAmino,
// MarshalJSON and the Unmarshal calls accept it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/types/int.h"
#include "platform/error.h"

namespace framework::types {

class Dec {
 public:
  static constexpr int64_t Precision = 18;
  static constexpr size_t DecimalPrecisionBits = 60;
  static constexpr size_t kMaxBitLen = Int::kMaxBitLen + DecimalPrecisionBits;  // 315

  Dec() = default;  // unset

  static Dec ZeroDec();
  static Dec OneDec();
  static Dec SmallestDec();
  static Dec NewDec(int64_t i);
  // i × 10^-prec; prec above 18 throws "too much precision, maximum 18, provided <prec>".
  static Dec NewDecWithPrec(int64_t i, int64_t prec);
  static Dec NewDecFromBigInt(const BigInteger& b);
  static Dec NewDecFromBigIntWithPrec(const BigInteger& b, int64_t prec);
  static Dec NewDecFromInt(const Int& i);
  static Dec NewDecFromIntWithPrec(const Int& i, int64_t prec);
  // Decimal text: optional leading "-", digits with at most one point, at most 18 fraction
  // digits; a raw value past 315 bits is the error "Int overflow".
  static platform::Result<Dec> NewDecFromStr(std::string_view text);
  static Dec MustNewDecFromStr(std::string_view text);  // throws the parse error
  // Standard-unit text to base units (× 1,000,000); a result past the bound is the error
  // "Int overflow".
  static platform::Result<Dec> NewStandDec(std::string_view text);
  static Dec MustNewStandDec(std::string_view text);

  bool IsNil() const { return i_ == nullptr; }
  bool IsZero() const;
  bool IsNegative() const;
  bool IsPositive() const;
  bool Equal(const Dec& o) const;
  bool GT(const Dec& o) const;
  bool GTE(const Dec& o) const;
  bool LT(const Dec& o) const;
  bool LTE(const Dec& o) const;
  bool IsInteger() const;

  Dec Neg() const;
  Dec Abs() const;
  Dec Add(const Dec& o) const;
  Dec Sub(const Dec& o) const;
  Dec Mul(const Dec& o) const;          // rounded half to even
  Dec MulTruncate(const Dec& o) const;  // truncated toward zero
  Dec MulInt(const Int& i) const;
  Dec MulInt64(int64_t i) const;
  Dec Quo(const Dec& o) const;          // 36-digit truncated quotient, then half to even
  Dec QuoTruncate(const Dec& o) const;  // truncated
  Dec QuoRoundUp(const Dec& o) const;   // 36-digit truncated quotient, then toward +infinity
  Dec QuoInt(const Int& i) const;       // raw / i, truncated; no bound check
  Dec QuoInt64(int64_t i) const;
  Dec Power(uint64_t n) const;
  // Newton's method, at most kMaxRootIterations steps; a failure on the way is returned with the
  // last approximation.
  static constexpr int kMaxRootIterations = 100;
  struct RootResult;
  RootResult ApproxRoot(uint64_t root) const;
  RootResult ApproxSqrt() const;

  Dec Ceil() const;
  Dec TruncateDec() const;
  int64_t RoundInt64() const;  // half to even; "Int64() out of bound"
  Int RoundInt() const;        // half to even; "NewIntFromBigInt() out of bound"
  int64_t TruncateInt64() const;
  Int TruncateInt() const;

  // Base units to standard units, fraction of a base unit dropped.
  Dec FormatStandDec() const;
  // The value cut (not rounded) to `digits` fraction digits (0 to 18); zero is "0.000000".
  std::string ToString(int digits) const;
  std::string ToString6() const { return ToString(6); }
  std::string FormatStandDecToString6() const { return FormatStandDec().ToString(6); }

  // Exactly 18 fraction digits; "<nil>" when unset.
  std::string String() const;
  std::string MarshalAmino() const;  // raw digits; "0" when unset
  // The raw value in the integer grammar of `Int`; the parser's error for bad text, "Int
  // overflow" past the bound; unchanged on error.
  platform::Result<void> UnmarshalAmino(std::string_view text);
  std::string MarshalJSON() const;  // JSON string of String(); "0" when unset
  platform::Result<void> UnmarshalJSON(std::string_view json);
  std::string MarshalYAML() const { return String(); }

  // The raw (scaled) value; throws when unset.
  const BigInteger& Raw() const;

 private:
  friend Dec MakeDec(BigInteger&& raw);
  std::shared_ptr<const BigInteger> i_;
};

// The answer of ApproxRoot: the last approximation reached and, when a failure stopped the
// iteration, its error ("out of bounds" for an overflow).
struct Dec::RootResult {
  Dec value;
  std::optional<platform::Error> error;
};

Dec MinDec(const Dec& a, const Dec& b);

// Wraps a raw value (no bound check).
Dec MakeDec(BigInteger&& raw);

}  // namespace framework::types
