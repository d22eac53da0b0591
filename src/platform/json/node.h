// Reading JSON text as Go's encoding/json does. `Parse` checks the whole text first, with Go's
// syntax error texts ("invalid character 'x' looking for beginning of value", "unexpected end
// of JSON input"), and builds a `Node` tree: strings decoded (invalid UTF-8 and lone surrogate
// escapes become U+FFFD), numbers kept as their literal text so that integer fields can refuse
// "1.5" or "1e3" exactly as Go does, and object members in input order (duplicates kept). Each
// node also keeps a view of its raw text inside the input, so the input must outlive the tree.
// Nesting deeper than 10000 levels is refused with "exceeded max depth". Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::json {

struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // kString: the decoded text; kNumber: the literal as written.
  std::string text;
  // kArray: the elements; kObject: the members, each with its decoded `key`.
  std::vector<Node> children;
  std::string key;
  // The node's text in the input.
  std::string_view raw;

  bool IsNull() const { return kind == Kind::kNull; }
  // Go's name of the kind in type errors: "null", "bool", "number", "string", "array", "object".
  std::string_view KindName() const;
};

// Parses one JSON value (surrounded by optional whitespace).
Result<Node> Parse(std::string_view text);

// Checks that `text` is one valid JSON value; the error is Go's syntax error text.
Result<void> Validate(std::string_view text);

// The byte as Go quotes it in syntax errors: 'x', '\n', '"', '\''.
std::string QuoteChar(unsigned char c);

}  // namespace platform::json
