// Command options: their kinds, declarations, descriptions and the parsing of text values.
//
// An `Option` is a shared handle: declarations chain `WithDefault`, which sets the default on
// the same option, and the command tree keeps the handles. Options are made at start and only
// read afterwards; every operation here may be called from any thread.
//
// Typed option values are held in `Value`s of these C++ types: Bool bool, Int int, Int64
// int64_t, Uint unsigned, Uint64 uint64_t, Float double, String std::string.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipfs/cmds/value.h"

namespace ipfs::cmds {

enum class Kind : int {
  Invalid = 0,
  Bool = 1,
  Int = 2,
  Int64 = 6,
  Uint = 7,
  Uint64 = 11,
  Float = 14,
  String = 24,
};

// "invalid", "bool", "int", "int64", "uint", "uint64", "float64", "string".
std::string KindName(Kind k);
// The kind of a held option value (Invalid for any other type).
Kind KindOf(const Value& v);

// The options of one request, under their names.
using OptMap = std::map<std::string, Value>;

class Option {
 public:
  // An option of `kind`; in `names_and_description` the last text is the description when
  // there are two or more, and the others are the names.
  static Option New(Kind kind, std::vector<std::string> names_and_description);

  const std::string& Name() const { return d_->names.front(); }
  const std::vector<std::string>& Names() const { return d_->names; }
  Kind Type() const { return d_->kind; }
  // The help text with a full stop and the default mentioned.
  std::string Description() const;
  // Sets the default on this option (shared by every copy of the handle).
  Option WithDefault(Value v) const;
  // The default, or the null value.
  const Value& Default() const { return d_->default_value; }
  // Parses a text as this option's kind.
  Result<Value> Parse(std::string_view text) const;

  // The same declaration.
  bool operator==(const Option& o) const { return d_ == o.d_; }

 private:
  struct Data {
    std::vector<std::string> names;
    Kind kind = Kind::Invalid;
    std::string description;
    Value default_value;
  };
  explicit Option(std::shared_ptr<Data> d) : d_(std::move(d)) {}
  std::shared_ptr<Data> d_;
};

Option BoolOption(std::vector<std::string> names_and_description);
Option IntOption(std::vector<std::string> names_and_description);
Option UintOption(std::vector<std::string> names_and_description);
Option Int64Option(std::vector<std::string> names_and_description);
Option StringOption(std::vector<std::string> names_and_description);
inline Option NewOption(Kind kind, std::vector<std::string> names_and_description) {
  return Option::New(kind, std::move(names_and_description));
}

// Parses `text` as a value of `kind` (Invalid has no parser and fails).
Result<Value> ParseKind(Kind kind, std::string_view text);

// The framework-wide options, made once.
const Option& OptionEncodingType();    // "encoding", "enc"; default "text"
const Option& OptionRecursivePath();   // "recursive", "r"
const Option& OptionStreamChannels();  // "stream-channels"
const Option& OptionTimeout();         // "timeout"
const Option& OptionDerefArgs();       // "dereference-args"
const Option& OptionStdinName();       // "stdin-name"
const Option& OptionHidden();           // "hidden", "H"

// Option names as used in the framework.
inline constexpr std::string_view EncLong = "encoding";
inline constexpr std::string_view EncShort = "enc";
inline constexpr std::string_view RecLong = "recursive";
inline constexpr std::string_view RecShort = "r";
inline constexpr std::string_view ChanOpt = "stream-channels";
inline constexpr std::string_view TimeoutOpt = "timeout";
inline constexpr std::string_view DerefLong = "dereference-args";
inline constexpr std::string_view StdinName = "stdin-name";
inline constexpr std::string_view Hidden = "hidden";
inline constexpr std::string_view HiddenShort = "H";

}  // namespace ipfs::cmds
