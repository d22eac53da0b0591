#include "framework/types/json_text.h"

#include <nlohmann/json.hpp>

namespace framework::types {

platform::Result<std::string> ReadJSONString(std::string_view json, bool null_as_empty) {
  nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded()) return platform::Err("invalid JSON: " + std::string(json));
  if (v.is_null() && null_as_empty) return std::string();
  if (!v.is_string()) {
    return platform::Err("json: cannot unmarshal " + std::string(v.type_name()) +
                         " into Go value of type string");
  }
  return v.get<std::string>();
}

std::string WriteJSONString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace framework::types
