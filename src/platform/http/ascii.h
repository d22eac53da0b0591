// ASCII letter case for the names that compare without it: header keys, URL schemes, host names,
// media types, flag words, request methods. Bytes outside A-Z (UTF-8 included) are left as they are, whatever
// the process's locale. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

}  // namespace platform::http
