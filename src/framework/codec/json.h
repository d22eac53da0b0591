// Canonical and indented JSON of the chain.
//
// SortJSON gives the canonical form that sign bytes are made of: compact, object keys sorted by
// their UTF-8 bytes, "<", ">", "&", U+2028 and U+2029 escaped, every number read as a double and
// written in its shortest form. IndentJSON re-indents JSON text with two blanks per level without
// changing strings or numbers (the form of custom query answers). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace framework::codec {

// A text that is not one JSON value gives the reader's syntax error; a number beyond the range
// of a double gives "json: cannot unmarshal number ... into Go value of type float64".
platform::Result<std::string> SortJSON(std::string_view json);
// SortJSON; an error is thrown as platform::ErrorPanic.
std::string MustSortJSON(std::string_view json);

// Two blanks per level, a blank after each colon, "{}" and "[]" kept, no final line break.
platform::Result<std::string> IndentJSON(std::string_view json);

}  // namespace framework::codec
