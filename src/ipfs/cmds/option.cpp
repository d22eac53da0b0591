#include "ipfs/cmds/option.h"

#include <algorithm>
#include <cctype>

#include "platform/gotext/strconv.h"

namespace ipfs::cmds {

namespace gotext = platform::gotext;

std::string KindName(Kind k) {
  switch (k) {
    case Kind::Invalid: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint64: return "uint64";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
  }
  return "invalid";
}

Kind KindOf(const Value& v) {
  if (v.Is<bool>()) return Kind::Bool;
  if (v.Is<int>()) return Kind::Int;
  if (v.Is<int64_t>()) return Kind::Int64;
  if (v.Is<unsigned>()) return Kind::Uint;
  if (v.Is<uint64_t>()) return Kind::Uint64;
  if (v.Is<double>()) return Kind::Float;
  if (v.Is<std::string>()) return Kind::String;
  return Kind::Invalid;
}

Option Option::New(Kind kind, std::vector<std::string> names_and_description) {
  auto d = std::make_shared<Data>();
  d->kind = kind;
  if (names_and_description.size() >= 2) {
    d->description = std::move(names_and_description.back());
    names_and_description.pop_back();
  }
  d->names = std::move(names_and_description);
  if (d->names.empty()) d->names.emplace_back();
  return Option(std::move(d));
}

std::string Option::Description() const {
  std::string desc = d_->description;
  if (desc.empty()) return desc;
  if (desc.back() != '.') desc += '.';
  if (d_->default_value.IsNull()) return desc;
  const std::string sentence = "Default: " + d_->default_value.Text() + ".";
  static constexpr std::string_view kMarker = "<<default>>";
  if (desc.find(kMarker) != std::string::npos) {
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = desc.find(kMarker, pos)) != std::string::npos; pos = at + kMarker.size()) {
      out.append(desc, pos, at - pos);
      out += sentence;
    }
    out.append(desc, pos);
    return out;
  }
  return desc + " " + sentence;
}

Option Option::WithDefault(Value v) const {
  d_->default_value = std::move(v);
  return *this;
}

Result<Value> Option::Parse(std::string_view text) const {
  if (d_->kind == Kind::Invalid || KindName(d_->kind) == "invalid") {
    return std::unexpected(platform::Error("option " + gotext::Quote(Name()) + " takes " +
                                 KindName(d_->kind) + " arguments, but was passed " +
                                 gotext::Quote(text)));
  }
  return ParseKind(d_->kind, text);
}

Result<Value> ParseKind(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::Bool: {
      if (text.empty()) return Value(true);
      std::string lower(text);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (lower == "1" || lower == "t" || lower == "true") return Value(true);
      if (lower == "0" || lower == "f" || lower == "false") return Value(false);
      return std::unexpected(
          platform::Error("strconv.ParseBool: parsing " + gotext::Quote(lower) + ": invalid syntax"));
    }
    case Kind::Int: {
      auto v = gotext::ParseInt(text, 0, 32);
      if (!v) return std::unexpected(v.error());
      return Value(static_cast<int>(*v));
    }
    case Kind::Int64: {
      auto v = gotext::ParseInt(text, 0, 64);
      if (!v) return std::unexpected(v.error());
      return Value(static_cast<int64_t>(*v));
    }
    case Kind::Uint: {
      auto v = gotext::ParseUint(text, 0, 32);
      if (!v) return std::unexpected(v.error());
      return Value(static_cast<unsigned>(*v));
    }
    case Kind::Uint64: {
      auto v = gotext::ParseUint(text, 0, 64);
      if (!v) return std::unexpected(v.error());
      return Value(static_cast<uint64_t>(*v));
    }
    case Kind::Float: {
      auto v = gotext::ParseFloat(text, 64);
      if (!v) return std::unexpected(v.error());
      return Value(*v);
    }
    case Kind::String:
      return Value(std::string(text));
    case Kind::Invalid:
      break;
  }
  return std::unexpected(platform::Error("option takes " + KindName(kind) + " arguments, but was passed " +
                               gotext::Quote(text)));
}

Option BoolOption(std::vector<std::string> n) { return Option::New(Kind::Bool, std::move(n)); }
Option IntOption(std::vector<std::string> n) { return Option::New(Kind::Int, std::move(n)); }
Option UintOption(std::vector<std::string> n) { return Option::New(Kind::Uint, std::move(n)); }
Option Int64Option(std::vector<std::string> n) { return Option::New(Kind::Int64, std::move(n)); }
Option StringOption(std::vector<std::string> n) {
  return Option::New(Kind::String, std::move(n));
}

const Option& OptionEncodingType() {
  static const auto* o = new Option(
      StringOption({"encoding", "enc",
                    "The encoding type the output should be encoded with (json, xml, or text)"})
          .WithDefault(std::string("text")));
  return *o;
}
const Option& OptionRecursivePath() {
  static const auto* o =
      new Option(BoolOption({"recursive", "r", "Add directory paths recursively"}));
  return *o;
}
const Option& OptionStreamChannels() {
  static const auto* o = new Option(BoolOption({"stream-channels", "Stream channel output"}));
  return *o;
}
const Option& OptionTimeout() {
  static const auto* o =
      new Option(StringOption({"timeout", "Set a global timeout on the command"}));
  return *o;
}
const Option& OptionDerefArgs() {
  static const auto* o =
      new Option(BoolOption({"dereference-args", "Symlinks supplied in arguments are dereferenced"}));
  return *o;
}
const Option& OptionStdinName() {
  static const auto* o =
      new Option(StringOption({"stdin-name", "Assign a name if the file source is stdin."}));
  return *o;
}
const Option& OptionHidden() {
  static const auto* o = new Option(BoolOption(
      {"hidden", "H", "Include files that are hidden. Only takes effect on recursive add."}));
  return *o;
}

}  // namespace ipfs::cmds
