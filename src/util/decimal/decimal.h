// Arbitrary-precision decimal numbers: a big signed integer coefficient and a signed 32-bit
// exponent, the number being coefficient × 10^exponent.
//
// Values are immutable and cheap to copy (the coefficient is shared); every operation returns a
// new value, so a Decimal may be read from any thread. A default-constructed Decimal (and the
// value left behind by a failed parse) holds no coefficient and counts as zero everywhere.
//
// Results that would need more than `kMaxScaleDigits` digits (only reachable with absurd
// exponents such as 1e2000000000) raise `platform::Panic` instead of exhausting memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace util::decimal {

namespace detail {
struct BigInt;
}

// Fraction digits that a quotient keeps.
inline constexpr int32_t DivisionPrecision = 10;

// Largest power of ten an operation may materialise (see the header comment).
inline constexpr int64_t kMaxScaleDigits = 100000;

class Decimal {
 public:
  // Zero, holding no coefficient.
  Decimal() = default;

  // Exact sum, at the smaller of the two exponents.
  Decimal Add(const Decimal& d2) const;
  // Exact difference, at the smaller of the two exponents.
  Decimal Sub(const Decimal& d2) const;
  // Exact product; the exponent is the sum of both. A sum outside the 32-bit range raises
  // "exponent %v overflows an int32!".
  Decimal Mul(const Decimal& d2) const;
  // -1, 0 or +1 as this is below, equal to or above d2; exact.
  int Cmp(const Decimal& d2) const;
  // The quotient at `precision` fraction digits (exponent -precision), rounded half away from
  // zero. A zero divisor raises "decimal division by 0".
  Decimal DivRound(const Decimal& d2, int32_t precision) const;

  // Integer part, truncated toward zero; saturates at the limits of int64.
  int64_t IntPart() const;
  // Shortest plain text: no exponent, no trailing fraction zeros, no point without fraction.
  std::string String() const;
  // Rounded half to even at `places` fraction digits and printed with exactly that many
  // fraction digits; with places <= 0 a plain integer. "-" only before a non-zero result.
  std::string StringFixedBank(int32_t places) const;

  // The coefficient as base-ten text ("0" when the value holds none) and the exponent.
  std::string Coefficient() const;
  int32_t Exponent() const { return exp_; }

 private:
  friend struct Access;
  Decimal(std::shared_ptr<const detail::BigInt> value, int32_t exp)
      : value_(std::move(value)), exp_(exp) {}

  std::shared_ptr<const detail::BigInt> value_;
  int32_t exp_ = 0;
};

// value × 10^exp.
Decimal New(int64_t value, int32_t exp);

// Reads decimal text: optional sign, digits with at most one ".", optional exponent after the
// first "e" or "E". Errors name the input: "can't convert %s to decimal", "...: too many .s",
// "...: exponent is not numeric", "...: fractional part too long". Trailing fraction zeros are
// dropped ("1.50" is 15 × 10^-1).
platform::Result<Decimal> NewDecimalFromString(std::string_view value);

// As NewDecimalFromString, for constant texts: a failure raises its error text.
Decimal RequireFromString(std::string_view value);

// The shortest plain decimal text that reads back as `value`, parsed. NaN and infinities raise
// "Cannot create a Decimal from %v".
Decimal NewFromFloat(double value);

}  // namespace util::decimal
