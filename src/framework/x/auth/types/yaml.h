// A small YAML writer for the text forms of chain records, with the layout and quoting of the
// original runtime's YAML encoder: block mappings with keys in the order given, lists as "- "
// items at the mapping's indentation, "[]" for an empty list, and scalars quoted in double
// quotes only when they would otherwise read back as something else (empty text, numbers,
// booleans, null, or text starting with an indicator character).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace framework::x::auth::types::yaml {

struct Node;
using Map = std::vector<std::pair<std::string, Node>>;
using List = std::vector<Node>;

// A scalar already in its YAML spelling (numbers), a text to quote as needed, a list or a map.
struct Node {
  struct Plain {
    std::string text;
  };
  std::variant<Plain, std::string, List, Map> v;

  static Node Number(int64_t n) { return Node{Plain{std::to_string(n)}}; }
  static Node Unsigned(uint64_t n) { return Node{Plain{std::to_string(n)}}; }
  static Node Bool(bool b) { return Node{Plain{b ? "true" : "false"}}; }
  static Node Text(std::string s) { return Node{std::move(s)}; }
};

// The document text of a mapping, ending with a line feed ("{}\n" when empty).
std::string Marshal(const Map& m);
// A text scalar as the writer spells it.
std::string Scalar(std::string_view s);

}  // namespace framework::x::auth::types::yaml
