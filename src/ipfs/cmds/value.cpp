#include "ipfs/cmds/value.h"

#include <cctype>

#include "platform/gotext/utf8.h"

namespace ipfs::cmds {

namespace json = platform::json;

namespace detail {

std::string ShortName(std::string_view type_name) {
  while (!type_name.empty() && (type_name.front() == '*' || type_name.front() == '[' ||
                                type_name.front() == ']')) {
    type_name.remove_prefix(1);
  }
  auto dot = type_name.rfind('.');
  if (dot != std::string_view::npos) type_name.remove_prefix(dot + 1);
  return std::string(type_name);
}

namespace {

// Characters an XML document may hold; anything else, and bytes that are not UTF-8, is written
// as U+FFFD so that the output stays well-formed.
bool IsXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

void EscapeXmlText(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const char c = s.front();
    if (static_cast<unsigned char>(c) >= 0x80 || (static_cast<unsigned char>(c) < 0x20 &&
                                                  c != '\t' && c != '\n' && c != '\r')) {
      auto d = platform::gotext::DecodeRune(s);
      if ((d.rune == platform::gotext::kRuneError && d.width == 1) || !IsXmlChar(d.rune)) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(0, d.width));
      }
      s.remove_prefix(d.width);
      continue;
    }
    s.remove_prefix(1);
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

// Element names must be XML names; a member key that is not one (map keys can be anything)
// cannot be written, as with the original XML encoder.
bool IsXmlName(std::string_view s) {
  if (s.empty()) return false;
  auto start = [](unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; };
  if (!start(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!(start(c) || std::isdigit(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

Result<void> Emit(std::string& out, std::string_view name, const json::Node& n) {
  if (n.kind == json::Node::Kind::kArray) {
    for (const auto& c : n.children) {
      if (auto r = Emit(out, name, c); !r) return r;
    }
    return {};
  }
  if (n.kind == json::Node::Kind::kNull) return {};
  if (!IsXmlName(name)) {
    return std::unexpected(platform::Error("xml: unsupported element name " + std::string(name)));
  }
  out += '<';
  out += name;
  out += '>';
  switch (n.kind) {
    case json::Node::Kind::kObject:
      for (const auto& m : n.children) {
        if (auto r = Emit(out, m.key, m); !r) return r;
      }
      break;
    case json::Node::Kind::kString:
      EscapeXmlText(out, n.text);
      break;
    case json::Node::Kind::kBool:
      out += n.boolean ? "true" : "false";
      break;
    default:
      out += n.text;
  }
  out += "</";
  out += name;
  out += '>';
  return {};
}

}  // namespace

Result<std::string> XmlFromJson(std::string_view element, std::string_view json_text) {
  auto node = json::Parse(json_text);
  if (!node) return std::unexpected(node.error());
  std::string out;
  if (auto r = Emit(out, element, *node); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace detail

Result<std::string> Value::JSON(bool escape_html) const {
  json::Writer w(escape_html);
  WriteJSON(w);
  return w.Finish();
}

void Value::WriteJSON(json::Writer& w) const {
  if (!p_) return w.Null();
  p_->WriteJSON(w);
}

Result<std::string> Value::XML() const {
  auto text = JSON(false);
  if (!text) return text;
  return detail::XmlFromJson(p_ ? p_->XmlName() : "nil", *text);
}

Result<Value> ValueType::DecodeJSON(std::string_view text) const {
  auto node = json::Parse(text);
  if (!node) return std::unexpected(node.error());
  return DecodeNode(*node);
}

Result<Value> ValueType::DecodeNode(const json::Node& node) const {
  if (!decode_) {
    json::Writer w(false);
    w.Raw(node.raw);
    auto text = w.Finish();
    if (!text) return std::unexpected(text.error());
    return Value(RawJSON{std::move(*text)});
  }
  return decode_(node);
}

}  // namespace ipfs::cmds
