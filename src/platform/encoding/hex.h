// Hexadecimal text of byte strings, with the decoder's error texts of the original runtime.
// All calls are pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::encoding {

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(ByteView data);
// Upper-case hexadecimal, two digits per byte.
std::string HexEncodeUpper(ByteView data);

// Decodes digits of either case. The first bad digit, scanning from the front, fails with
// "encoding/hex: invalid byte: U+0067 'g'" (the quoted character is left out when it is not
// printable); a well-formed text of odd length fails with "encoding/hex: odd length hex string".
Result<Bytes> HexDecode(std::string_view text);

}  // namespace platform::encoding
