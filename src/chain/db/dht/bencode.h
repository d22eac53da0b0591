// The DHT's bencode codec. Decoding is lenient the way mainline nodes expect (dictionary keys in
// any order, a repeated key keeps its last value, leading zeros in numbers); encoding writes the
// canonical form with dictionary keys in ascending byte order. Every read is checked against the
// end of the buffer, string lengths are checked against the bytes that remain before anything is
// allocated, and values nest at most kMaxDepth levels, so no datagram can overflow the stack or
// make the decoder allocate more than it holds. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace chain::db::dht {

struct Value;
using List = std::vector<Value>;
using Dict = std::map<std::string, Value>;

// One bencode value: a byte string, a 64-bit integer, a list or a dictionary.
struct Value {
  std::variant<std::string, int64_t, List, Dict> v;

  Value() : v(std::string()) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(int64_t(i)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Dict d) : v(std::move(d)) {}

  const std::string* Str() const { return std::get_if<std::string>(&v); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v); }
  const List* AsList() const { return std::get_if<List>(&v); }
  const Dict* AsDict() const { return std::get_if<Dict>(&v); }
  bool operator==(const Value&) const = default;
};

// Nesting deeper than this is refused: a list of lists of ... is an error, not a deep recursion.
inline constexpr int kMaxDepth = 64;

template <class T>
struct Decoded {
  T value;
  size_t next = 0;  // the position just after the value
};

platform::Result<Decoded<std::string>> DecodeString(std::string_view data, size_t start);
platform::Result<Decoded<int64_t>> DecodeInt(std::string_view data, size_t start);
platform::Result<Decoded<List>> DecodeList(std::string_view data, size_t start, int depth = 0);
platform::Result<Decoded<Dict>> DecodeDict(std::string_view data, size_t start, int depth = 0);
// Any value; every failure is "invalid bencode when decode item".
platform::Result<Decoded<Value>> decodeItem(std::string_view data, size_t start, int depth = 0);
// The first complete value of `data`; the bytes after it are ignored.
platform::Result<Value> Decode(std::string_view data);
// The position of the first `c` at or after `start`, or -1.
int64_t find(std::string_view data, size_t start, char c);

std::string EncodeString(std::string_view s);
std::string EncodeInt(int64_t i);
std::string EncodeList(const List& l);
std::string EncodeDict(const Dict& d);
std::string encodeItem(const Value& v);
std::string Encode(const Value& v);

}  // namespace chain::db::dht
