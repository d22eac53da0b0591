// Reading and writing a single JSON string value, for the number and address types whose JSON
// form is a quoted text.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace framework::types {

// The content of a JSON string value (surrounding white space allowed); any other JSON value,
// or text that is not JSON, is an error. With `null_as_empty`, JSON null reads as the empty text.
platform::Result<std::string> ReadJSONString(std::string_view json, bool null_as_empty = false);

// A JSON string holding `text`, escaped as the chain's JSON writer does (HTML-safe).
std::string WriteJSONString(std::string_view text);

}  // namespace framework::types
