// The arbitrary-precision integer under `Int` and `Dec`. Kept out of int.h and dec.h because the
// Boost.Multiprecision headers cost seconds per translation unit; only code that needs the bare
// integer (conversions, benchmarks, the two types' own sources) includes this header.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace framework::types {

using BigIntValue = boost::multiprecision::cpp_int;

// A copy of an integer, handed across the `Int`/`Dec` boundary.
class BigInteger {
 public:
  BigInteger() = default;
  explicit BigInteger(BigIntValue v) : v(std::move(v)) {}
  BigIntValue v;
};

namespace bigint {

// Number of bits of the magnitude; 0 for zero.
size_t BitLen(const BigIntValue& x);

// Decimal text with a leading "-" for negative values.
std::string ToString(const BigIntValue& x);

// Integer text with the base taken from a prefix ("0x", "0b", "0o", a leading "0"), an optional
// sign and single underscores between digits (after a prefix too). The error quotes the text.
platform::Result<BigIntValue> ParseBase0(std::string_view text);

// Base-ten text: an optional "+" or "-" then one or more digits 0-9, nothing else.
platform::Result<BigIntValue> ParseBase10(std::string_view text);

// 10^n for n <= 64, from a table built on first use.
const BigIntValue& Pow10(unsigned n);

}  // namespace bigint
}  // namespace framework::types
