#include "engine/libs/pubsub/query/parser.h"

#include <cstdio>

#include "platform/gotext/strconv.h"
#include "platform/gotext/utf8.h"

namespace engine::libs::pubsub::query {
namespace {

std::vector<char32_t> DecodeRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size() + 1);
  while (!s.empty()) {
    auto d = platform::gotext::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.width);
  }
  return out;
}

// The runes [begin, end) as Go's %q prints the text they make.
std::string QuoteRunes(const std::vector<char32_t>& runes, uint32_t begin, uint32_t end) {
  std::string text;
  for (uint32_t i = begin; i < end && i < runes.size(); ++i) platform::gotext::AppendRune(text, runes[i]);
  return platform::gotext::Quote(text);
}

}  // namespace

const char* RuleName(PegRule r) {
  static const char* const kNames[] = {"Unknown", "e",     "condition", "tag",      "value", "number",
                                       "digit",   "time",  "date",      "year",     "month", "day",
                                       "and",     "equal", "contains",  "exists",   "le",    "ge",
                                       "l",       "g",     "PegText",   "Pre_",     "_In_",  "_Suf"};
  return r <= rule_Suf ? kNames[r] : "Unknown";
}

QueryParser::QueryParser(std::string buffer) : Buffer_(std::move(buffer)) {
  buffer_ = DecodeRunes(Buffer_);
  buffer_.push_back(kEndSymbol);
  tokens_.reserve(64);
}

std::string QueryParser::Text(uint32_t begin, uint32_t end) const {
  std::string out;
  for (uint32_t i = begin; i < end && i < buffer_.size(); ++i) platform::gotext::AppendRune(out, buffer_[i]);
  return out;
}

void QueryParser::Add(PegRule rule, uint32_t begin) {
  Token t{rule, begin, position_, depth_};
  tokens_.push_back(t);
  if (begin != position_ && position_ > farthest_.end) farthest_ = t;
}

bool QueryParser::Char(char32_t c) {
  if (Peek() != c) return false;
  ++position_;
  return true;
}

bool QueryParser::Range(char32_t lo, char32_t hi) {
  char32_t c = Peek();
  if (c < lo || c > hi) return false;
  ++position_;
  return true;
}

bool QueryParser::Keyword(std::string_view upper) {
  Mark m = Save();
  for (char u : upper) {
    char32_t c = Peek();
    if (c != static_cast<char32_t>(u) && c != static_cast<char32_t>(u - 'A' + 'a')) {
      Restore(m);
      return false;
    }
    ++position_;
  }
  return true;
}

bool QueryParser::token(PegRule rule, std::string_view text) {
  uint32_t begin = position_;
  Mark m = Save();
  for (char c : text) {
    if (!Char(static_cast<char32_t>(c))) {
      Restore(m);
      return false;
    }
  }
  Add(rule, begin);
  return true;
}

bool QueryParser::keyword(PegRule rule, std::string_view upper) {
  uint32_t begin = position_;
  if (!Keyword(upper)) return false;
  Add(rule, begin);
  return true;
}

platform::Result<void> QueryParser::Parse() {
  position_ = 0;
  depth_ = 0;
  tokens_.clear();
  farthest_ = Token{};
  if (e()) return {};
  return platform::Err(ErrorText());
}

std::string QueryParser::ErrorText() const {
  auto lineCol = [&](uint32_t pos, int* line, int* col) {
    *line = 1;
    *col = 0;
    for (uint32_t i = 0; i <= pos && i < buffer_.size(); ++i) {
      if (buffer_[i] == U'\n') {
        ++*line;
        *col = 0;
      } else {
        ++*col;
      }
    }
  };
  int bl, bc, el, ec;
  lineCol(farthest_.begin, &bl, &bc);
  lineCol(farthest_.end, &el, &ec);
  std::string name = RuleName(farthest_.pegRule);
  if (Pretty) name = "\x1b[34m" + name + "\x1b[m";
  return "\nparse error near " + name + " (line " + std::to_string(bl) + " symbol " + std::to_string(bc) +
         " - line " + std::to_string(el) + " symbol " + std::to_string(ec) + "):\n" +
         QuoteRunes(buffer_, farthest_.begin, farthest_.end) + "\n";
}

// e <- '"' condition (' '+ and ' '+ condition)* '"' !.
bool QueryParser::e() {
  Mark start = Save();
  ++depth_;
  auto fail = [&] {
    Restore(start);
    return false;
  };
  if (!Char(U'"')) return fail();
  if (!condition()) return fail();
  while (true) {
    Mark m = Save();
    if (!Char(U' ')) break;
    while (Char(U' ')) {
    }
    if (!andKw()) {
      Restore(m);
      break;
    }
    if (!Char(U' ')) {
      Restore(m);
      break;
    }
    while (Char(U' ')) {
    }
    if (!condition()) {
      Restore(m);
      break;
    }
  }
  if (!Char(U'"')) return fail();
  if (Peek() != kEndSymbol) return fail();
  --depth_;
  Add(rulee, start.position);
  return true;
}

bool QueryParser::operand(bool withValue) {
  if (number() || time() || date()) return true;
  return withValue && value();
}

bool QueryParser::spacesThen(bool (QueryParser::*op)(), bool withValue) {
  Mark m = Save();
  if (!(this->*op)()) return false;
  while (Char(U' ')) {
  }
  if (!operand(withValue)) {
    Restore(m);
    return false;
  }
  return true;
}

// condition <- tag ' '* (le ' '* operand / ge ... / l ... / g ... / equal ' '* (operand / value)
//                        / contains ' '* value / exists)
bool QueryParser::condition() {
  Mark start = Save();
  ++depth_;
  if (!tag()) {
    Restore(start);
    return false;
  }
  while (Char(U' ')) {
  }
  bool ok = spacesThen(&QueryParser::le, false) || spacesThen(&QueryParser::ge, false) ||
            spacesThen(&QueryParser::l, false) || spacesThen(&QueryParser::g, false) ||
            spacesThen(&QueryParser::equal, true);
  if (!ok) {
    Mark m = Save();
    if (contains()) {
      while (Char(U' ')) {
      }
      ok = value();
      if (!ok) Restore(m);
    }
  }
  if (!ok) ok = exists();
  if (!ok) {
    Restore(start);
    return false;
  }
  --depth_;
  Add(rulecondition, start.position);
  return true;
}

// tag <- < (![ \t\n\r\\()"'=><] .)+ >
bool QueryParser::tag() {
  uint32_t begin = position_;
  auto tagChar = [](char32_t c) {
    switch (c) {
      case U'\t': case U'\n': case U'\r': case U' ': case U'"': case U'\'': case U'(': case U')':
      case U'<': case U'=': case U'>': case U'\\':
        return false;
      default:
        return c != kEndSymbol;
    }
  };
  while (tagChar(Peek())) ++position_;
  if (position_ == begin) return false;
  Add(rulePegText, begin);
  Add(ruletag, begin);
  return true;
}

// value <- < '\'' (!["'] .)* '\'' >
bool QueryParser::value() {
  Mark start = Save();
  if (!Char(U'\'')) return false;
  while (Peek() != U'\'' && Peek() != U'"' && Peek() != kEndSymbol) ++position_;
  if (!Char(U'\'')) {
    Restore(start);
    return false;
  }
  Add(rulePegText, start.position);
  Add(rulevalue, start.position);
  return true;
}

bool QueryParser::digit() {
  uint32_t begin = position_;
  if (!Range(U'0', U'9')) return false;
  Add(ruledigit, begin);
  return true;
}

// number <- < ('0' / [1-9] digit* ('.' digit*)?) >
bool QueryParser::number() {
  Mark start = Save();
  ++depth_;
  if (!Char(U'0')) {
    if (!Range(U'1', U'9')) {
      Restore(start);
      return false;
    }
    while (digit()) {
    }
    if (Char(U'.')) {
      while (digit()) {
      }
    }
  }
  --depth_;
  Add(rulePegText, start.position);
  Add(rulenumber, start.position);
  return true;
}

bool QueryParser::year() {
  Mark start = Save();
  if (!(Char(U'1') || Char(U'2')) || !digit() || !digit() || !digit()) {
    Restore(start);
    return false;
  }
  Add(ruleyear, start.position);
  return true;
}

bool QueryParser::month() {
  Mark start = Save();
  if (!Range(U'0', U'1') || !digit()) {
    Restore(start);
    return false;
  }
  Add(rulemonth, start.position);
  return true;
}

bool QueryParser::day() {
  Mark start = Save();
  if (!Range(U'0', U'3') || !digit()) {
    Restore(start);
    return false;
  }
  Add(ruleday, start.position);
  return true;
}

// time <- TIME ' ' < year '-' month '-' day 'T' digit digit ':' digit digit ':' digit digit
//                    (('+' / '-') digit digit ':' digit digit / 'Z') >
bool QueryParser::time() {
  Mark start = Save();
  ++depth_;
  auto fail = [&] {
    Restore(start);
    return false;
  };
  if (!Keyword("TIME") || !Char(U' ')) return fail();
  uint32_t textBegin = position_;
  if (!year() || !Char(U'-') || !month() || !Char(U'-') || !day() || !Char(U'T')) return fail();
  if (!digit() || !digit() || !Char(U':') || !digit() || !digit() || !Char(U':') || !digit() || !digit())
    return fail();
  Mark zone = Save();
  if ((Char(U'+') || Char(U'-')) && digit() && digit() && Char(U':') && digit() && digit()) {
  } else {
    Restore(zone);
    if (!Char(U'Z')) return fail();
  }
  --depth_;
  Add(rulePegText, textBegin);
  Add(ruletime, start.position);
  return true;
}

// date <- DATE ' ' < year '-' month '-' day >
bool QueryParser::date() {
  Mark start = Save();
  ++depth_;
  auto fail = [&] {
    Restore(start);
    return false;
  };
  if (!Keyword("DATE") || !Char(U' ')) return fail();
  uint32_t textBegin = position_;
  if (!year() || !Char(U'-') || !month() || !Char(U'-') || !day()) return fail();
  --depth_;
  Add(rulePegText, textBegin);
  Add(ruledate, start.position);
  return true;
}

}  // namespace engine::libs::pubsub::query
