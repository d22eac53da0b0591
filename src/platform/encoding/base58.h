// Base58 text of byte strings in the Bitcoin alphabet (peer identities and content identifiers
// of version 0). Leading zero bytes are written as leading "1" characters and back. All calls are
// pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::encoding {

std::string Base58Encode(ByteView data);

// The empty text decodes to no bytes. The first character outside the alphabet fails with
// "invalid base58 digit ('0')" (a non-printable byte is shown escaped, as '\x00'). The work is
// quadratic in the length: callers decoding outside input should bound its length first.
Result<Bytes> Base58Decode(std::string_view text);

}  // namespace platform::encoding
