// Text helpers for amounts and user input.
#pragma once

#include <string>
#include <string_view>

namespace client::util::strings {

// Trims an amount text: trailing fraction zeros go, and the point too when no fraction digit
// remains; a "kqz" suffix is kept. Texts without a point are returned unchanged.
// "12.500000" -> "12.5", "3.000000" -> "3", "1.250000kqz" -> "1.25kqz", ".000" -> "".
std::string StringBalance(std::string_view amount);

// Replaces every run of white space (blank, tab, newline, carriage return, form feed) by one
// blank.
std::string StringCombineSpace(std::string_view text);

}  // namespace client::util::strings
