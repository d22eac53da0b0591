#include "framework/codec/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "framework/types/json_text.h"

namespace framework::codec {

namespace {

// Replaces every invalid UTF-8 sequence with U+FFFD, as the chain's JSON reader does inside
// strings (outside strings such bytes are a syntax error either way).
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = u(i);
    size_t n = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, min = 0x10000;
    }
    bool ok = n != 0 && i + n <= s.size();
    uint32_t cp = n ? (c & (0xFF >> (n + 1))) : 0;
    for (size_t k = 1; ok && k < n; ++k) {
      if ((u(i + k) & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (u(i + k) & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void Write(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {  // std::map: keys in byte order
        if (!first) out += ',';
        first = false;
        out += types::WriteJSONString(k);
        out += ':';
        Write(item, out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        Write(item, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      out += types::WriteJSONString(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    default:
      out += FormatJSONNumber(v.get<double>());
  }
}

bool AllFinite(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!AllFinite(item)) return false;
    }
  }
  return true;
}

}  // namespace

std::string FormatJSONNumber(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // [-]d[.ddd]e[+-]xx, shortest round-trip digits
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  std::string out = neg ? "-" : "";
  double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

platform::Result<std::string> SortJSON(std::string_view json) {
  std::string clean = ValidUTF8(json);
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    return platform::Err(std::string("invalid JSON: ") + e.what());
  }
  if (!AllFinite(v)) return platform::Err("json: number out of range of a 64-bit float");
  std::string out;
  Write(v, out);
  return out;
}

std::string MustSortJSON(std::string_view json) {
  auto r = SortJSON(json);
  if (!r) throw platform::ErrorPanic(r.error());
  return *r;
}

platform::Result<std::string> IndentJSON(std::string_view json) {
  // Validate first so that the re-indentation below may assume well-formed input.
  if (!nlohmann::json::accept(json)) return platform::Err("invalid JSON");
  std::string out;
  int depth = 0;
  bool need_indent = false;  // an opening bracket was written and its first element not yet
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      newline(depth);
    }
    if (c == '"') {
      size_t j = i + 1;
      while (json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      out.append(json.substr(i, j - i + 1));
      i = j;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        need_indent = true;
        break;
      case '}':
      case ']':
        --depth;
        if (need_indent) {
          need_indent = false;  // empty: "{}" or "[]"
        } else {
          newline(depth);
        }
        out += c;
        break;
      case ',':
        out += ',';
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace framework::codec
