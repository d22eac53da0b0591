#include "platform/json/node.h"

#include "platform/gotext/strconv.h"
#include "platform/gotext/utf8.h"

namespace platform::json {
namespace {

constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Node> Run();

 private:
  struct Failure {
    std::string message;
  };

  [[noreturn]] void Fail(std::string message) { throw Failure{std::move(message)}; }
  [[noreturn]] void Invalid(std::string_view context) {
    Fail("invalid character " + QuoteChar(static_cast<unsigned char>(in_[pos_])) + " " +
         std::string(context));
  }
  [[noreturn]] void Eof() { Fail("unexpected end of JSON input"); }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  char Peek() {
    if (pos_ >= in_.size()) Eof();
    return in_[pos_];
  }

  // Scalars; containers are handled by the loop in Run.
  void ParseString(std::string& out);
  void ParseNumber(Node& n);
  void ParseLiteral(std::string_view word);

  std::string_view in_;
  std::size_t pos_ = 0;
};

void Parser::ParseString(std::string& out) {
  // pos_ is on the opening quote. First find the end, checking the grammar.
  ++pos_;
  const std::size_t start = pos_;
  bool simple = true;
  while (true) {
    const char c = Peek();
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20) Invalid("in string literal");
    if (static_cast<unsigned char>(c) >= 0x80) simple = false;
    if (c == '\\') {
      simple = false;
      ++pos_;
      const char e = Peek();
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          ++pos_;
          if (HexValue(Peek()) < 0) Invalid("in \\u hexadecimal character escape");
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        Invalid("in string escape code");
      }
    }
    ++pos_;
  }
  const std::string_view body = in_.substr(start, pos_ - start);
  ++pos_;  // closing quote
  if (simple) {
    out.assign(body);
    return;
  }
  out.clear();
  out.reserve(body.size());
  auto u4 = [&](std::size_t i) {
    int r = 0;
    for (std::size_t k = 0; k < 4; ++k) r = r * 16 + HexValue(body[i + k]);
    return static_cast<char32_t>(r);
  };
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\\') {
      const char e = body[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        case 'u': break;
        default: out.push_back(e); i += 2; continue;
      }
      char32_t r = u4(i + 2);
      if (r >= 0xD800 && r <= 0xDFFF) {
        // A surrogate pair spelled as two escapes; anything else is U+FFFD.
        if (r < 0xDC00 && i + 12 <= body.size() && body[i + 6] == '\\' && body[i + 7] == 'u') {
          const char32_t r2 = u4(i + 8);
          if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
            gotext::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
            i += 12;
            continue;
          }
        }
        r = gotext::kRuneError;
      }
      gotext::AppendRune(out, r);
      i += 6;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    const gotext::DecodedRune d = gotext::DecodeRune(body.substr(i));
    if (d.rune == gotext::kRuneError && d.width == 1) {
      gotext::AppendRune(out, gotext::kRuneError);
    } else {
      out.append(body.substr(i, d.width));
    }
    i += d.width;
  }
}

void Parser::ParseNumber(Node& n) {
  const std::size_t start = pos_;
  auto at_end = [&] { return pos_ >= in_.size(); };
  if (in_[pos_] == '-') {
    ++pos_;
    if (at_end()) Eof();
    if (!IsDigit(in_[pos_])) Invalid("in numeric literal");
  }
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && IsDigit(in_[pos_])) ++pos_;
  }
  if (!at_end() && in_[pos_] == '.') {
    ++pos_;
    if (at_end()) Eof();
    if (!IsDigit(in_[pos_])) Invalid("after decimal point in numeric literal");
    while (!at_end() && IsDigit(in_[pos_])) ++pos_;
  }
  if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (at_end()) Eof();
    if (in_[pos_] == '+' || in_[pos_] == '-') {
      ++pos_;
      if (at_end()) Eof();
    }
    if (!IsDigit(in_[pos_])) Invalid("in exponent of numeric literal");
    while (!at_end() && IsDigit(in_[pos_])) ++pos_;
  }
  n.kind = Node::Kind::kNumber;
  n.text.assign(in_.substr(start, pos_ - start));
}

void Parser::ParseLiteral(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = Peek();
    if (c != word[i]) {
      Invalid("in literal " + std::string(word) + " (expecting " +
              QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
    ++pos_;
  }
}

Result<Node> Parser::Run() {
  Node root;
  try {
    // Open containers, innermost last. A child is appended to its parent only while the
    // parent is the innermost container, so these pointers stay valid.
    std::vector<Node*> stack;
    Node* target = &root;
    enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose } want = Want::kValue;
    while (true) {
      bool value_done = false;
      SkipSpace();
      if (want == Want::kKey || want == Want::kKeyOrClose) {
        Node* obj = stack.back();
        const char c = Peek();
        if (want == Want::kKeyOrClose && c == '}') {
          ++pos_;
          obj->raw = in_.substr(obj->raw.data() - in_.data(),
                                pos_ - static_cast<std::size_t>(obj->raw.data() - in_.data()));
          stack.pop_back();
          value_done = true;
        } else {
          if (c != '"') Invalid("looking for beginning of object key string");
          std::string key;
          ParseString(key);
          SkipSpace();
          if (Peek() != ':') Invalid("after object key");
          ++pos_;
          obj->children.emplace_back();
          target = &obj->children.back();
          target->key = std::move(key);
          want = Want::kValue;
          continue;
        }
      } else {
        const char c = Peek();
        if (want == Want::kValueOrClose && c == ']') {
          ++pos_;
          Node* arr = stack.back();
          arr->children.pop_back();  // the slot made for an element that did not come
          arr->raw = in_.substr(arr->raw.data() - in_.data(),
                                pos_ - static_cast<std::size_t>(arr->raw.data() - in_.data()));
          stack.pop_back();
          value_done = true;
        } else {
          const std::size_t start = pos_;
          if (c == '{' || c == '[') {
            if (stack.size() >= kMaxDepth) Fail("exceeded max depth");
            ++pos_;
            target->raw = in_.substr(start, 1);
            stack.push_back(target);
            if (c == '{') {
              target->kind = Node::Kind::kObject;
              want = Want::kKeyOrClose;
            } else {
              target->kind = Node::Kind::kArray;
              target->children.emplace_back();
              target = &target->children.back();
              want = Want::kValueOrClose;
            }
            continue;
          }
          if (c == '"') {
            target->kind = Node::Kind::kString;
            ParseString(target->text);
          } else if (c == '-' || IsDigit(c)) {
            ParseNumber(*target);
          } else if (c == 't') {
            ParseLiteral("true");
            target->kind = Node::Kind::kBool;
            target->boolean = true;
          } else if (c == 'f') {
            ParseLiteral("false");
            target->kind = Node::Kind::kBool;
          } else if (c == 'n') {
            ParseLiteral("null");
          } else {
            Invalid("looking for beginning of value");
          }
          target->raw = in_.substr(start, pos_ - start);
          value_done = true;
        }
      }
      // A value has ended: see what follows it.
      while (value_done) {
        SkipSpace();
        if (stack.empty()) {
          if (pos_ < in_.size()) Invalid("after top-level value");
          return root;
        }
        Node* top = stack.back();
        const char c = Peek();
        const bool is_object = top->kind == Node::Kind::kObject;
        if (c == ',') {
          ++pos_;
          if (is_object) {
            want = Want::kKey;
          } else {
            top->children.emplace_back();
            target = &top->children.back();
            want = Want::kValue;
          }
          value_done = false;
        } else if (c == (is_object ? '}' : ']')) {
          ++pos_;
          top->raw = in_.substr(top->raw.data() - in_.data(),
                                pos_ - static_cast<std::size_t>(top->raw.data() - in_.data()));
          stack.pop_back();
        } else {
          Invalid(is_object ? "after object key:value pair" : "after array element");
        }
      }
    }
  } catch (const Failure& f) {
    return Err(f.message);
  }
}

}  // namespace

std::string_view Node::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Go quotes the byte as the rune of the same number.
  const std::string q = gotext::Quote([&] {
    std::string s;
    gotext::AppendRune(s, c);
    return s;
  }());
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Result<Node> Parse(std::string_view text) { return Parser(text).Run(); }

Result<void> Validate(std::string_view text) {
  auto r = Parse(text);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace platform::json
