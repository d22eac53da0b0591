// UTF-8 decoding and rune classes with the exact rules of Go's unicode/utf8 and strconv, which
// the quoting and JSON layers rely on: an invalid byte (a stray continuation byte, an overlong
// form, a surrogate, a value past U+10FFFF or a cut-off sequence) decodes as U+FFFD with width 1.
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::gotext {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 0 only for empty input
};

// Decodes the first rune of `s`. Empty input gives {kRuneError, 0}; an invalid byte gives
// {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// True when `s` is entirely valid UTF-8.
bool ValidString(std::string_view s);

// True for a scalar value that can be encoded (not a surrogate, not past U+10FFFF).
bool ValidRune(char32_t r);

// Appends the UTF-8 form of `r`; invalid runes append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

namespace detail {
struct PrintRange {
  char32_t lo, hi;
};
extern const PrintRange kPrintRanges[];
extern const std::size_t kPrintRangeCount;
}  // namespace detail

}  // namespace platform::gotext
