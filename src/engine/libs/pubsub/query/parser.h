// The parsing-expression parser of the event query language. It matches the whole query
// (with a double quote added before and after it) and records one token per matched rule, in
// the order the rules finish (parts before the rule that contains them). A failed alternative
// drops the tokens it recorded. The token that ended farthest to the right (the first of equal
// ends) names the place of a parse error. One parser belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace engine::libs::pubsub::query {

enum PegRule : uint8_t {
  ruleUnknown = 0,
  rulee,
  rulecondition,
  ruletag,
  rulevalue,
  rulenumber,
  ruledigit,
  ruletime,
  ruledate,
  ruleyear,
  rulemonth,
  ruleday,
  ruleand,
  ruleequal,
  rulecontains,
  ruleexists,
  rulele,
  rulege,
  rulel,
  ruleg,
  rulePegText,
  rulePre_,
  rule_In_,
  rule_Suf,
};

// The rule's name as parse errors print it.
const char* RuleName(PegRule r);

struct Token {
  PegRule pegRule = ruleUnknown;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t next = 0;  // nesting depth of rules when recorded
};

// Past the last code point of every buffer.
inline constexpr char32_t kEndSymbol = 1114112;

class QueryParser {
 public:
  // `Buffer` is the text parsed; callers add the surrounding double quotes.
  explicit QueryParser(std::string buffer);

  // Parses from rule e. On failure the error text names the farthest token.
  platform::Result<void> Parse();

  const std::string& Buffer() const { return Buffer_; }
  const std::vector<char32_t>& Runes() const { return buffer_; }
  const std::vector<Token>& Tokens() const { return tokens_; }
  // The code points of [begin, end) as UTF-8.
  std::string Text(uint32_t begin, uint32_t end) const;
  bool Pretty = false;

 private:
  struct Mark {
    uint32_t position;
    size_t tokenIndex;
    uint32_t depth;
  };
  Mark Save() const { return {position_, tokens_.size(), depth_}; }
  void Restore(const Mark& m) {
    position_ = m.position;
    tokens_.resize(m.tokenIndex);
    depth_ = m.depth;
  }
  void Add(PegRule rule, uint32_t begin);
  char32_t Peek() const { return buffer_[position_]; }
  bool Char(char32_t c);
  bool Range(char32_t lo, char32_t hi);
  bool Keyword(std::string_view upper);

  bool e();
  bool condition();
  bool tag();
  bool value();
  bool number();
  bool digit();
  bool time();
  bool date();
  bool year();
  bool month();
  bool day();
  bool operand(bool withValue);
  bool spacesThen(bool (QueryParser::*op)(), bool withValue);
  bool token(PegRule rule, std::string_view text);
  bool keyword(PegRule rule, std::string_view upper);
  bool le() { return token(rulele, "<="); }
  bool ge() { return token(rulege, ">="); }
  bool l() { return token(rulel, "<"); }
  bool g() { return token(ruleg, ">"); }
  bool equal() { return token(ruleequal, "="); }
  bool andKw() { return keyword(ruleand, "AND"); }
  bool contains() { return keyword(rulecontains, "CONTAINS"); }
  bool exists() { return keyword(ruleexists, "EXISTS"); }

  std::string ErrorText() const;

  std::string Buffer_;
  std::vector<char32_t> buffer_;
  std::vector<Token> tokens_;
  uint32_t position_ = 0;
  uint32_t depth_ = 0;
  Token farthest_;
};

}  // namespace engine::libs::pubsub::query
