// Base32 text of byte strings (RFC 4648), with the decoder behaviour and error texts of the
// original runtime. All calls are pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::encoding {

// Std: the RFC 4648 alphabet in upper case with "=" padding. RawLower: the same alphabet in
// lower case without padding, the form content identifiers use.
enum class Base32Kind { Std, RawLower };

std::string Base32Encode(ByteView data, Base32Kind kind = Base32Kind::Std);

// Decodes as the original runtime's decoder does: line breaks ("\r", "\n") are removed first;
// only the kind's own letter case is accepted; Std requires full padding. A character outside the
// alphabet, wrong or missing padding, anything after the padded last group, or a final group
// whose length cannot come from an encoder (1, 3 or 6 symbols) fails with
// "illegal base32 data at input byte N", N counted in the text without its line breaks.
Result<Bytes> Base32Decode(std::string_view text, Base32Kind kind = Base32Kind::Std);

}  // namespace platform::encoding
