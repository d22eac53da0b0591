#include "framework/codec/json.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gotext/utf8.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace framework::codec {

namespace {

// A single-pass reader of text that is canonical in everything but perhaps the order of object
// keys: compact, strings escaped as the canonical writer escapes them, keys without escapes, no
// numbers. Without an output it accepts only keys in strictly increasing order; with one it
// writes the text with every object's members sorted by key (which is then exactly what SortJSON
// gives) and refuses a repeated key. Anything else is refused, and the caller takes the full way.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : s_(text) {}

  bool Document(std::string* out) {
    if (out) levels_.resize(kMaxDepth + 2);
    return Value(0, out) && i_ == s_.size();
  }

 private:
  // Deeper documents are left to the full reader and its own limits.
  static constexpr int kMaxDepth = 64;

  // An object's member while its object is read: the key, and where its value (already in
  // canonical form) sits in the level's buffer.
  struct Member {
    std::string_view key;
    size_t offset;
    size_t length;
  };
  // What the object being read at one depth gathers. An object's depth is above that of every
  // object or array around it, so a level is only ever used by one object at a time, and its
  // buffers are used again by the next object at that depth instead of being made anew.
  struct Level {
    std::string values;
    std::vector<Member> members;
  };

  bool Value(int depth, std::string* out) {
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    const size_t start = i_;
    bool ok = false;
    switch (s_[i_]) {
      case '{': return Object(depth + 1, out);
      case '[': return Array(depth + 1, out);
      case '"': ok = String(nullptr); break;
      case 't': ok = Literal("true"); break;
      case 'f': ok = Literal("false"); break;
      case 'n': ok = Literal("null"); break;
      default: return false;  // numbers: their canonical form is not checked here
    }
    if (ok && out) out->append(s_.substr(start, i_ - start));
    return ok;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Object(int depth, std::string* out) {
    ++i_;  // '{'
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      if (out) out->append("{}");
      return true;
    }
    // With an output, the members are gathered (each value already in canonical form) and
    // written in key order at the end.
    Level* level = nullptr;
    if (out) {
      level = &levels_[static_cast<size_t>(depth)];
      level->values.clear();
      level->members.clear();
    }
    std::string_view previous;
    bool first = true;
    for (;;) {
      std::string_view key;
      if (i_ >= s_.size() || s_[i_] != '"' || !String(&key)) return false;
      if (!out) {
        // Keys sort by their bytes; a repeated key would collapse to one member.
        if (!first && !(previous < key)) return false;
        previous = key;
        first = false;
      }
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      if (out) {
        const size_t offset = level->values.size();
        if (!Value(depth, &level->values)) return false;
        level->members.push_back(Member{key, offset, level->values.size() - offset});
      } else if (!Value(depth, nullptr)) {
        return false;
      }
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '}') break;
      if (c != ',') return false;
    }
    if (!out) return true;
    auto& members = level->members;
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    for (size_t m = 1; m < members.size(); ++m) {
      if (members[m - 1].key == members[m].key) return false;
    }
    const std::string_view values = level->values;
    out->push_back('{');
    for (size_t m = 0; m < members.size(); ++m) {
      if (m > 0) out->push_back(',');
      out->push_back('"');
      out->append(members[m].key);
      out->append("\":");
      out->append(values.substr(members[m].offset, members[m].length));
    }
    out->push_back('}');
    return true;
  }

  bool Array(int depth, std::string* out) {
    ++i_;  // '['
    if (out) out->push_back('[');
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      if (out) out->push_back(']');
      return true;
    }
    for (;;) {
      if (!Value(depth, out)) return false;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (out) out->push_back(c);
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // A string as the canonical writer writes it. With `key` set, the string must hold no escape
  // and its raw bytes are handed back.
  bool String(std::string_view* key) {
    const size_t start = ++i_;  // after '"'
    while (i_ < s_.size()) {
      // Printable ASCII other than the quote, the backslash and the three escaped characters
      // stands as it is: runs of it are skipped by table (a signed text is mostly such runs).
      while (i_ < s_.size() && kPlain[static_cast<uint8_t>(s_[i_])]) ++i_;
      if (i_ >= s_.size()) break;
      const auto b = static_cast<uint8_t>(s_[i_]);
      if (b == '"') {
        if (key) *key = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (b < 0x20 || b == '<' || b == '>' || b == '&') return false;
      if (b == '\\') {
        if (key || !Escape()) return false;
        continue;
      }
      if (b < 0x80) {
        ++i_;
        continue;
      }
      const auto d = platform::gotext::DecodeRune(s_.substr(i_));
      if (d.rune == platform::gotext::kRuneError || d.rune == 0x2028 || d.rune == 0x2029) return false;
      i_ += d.width;
    }
    return false;
  }

  // The escapes the canonical writer makes: \" \\ \n \r \t, \u00xx for the other control
  // characters, \u003c \u003e \u0026, \u2028 and \u2029 (lower-case hexadecimal).
  bool Escape() {
    if (i_ + 1 >= s_.size()) return false;
    const char c = s_[i_ + 1];
    if (c == '"' || c == '\\' || c == 'n' || c == 'r' || c == 't') {
      i_ += 2;
      return true;
    }
    if (c != 'u' || i_ + 6 > s_.size()) return false;
    const std::string_view hex = s_.substr(i_ + 2, 4);
    i_ += 6;
    if (hex == "003c" || hex == "003e" || hex == "0026" || hex == "2028" || hex == "2029") return true;
    if (hex.substr(0, 2) != "00") return false;
    auto digit = [](char h) { return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'); };
    if (!digit(hex[2]) || !digit(hex[3])) return false;
    const int v = (hex[2] <= '9' ? hex[2] - '0' : hex[2] - 'a' + 10) * 16 + (hex[3] <= '9' ? hex[3] - '0' : hex[3] - 'a' + 10);
    return v < 0x20 && v != '\n' && v != '\r' && v != '\t';
  }

  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
    return t;
  }();

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Level> levels_;  // by depth; sized once, so no level moves while in use
};


bool SortCanonical(std::string_view json, std::string& out) {
  out.reserve(json.size());
  return CanonicalReader(json).Document(&out);
}

}  // namespace

platform::Result<std::string> SortJSON(std::string_view json) {
  // Text that is canonical but for its key order (what the Amino JSON writer gives for the
  // records that are signed) is put in order in one pass, without building a value.
  if (std::string out; SortCanonical(json, out)) return out;
  // Reading into generic values and writing them back with sorted keys is exactly what the
  // signers of a transaction do, so every node derives the same sign bytes.
  auto value = platform::json::ParseValue(json);
  if (!value) return std::unexpected(value.error());
  return platform::json::MarshalValue(*value, {}, /*sort_keys=*/true);
}

std::string MustSortJSON(std::string_view json) {
  auto r = SortJSON(json);
  if (!r) throw platform::ErrorPanic(r.error());
  return *r;
}


bool IsSortedJSON(std::string_view json) { return CanonicalReader(json).Document(nullptr); }

platform::Result<std::string> IndentJSON(std::string_view json) {
  if (auto ok = platform::json::Validate(json); !ok) return std::unexpected(ok.error());
  return platform::json::Indent(json, "", "  ");
}

}  // namespace framework::codec
