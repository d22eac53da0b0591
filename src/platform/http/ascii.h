// ASCII letter case for the names that compare without it: header keys, URL schemes, host names,
// media types, flag words, request methods. Bytes outside A-Z (UTF-8 included) are left as they are, whatever
// the process's locale. And the line-break test of field names and values. Pure functions; any thread.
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

// Whether `s` holds a CR or an LF: a field name or value with one would split the message it is
// written into. Two scans for one byte each (a set of two characters would be looked up once for
// every byte of `s`, which costs more than the rest of a small answer's head).
inline bool HasLineBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

}  // namespace platform::http
