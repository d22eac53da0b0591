// Text escaping shared by the built-in formatters.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// Appends s as a JSON string with its quotes: quote, backslash and control characters escaped
// (\n, \r, \t, else \u00xx), each invalid UTF-8 sequence replaced by U+FFFD, every other
// character as it is.
void AppendJsonString(std::string& out, std::string_view s);

// True when s must be quoted to stay one token of a key=value line: it is empty or holds a
// character other than ASCII letters, digits and - . _ / @ ^ + : ,
bool NeedsQuoting(std::string_view s);

// Appends s in double quotes with \" \\ \n \r \t escaped, other control characters as \u00xx
// and invalid UTF-8 bytes as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is invalid (s non-empty).
size_t ValidUtf8Prefix(std::string_view s);

}  // namespace platform::log
