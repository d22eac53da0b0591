// Media types of content: by file extension and by looking at the first bytes (the WHATWG
// MIME sniffing rules for the types a browser acts on). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The media type registered for a file extension (".html", with the dot), or an empty text.
// Extensions compare without regard to letter case. Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// The extension of the last element of a slash-separated path, from its last "." (dot
// included), or an empty text.
std::string_view PathExt(std::string_view path);

// The media type of content that begins with `data`; at most the first 512 bytes are
// considered. Always answers: "application/octet-stream" when nothing more specific fits.
std::string DetectContentType(std::string_view data);

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

}  // namespace platform::http
