// A key/value pair attached to a log line. Values keep their kind (text, integer, error, ...)
// so that each formatter can render them in its own way: the engine's line format quotes text
// but not numbers, JSON writes numbers bare, and so on.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::log {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kDuration, kError };

  // A missing value (written as null by the built-in formatters).
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool) { num_.b = b; }
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::kInt) { num_.i = v; }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : kind_(Kind::kUint) { num_.u = v; }
  Value(double v) : kind_(Kind::kDouble) { num_.d = v; }
  Value(float v) : kind_(Kind::kDouble) { num_.d = v; }
  Value(std::string s) : kind_(Kind::kString), str_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Value(const char* s) : kind_(Kind::kString), str_(s) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : kind_(Kind::kDuration) {
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // An error value; its text is the error's full text.
  Value(const Error& e) : kind_(Kind::kError), str_(e.Text()) {}

  // An error value with the given text (for markers such as "(MISSING)").
  static Value ErrorText(std::string text);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return num_.b; }
  int64_t AsInt() const { return num_.i; }
  uint64_t AsUint() const { return num_.u; }
  double AsDouble() const { return num_.d; }
  std::chrono::nanoseconds AsDuration() const { return std::chrono::nanoseconds(num_.i); }
  // The text of a text or error value; empty for other kinds.
  const std::string& AsString() const { return str_; }

  // Appends a plain rendering: "null", true/false, decimal integers, the shortest round-trip
  // form of doubles, text and error texts as they are, durations as seconds followed by "s".
  void AppendPlain(std::string& out) const;
  std::string Plain() const;

  // Same kind and same content.
  bool operator==(const Value& other) const;

 private:
  Kind kind_ = Kind::kNull;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
  } num_{};
  std::string str_;
};

struct Field {
  std::string key;
  Value value;
};

}  // namespace platform::log
