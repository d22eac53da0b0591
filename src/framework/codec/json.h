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

// True when `json` is certainly its own canonical form (SortJSON would give it back unchanged),
// found in one pass without building a value: compact, every object's keys strictly increasing
// and free of escapes, strings escaped exactly as the canonical form escapes them, and no
// numbers. False for anything else, including text that is canonical in ways this check does
// not follow; callers then sort it.
bool IsSortedJSON(std::string_view json);

// Two blanks per level, a blank after each colon, "{}" and "[]" kept, no final line break.
platform::Result<std::string> IndentJSON(std::string_view json);

}  // namespace framework::codec
