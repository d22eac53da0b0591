#include "platform/json/writer.h"

#include <array>
#include <cmath>

#include "platform/gotext/strconv.h"
#include "platform/gotext/utf8.h"
#include "platform/json/node.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go's compact: drops insignificant whitespace and, when escaping HTML, rewrites <, >, & and
// U+2028/U+2029 as \u escapes (they can only occur inside strings of valid JSON).
void AppendCompact(std::string& out, std::string_view src, bool escape) {
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (escape && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (escape && static_cast<uint8_t>(c) == 0xE2 && i + 2 < src.size() &&
        static_cast<uint8_t>(src[i + 1]) == 0x80 && (static_cast<uint8_t>(src[i + 2]) & ~1) == 0xA8) {
      out += "\\u202";
      out.push_back(kHex[src[i + 2] & 0xF]);
      i += 2;
      continue;
    }
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
}

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

}  // namespace

namespace {

// The bytes copied as they are: printable ASCII but the quote and the backslash, and without <, >
// and & when HTML is escaped. Runs of them are skipped in one tight loop.
constexpr std::array<std::array<bool, 256>, 2> kPlainBytes = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (int b = 0x20; b < 0x80; ++b) {
    t[0][b] = b != '"' && b != '\\';
    t[1][b] = t[0][b] && b != '<' && b != '>' && b != '&';
  }
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const std::array<bool, 256>& plain = kPlainBytes[escape_html ? 1 : 0];
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && plain[static_cast<uint8_t>(s[i])]) ++i;
    if (i >= s.size()) break;
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"': out.push_back(static_cast<char>(b)); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          out += "u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    const gotext::DecodedRune d = gotext::DecodeRune(s.substr(i));
    if (d.rune == gotext::kRuneError && d.width == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; Go always escapes them.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string FormatNumber(double v, int bits) {
  const double abs = std::fabs(v);
  char fmt = 'f';
  if (abs != 0) {
    if (bits == 64 && (abs < 1e-6 || abs >= 1e21)) fmt = 'e';
    if (bits == 32 && (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)) {
      fmt = 'e';
    }
  }
  std::string b = gotext::FormatFloat(v, fmt, -1, bits);
  if (fmt == 'e') {
    // Clean up e-09 to e-9.
    const std::size_t n = b.size();
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      b.pop_back();
    }
  }
  return b;
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_element_.push_back(false);
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!has_element_.empty()) has_element_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_element_.push_back(false);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!has_element_.empty()) has_element_.pop_back();
}

void Writer::Key(std::string_view key) {
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
  AppendString(out_, key, escape_html_);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_ += gotext::FormatInt(v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += gotext::FormatUint(v);
}

void Writer::Float(double v, int bits) {
  BeforeValue();
  if (std::isnan(v) || std::isinf(v)) {
    Fail(Error("json: unsupported value: " + gotext::FormatFloat(v, 'g', -1, bits)));
    out_ += "null";
    return;
  }
  out_ += FormatNumber(v, bits);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, escape_html_);
}

void Writer::Raw(std::string_view json, std::string_view context) {
  BeforeValue();
  if (auto valid = Validate(json); !valid) {
    Fail(Error(std::string(context) + valid.error().Text()));
    out_ += "null";
    return;
  }
  AppendCompact(out_, json, escape_html_);
}

void Writer::Fail(Error e) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

Result<std::string> Writer::Finish() {
  if (failed_) return std::unexpected(error_);
  return std::move(out_);
}

std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(json.size() * 2);
  bool need_indent = false, in_string = false, escaped = false;
  int depth = 0;
  for (const char c : json) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      Newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '{':
      case '[':
        // Delayed so that empty containers stay "{}" and "[]".
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Newline(out, prefix, indent, depth);
        break;
      case ':':
        out.push_back(c);
        out.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          Newline(out, prefix, indent, depth);
        }
        out.push_back(c);
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Finish(std::string compact, const Options& options) {
  if (options.prefix.empty() && options.indent.empty()) return compact;
  return Indent(compact, options.prefix, options.indent);
}

}  // namespace platform::json
