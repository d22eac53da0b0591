#include "ipfs/cmds/xml.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <memory>
#include <vector>

#include "platform/json/node.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace ipfs::cmds::detail {

namespace {

constexpr int kMaxDepth = 1000;

struct Elem {
  std::string name;
  std::string text;
  std::vector<std::unique_ptr<Elem>> children;
};

struct NeedMore {};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  platform::Result<std::unique_ptr<Elem>> Root() {
    SkipMisc();
    if (pos_ >= s_.size()) throw NeedMore{};
    return Element(0);
  }
  size_t pos() const { return pos_; }

 private:
  char At(size_t i) const {
    if (i >= s_.size()) throw NeedMore{};
    return s_[i];
  }
  bool StartsWith(std::string_view p) const {
    if (s_.size() - pos_ < p.size()) {
      if (s_.substr(pos_) == p.substr(0, s_.size() - pos_)) throw NeedMore{};
      return false;
    }
    return s_.compare(pos_, p.size(), p) == 0;
  }
  void SkipUntil(std::string_view end) {
    size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) throw NeedMore{};
    pos_ = at + end.size();
  }
  // Whitespace, comments, processing instructions and declarations.
  void SkipMisc() {
    for (;;) {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ >= s_.size()) return;
      if (StartsWith("<?")) {
        SkipUntil("?>");
      } else if (StartsWith("<!--")) {
        SkipUntil("-->");
      } else if (StartsWith("<!")) {
        SkipUntil(">");
      } else {
        return;
      }
    }
  }
  static bool NameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':' || static_cast<unsigned char>(c) >= 0x80;
  }
  platform::Result<std::string> Name() {
    size_t start = pos_;
    while (NameChar(At(pos_))) ++pos_;
    if (pos_ == start) return std::unexpected(platform::Error("xml: expected element name"));
    return std::string(s_.substr(start, pos_ - start));
  }
  platform::Result<void> Entity(std::string& out) {
    size_t end = s_.find(';', pos_);
    if (end == std::string_view::npos) {
      if (s_.size() - pos_ > 16) return std::unexpected(platform::Error("xml: invalid character entity"));
      throw NeedMore{};
    }
    std::string_view ent = s_.substr(pos_ + 1, end - pos_ - 1);
    static const auto* named = new std::map<std::string_view, char>{
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    if (auto it = named->find(ent); it != named->end()) {
      out += it->second;
    } else if (ent.size() > 1 && ent[0] == '#') {
      unsigned long cp = 0;
      bool hex = ent[1] == 'x';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) {
        return std::unexpected(platform::Error("xml: invalid character entity &" + std::string(ent) + ";"));
      }
      for (char c : digits) {
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(c))
                    ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                    : -1;
        if (v < 0) return std::unexpected(platform::Error("xml: invalid character entity &" + std::string(ent) + ";"));
        cp = cp * (hex ? 16 : 10) + v;
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::unexpected(platform::Error("xml: invalid character entity &" + std::string(ent) + ";"));
      }
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      return std::unexpected(platform::Error("xml: invalid character entity &" + std::string(ent) + ";"));
    }
    pos_ = end + 1;
    return {};
  }
  platform::Result<std::unique_ptr<Elem>> Element(int depth) {
    if (depth > kMaxDepth) return std::unexpected(platform::Error("xml: exceeded max depth"));
    if (At(pos_) != '<') return std::unexpected(platform::Error("xml: expected element"));
    ++pos_;
    auto e = std::make_unique<Elem>();
    auto name = Name();
    if (!name) return std::unexpected(name.error());
    e->name = std::move(*name);
    // Attributes are skipped, honouring quotes.
    for (;;) {
      char c = At(pos_);
      if (c == '"' || c == '\'') {
        size_t close = s_.find(c, pos_ + 1);
        if (close == std::string_view::npos) throw NeedMore{};
        pos_ = close + 1;
      } else if (c == '/') {
        if (At(pos_ + 1) != '>') return std::unexpected(platform::Error("xml: expected /> in element"));
        pos_ += 2;
        return e;
      } else if (c == '>') {
        ++pos_;
        break;
      } else if (c == '<') {
        return std::unexpected(platform::Error("xml: unexpected < in element"));
      } else {
        ++pos_;
      }
    }
    for (;;) {
      char c = At(pos_);
      if (c == '&') {
        if (auto r = Entity(e->text); !r) return std::unexpected(r.error());
      } else if (c == '<') {
        if (StartsWith("</")) {
          pos_ += 2;
          auto end = Name();
          if (!end) return std::unexpected(end.error());
          while (std::isspace(static_cast<unsigned char>(At(pos_)))) ++pos_;
          if (At(pos_) != '>') return std::unexpected(platform::Error("xml: invalid characters between </" + *end + " and >"));
          ++pos_;
          if (*end != e->name) {
            return std::unexpected(platform::Error("element <" + e->name + "> closed by </" + *end + ">"));
          }
          return e;
        }
        if (StartsWith("<!--")) {
          SkipUntil("-->");
        } else if (StartsWith("<![CDATA[")) {
          size_t start = pos_ + 9;
          size_t end = s_.find("]]>", start);
          if (end == std::string_view::npos) throw NeedMore{};
          e->text.append(s_.substr(start, end - start));
          pos_ = end + 3;
        } else if (StartsWith("<?")) {
          SkipUntil("?>");
        } else {
          auto child = Element(depth + 1);
          if (!child) return child;
          e->children.push_back(std::move(*child));
        }
      } else {
        e->text += c;
        ++pos_;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool LooksScalar(const std::string& t) {
  if (t == "true" || t == "false") return true;
  auto n = platform::json::Parse(t);
  return n && n->kind == platform::json::Node::Kind::kNumber;
}

using platform::json::Node;

const Node* Member(const Node* schema, const std::string& key) {
  if (!schema || schema->kind != Node::Kind::kObject) return nullptr;
  for (const auto& m : schema->children) {
    if (m.key == key) return &m;
  }
  for (const auto& m : schema->children) {
    if (platform::json::KeyFoldEqual(m.key, key)) return &m;
  }
  return nullptr;
}

void Render(platform::json::Writer& w, const Elem& e, const Node* schema) {
  if (e.children.empty() && schema && schema->kind == Node::Kind::kObject) {
    // A record whose members were all left out (empty lists, absent references).
    w.BeginObject();
    w.EndObject();
    return;
  }
  if (e.children.empty()) {
    const bool as_text = schema ? schema->kind == Node::Kind::kString ||
                                      ((schema->kind == Node::Kind::kNumber ||
                                        schema->kind == Node::Kind::kBool) &&
                                       !LooksScalar(e.text))
                                : !LooksScalar(e.text);
    if (as_text) {
      w.String(e.text);
    } else {
      w.Raw(e.text);
    }
    return;
  }
  // Children in first-appearance order, same names gathered.
  std::vector<std::pair<std::string, std::vector<const Elem*>>> groups;
  for (const auto& c : e.children) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == c->name; });
    if (it == groups.end()) {
      groups.push_back({c->name, {c.get()}});
    } else {
      it->second.push_back(c.get());
    }
  }
  w.BeginObject();
  for (const auto& [name, list] : groups) {
    w.Key(name);
    const Node* sub = Member(schema, name);
    const bool as_list = list.size() > 1 || (sub && sub->kind == Node::Kind::kArray);
    if (as_list) {
      const Node* elem = sub && sub->kind == Node::Kind::kArray && !sub->children.empty()
                             ? &sub->children[0]
                             : nullptr;
      w.BeginArray();
      for (const Elem* x : list) Render(w, *x, elem);
      w.EndArray();
    } else {
      Render(w, *list[0], sub && sub->kind != Node::Kind::kNull ? sub : nullptr);
    }
  }
  w.EndObject();
}

}  // namespace

platform::Result<XmlScan> ParseXmlElement(std::string_view text, std::string_view schema,
                                          size_t& consumed, std::string& json) {
  Parser p(text);
  platform::Result<std::unique_ptr<Elem>> root = nullptr;
  try {
    root = p.Root();
  } catch (const NeedMore&) {
    return XmlScan::kNeedMore;
  }
  if (!root) return std::unexpected(root.error());
  consumed = p.pos();
  std::optional<Node> schema_node;
  if (!schema.empty()) {
    auto n = platform::json::Parse(schema);
    if (n) schema_node = std::move(*n);
  }
  platform::json::Writer w(false);
  Render(w, **root, schema_node ? &*schema_node : nullptr);
  auto out = w.Finish();
  if (!out) return std::unexpected(out.error());
  json = std::move(*out);
  return XmlScan::kComplete;
}

}  // namespace ipfs::cmds::detail
