// `Int`: the signed integer of chain arithmetic, bounded to 255 bits of magnitude.
//
// Values are immutable and may be shared between threads. Every operation that can grow a value
// checks the bound and throws platform::Panic("Int overflow"); the other raised failures carry
// the texts listed beside each operation. A default-constructed `Int` is *unset*: only String,
// MarshalYAML, MarshalAmino, MarshalJSON and the two Unmarshal calls accept it; every other
// operation on it throws platform::Panic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace framework::types {

class BigInteger;  // framework/types/bigint.h
class Dec;

class Int {
 public:
  static constexpr size_t kMaxBitLen = 255;

  Int() = default;  // unset

  static Int NewInt(int64_t n);
  static Int NewIntFromUint64(uint64_t n);
  // Takes the value over; throws "NewIntFromBigInt() out of bound" above 255 bits.
  static Int NewIntFromBigInt(BigInteger b);
  // The integer grammar with base prefixes and underscores; {unset, false} on bad text or a value
  // above 255 bits.
  static std::pair<Int, bool> NewIntFromString(std::string_view text);
  static Int ZeroInt();
  static Int OneInt();

  bool IsSet() const { return i_ != nullptr; }

  BigInteger BigInt() const;  // independent copy
  int64_t Int64() const;      // throws "Int64() out of bound"
  bool IsInt64() const;
  uint64_t Uint64() const;  // throws "Uint64() out of bounds"
  bool IsUint64() const;
  bool IsZero() const;
  bool IsNegative() const;
  bool IsPositive() const;
  int Sign() const;
  size_t BitLen() const;

  bool Equal(const Int& o) const;
  bool GT(const Int& o) const;
  bool GTE(const Int& o) const;
  bool LT(const Int& o) const;
  bool LTE(const Int& o) const;

  Int Add(const Int& o) const;  // "Int overflow"
  Int AddRaw(int64_t o) const;
  Int Sub(const Int& o) const;
  Int SubRaw(int64_t o) const;
  Int Mul(const Int& o) const;
  Int MulRaw(int64_t o) const;
  Int Quo(const Int& o) const;  // truncated; "Division by zero"
  Int QuoRaw(int64_t o) const;
  Int Mod(const Int& o) const;  // Euclidean, in [0, |o|); "division-by-zero"
  Int ModRaw(int64_t o) const;
  Int Neg() const;

  // The same value as a `Dec` with no fraction.
  Dec ToDec() const;

  // Decimal text; "<nil>" when unset.
  std::string String() const;
  // Decimal text; "0" when unset.
  std::string MarshalAmino() const;
  // Text of the grammar above: the parser's error for bad text, "integer out of range: <text>"
  // past 255 bits. Linear in the text: an over-long value is refused before any arithmetic,
  // while leading zeros, underscores and a sign never count against the bound.
  platform::Result<void> UnmarshalAmino(std::string_view text);
  // A JSON string of the decimal text ("0" when unset).
  std::string MarshalJSON() const;
  // The JSON value must be a string holding an integer of the grammar above.
  platform::Result<void> UnmarshalJSON(std::string_view json);
  std::string MarshalYAML() const { return String(); }

  // Access for Dec and the bigint helpers; throws when unset.
  const BigInteger& Ref() const;

 private:
  explicit Int(std::shared_ptr<const BigInteger> i) : i_(std::move(i)) {}
  friend Int MakeInt(BigInteger&& v);

  std::shared_ptr<const BigInteger> i_;
};

Int MinInt(const Int& a, const Int& b);
Int MaxInt(const Int& a, const Int& b);

// Wraps a value known to be within the bound (no check).
Int MakeInt(BigInteger&& v);

}  // namespace framework::types
