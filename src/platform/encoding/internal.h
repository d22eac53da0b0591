// Helpers shared by the decoders of this folder only; not part of the public interface.
#pragma once

#include <cstdint>
#include <string>

namespace platform::encoding::internal {

// The UTF-8 text of the code point U+0000..U+00FF that a single byte names, as the original
// runtime prints a byte with "%c".
std::string ByteAsRune(uint8_t b);

// "U+0067 'g'": a byte as the code point it names, with the character quoted when printable (the
// form of the "%#U" verb).
std::string FormatRuneU(uint8_t b);

// A byte quoted as a character literal: 'c' when printable ASCII, otherwise an escape such as
// '\n' or '\x00', so that an error text never carries raw control or partial UTF-8 bytes.
std::string QuoteByte(uint8_t b);

}  // namespace platform::encoding::internal
