// Number and string texts exactly as Go's strconv writes and reads them. These texts reach
// users, peers, signatures and chain state, so every byte matters: the error texts too
// (`strconv.ParseInt: parsing "x": invalid syntax`). All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::gotext {

// Decimal (or base 2..36, lower-case letters) text of an integer, as strconv.FormatInt/FormatUint.
// A base outside 2..36 raises Panic("strconv: illegal AppendInt/FormatInt base").
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);

// strconv.ParseInt / ParseUint. `base` 0 takes the base from a prefix ("0x", "0o", "0b", "0")
// and then allows underscores between digits; `bits` 0 means 64. Errors carry Go's texts:
//   strconv.ParseInt: parsing "12a": invalid syntax
//   strconv.ParseInt: parsing "999999999999999999999": value out of range
//   strconv.ParseInt: parsing "1": invalid base 1 / invalid bit size 65
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);

// strconv.FormatFloat for the formats 'e', 'E', 'f', 'g' and 'G'. `prec` -1 writes the fewest
// digits that read back to the same value (of the 32-bit float when `bits` is 32). Special
// values are "NaN", "+Inf" and "-Inf". Any other format byte gives "%" followed by it, as Go does.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

// strconv.ParseFloat: decimal and hexadecimal (with a 'p' exponent) forms, "inf", "infinity"
// and "nan" in any case. A value too large for the size is an error whose text ends in
// "value out of range"; a too-small value rounds to zero or a subnormal without error.
Result<double> ParseFloat(std::string_view s, int bits = 64);

// strconv.Quote: a double-quoted Go string literal. \a \b \f \n \r \t \v \\ \" are escaped,
// other non-printable runes as \x.., \u.... or \U........, and each invalid UTF-8 byte as \x...
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, but every non-ASCII rune is escaped as well.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune: a single-quoted rune literal.
std::string QuoteRune(char32_t r);

// Appends `r` escaped as inside a literal quoted by `quote`; exposed for the JSON and format
// layers that share the escaping rules.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only);

}  // namespace platform::gotext
