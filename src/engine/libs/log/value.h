// The values of the engine logger's key/value pairs. A pair list is a flat list of `Value`s,
// alternately key and value. A value keeps its kind (text, signed or unsigned integer, float,
// boolean, error, level, bytes, a record already printed with its field names, or null), so the
// line writer can treat each kind as the log format requires and the level filter can compare
// keys and values by kind and content. Values are immutable and safe to share between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace engine::libs::log {

// A log level as a value: its name is "debug", "info" or "error".
struct LevelValue {
  std::string name;
  friend bool operator==(const LevelValue&, const LevelValue&) = default;
};

// A composite value (record, list, map) that has no plain form: `text` is its printed form
// with field names. It cannot be a key; as a value it is written quoted when needed.
struct Record {
  std::string text;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class Value {
 public:
  using Storage = std::variant<Null, std::string, int64_t, uint64_t, double, bool, platform::Error,
                               LevelValue, Record, std::vector<uint8_t>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(platform::Error e) : v_(std::move(e)) {}
  Value(LevelValue l) : v_(std::move(l)) {}
  Value(Record r) : v_(std::move(r)) {}
  Value(std::vector<uint8_t> b) : v_(std::move(b)) {}

  const Storage& storage() const { return v_; }
  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  const std::string* AsText() const { return std::get_if<std::string>(&v_); }
  const LevelValue* AsLevel() const { return std::get_if<LevelValue>(&v_); }
  // The name of the value's kind, as faults about unexpected kinds print it.
  std::string KindName() const;

  // Same kind and same content (errors compare by their full text).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

using KeyVals = std::vector<Value>;

// The value appended to a pair list with an odd number of entries.
const platform::Error& ErrMissingValue();

// Level values of the three levels.
const LevelValue& DebugValue();
const LevelValue& InfoValue();
const LevelValue& ErrorValue();

}  // namespace engine::libs::log
