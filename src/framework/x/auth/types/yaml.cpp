#include "framework/x/auth/types/yaml.h"

#include <regex>

namespace framework::x::auth::types::yaml {

namespace {

bool ReadsAsOtherType(std::string_view s) {
  static const char* const kWords[] = {
      "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE",
      "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF", "null", "Null", "NULL",
      "~", ".inf", ".Inf", ".INF", "+.inf", "-.inf", ".nan", ".NaN", ".NAN", "<<"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  // Only digits, signs, the radix letters and separators can make a number; most texts (names,
  // addresses) hold another character and need no pattern match.
  for (char c : s) {
    if (std::string_view("0123456789abcdefABCDEFox_.:+-").find(c) == std::string_view::npos) return false;
  }
  static const auto* kNumber = new std::regex(
      R"(^[-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0o?[0-7_]+|[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?|([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?|[0-9][0-9_]*([eE][-+]?[0-9]+)?|[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?)$)");
  return std::regex_match(s.begin(), s.end(), *kNumber);
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty() || ReadsAsOtherType(s)) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s.back() == ':') return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void Write(std::string& out, const Node& n, int indent, bool inList);

void WriteMap(std::string& out, const Map& m, int indent, bool firstInline) {
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!(first && firstInline)) out.append(indent, ' ');
    first = false;
    out += Scalar(k);
    out += ':';
    if (const auto* list = std::get_if<List>(&v.v)) {
      if (list->empty()) {
        out += " []\n";
      } else {
        out += '\n';
        for (const auto& e : *list) {
          out.append(indent, ' ');
          out += "- ";
          Write(out, e, indent + 2, true);
        }
      }
    } else if (const auto* sub = std::get_if<Map>(&v.v)) {
      if (sub->empty()) {
        out += " {}\n";
      } else {
        out += '\n';
        WriteMap(out, *sub, indent + 2, false);
      }
    } else {
      out += ' ';
      Write(out, v, indent, false);
    }
  }
}

void Write(std::string& out, const Node& n, int indent, bool inList) {
  if (const auto* p = std::get_if<Node::Plain>(&n.v)) {
    out += p->text;
    out += '\n';
  } else if (const auto* s = std::get_if<std::string>(&n.v)) {
    out += Scalar(*s);
    out += '\n';
  } else if (const auto* m = std::get_if<Map>(&n.v)) {
    if (m->empty()) {
      out += "{}\n";
    } else {
      WriteMap(out, *m, indent, inList);
    }
  } else {
    const auto& l = std::get<List>(n.v);
    if (l.empty()) {
      out += "[]\n";
      return;
    }
    bool first = true;
    for (const auto& e : l) {
      if (!(first && inList)) out.append(indent, ' ');
      first = false;
      out += "- ";
      Write(out, e, indent + 2, true);
    }
  }
}

}  // namespace

std::string Scalar(std::string_view s) {
  if (!NeedsQuotes(s)) return std::string(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789ABCDEF";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Marshal(const Map& m) {
  if (m.empty()) return "{}\n";
  std::string out;
  WriteMap(out, m, 0, false);
  return out;
}

}  // namespace framework::x::auth::types::yaml
