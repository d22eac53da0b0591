// Base64 text of byte strings (RFC 4648), with the decoder behaviour and error texts of the
// original runtime. All calls are pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::encoding {

// Std and URL use the standard and the URL-safe alphabet with "=" padding; RawStd and RawURL
// the same alphabets without padding.
enum class Base64Kind { Std, URL, RawStd, RawURL };

std::string Base64Encode(ByteView data, Base64Kind kind = Base64Kind::Std);

// Decodes exactly as the original runtime's decoder does: line breaks ("\r", "\n") anywhere are
// skipped; padded kinds require the padding, raw kinds refuse it; a character outside the
// alphabet, wrong padding, a truncated group or anything after the padding fails with
// "illegal base64 data at input byte N" (N counted from 0 in `text`). Unused low bits of the
// last group are not checked, as the original decoder does not check them.
Result<Bytes> Base64Decode(std::string_view text, Base64Kind kind = Base64Kind::Std);

}  // namespace platform::encoding
