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

// What reading integer text under a bound found.
enum class ParseStatus {
  kOk,          // the value is in `out`
  kBadText,     // the text is outside the grammar; ParseError(text) is the parser's error
  kOutOfRange,  // the text is in the grammar but its value needs more than `max_bits` bits
};

// Integer text with the base taken from a prefix ("0x", "0b", "0o", a leading "0"), an optional
// sign and single underscores between digits (after a prefix too). Runs in time linear in the
// text: a value whose significant digits already exceed `max_bits` is refused before any
// arithmetic, so leading zeros, underscores and a sign never count against the bound. On
// anything but kOk, `out` is unspecified.
ParseStatus ParseBase0(std::string_view text, size_t max_bits, BigIntValue& out);

// Base-ten text: an optional "+" or "-" then one or more digits 0-9, nothing else. Bounded and
// linear like ParseBase0.
ParseStatus ParseBase10(std::string_view text, size_t max_bits, BigIntValue& out);

// The parser's error for text outside the grammar; it quotes the text.
platform::Error ParseError(std::string_view text);

// 10^n for n <= 64, from a table built on first use.
const BigIntValue& Pow10(unsigned n);

}  // namespace bigint
}  // namespace framework::types
