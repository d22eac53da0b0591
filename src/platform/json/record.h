// Go-compatible JSON for C++ records, declared once.
//
// A record lists its fields in a static member function `JsonFields()`: the Go type name used in
// error texts, then one `Field(key, &Record::member)` per field in the order they are written,
// `.OmitEmpty()` where the Go field had `omitempty`:
//
//   struct Coin {
//     std::string denom;
//     int64_t amount = 0;
//     static constexpr auto JsonFields() {
//       return json::Fields("types.Coin", json::Field("denom", &Coin::denom),
//                           json::Field("amount", &Coin::amount).OmitEmpty());
//     }
//   };
//
// `Marshal` writes records in declared field order, map entries sorted by key (as Go sorts map
// keys), and every value with Go's rules (see writer.h). `Unmarshal` reads what Go's decoder
// reads: unknown keys are ignored, a key matches its field exactly or else case-insensitively,
// null leaves a plain field as it was and clears an optional, vector or map, a number with a
// fraction or exponent or out of range is refused for an integer field, and type mismatches
// give Go's text ("json: cannot unmarshal string into Go struct field Coin.amount of type
// int64"). As in Go, decoding goes on after a type mismatch and the first one is returned.
//
// Value types: bool, integers, float and double, std::string, Bytes (standard Base64),
// std::vector<T>, std::optional<T> (Go's pointer: nullopt is null), std::map<std::string, T> and
// maps with integer keys, gotext::Time (RFC 3339 text with nanoseconds), RawMessage (JSON text
// copied as is), nlohmann::ordered_json (include value.h; Go's interface{}), records, and any
// type with the members
//   Result<std::string> MarshalJSON() const;        // JSON text of the value
//   Result<void> UnmarshalJSON(std::string_view);   // gets the raw text, "null" included
//   static constexpr std::string_view kGoType = "sdk.Dec";   // optional, for error texts
//   bool IsEmptyJSON() const;                        // optional, for omitempty
// Like Go's nil slices and maps, an empty vector, Bytes or map is written as null; wrap it in
// std::optional where the Go value was a non-nil one, which is written "[]", "{}" or "" when
// empty.
//
// All functions are reentrant; a value must not change while it is being written.
#pragma once

#include <algorithm>
#include <concepts>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/gotext/time.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace platform::json {

// Go's json.RawMessage: already encoded JSON text, written as is (compacted) and read as the raw
// text of the value (null included). Empty text is written as null.
struct RawMessage {
  std::string text;
  bool operator==(const RawMessage&) const = default;
};

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*member;
  bool omit_empty = false;

  constexpr FieldDesc OmitEmpty() const { return FieldDesc{key, member, true}; }
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*member) {
  return FieldDesc<C, M>{key, member, false};
}

template <class... F>
struct FieldTable {
  std::string_view go_type;
  std::tuple<F...> fields;
};

template <class... F>
constexpr FieldTable<F...> Fields(std::string_view go_type, F... fields) {
  return FieldTable<F...>{go_type, std::tuple<F...>(fields...)};
}

// Where a decode stands, for error texts, and the first error met.
class DecodeState {
 public:
  // Records Go's type error for a JSON `value` ("string", "number 1.5") that does not fit a
  // value of Go type `go_type` at the current field.
  void TypeError(std::string_view value, std::string_view go_type);
  // Records `e` unless an error was recorded before.
  void Save(Error e);
  const std::optional<Error>& error() const { return error_; }

  // The field being decoded: the innermost record's Go type name and the keys from the root.
  std::string_view struct_type;
  std::vector<std::string_view> path;

 private:
  std::optional<Error> error_;
};

// True when `field` names `key` as Go's decoder matches them: equal ignoring case, with the
// Kelvin sign and the long s folding to k and s.
bool KeyFoldEqual(std::string_view field, std::string_view key);

template <class T, class = void>
struct Codec;  // specialised below for every supported type

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T>
concept CustomJson = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalJSON() } -> std::same_as<Result<std::string>>;
  { m.UnmarshalJSON(s) } -> std::same_as<Result<void>>;
};

namespace detail {
// Integer type names as Go prints them.
template <class T>
std::string IntTypeName() {
  std::string s = std::is_signed_v<T> ? "int" : "uint";
  return s + std::to_string(sizeof(T) * 8);
}
bool DecodeSigned(const Node& n, int64_t min, int64_t max, int64_t& out, DecodeState& st,
                  std::string_view go_type);
bool DecodeUnsigned(const Node& n, uint64_t max, uint64_t& out, DecodeState& st,
                    std::string_view go_type);
bool DecodeFloat(const Node& n, int bits, double& out, DecodeState& st, std::string_view go_type);
std::string StructName(std::string_view go_type);
void EncodeTime(Writer& w, const gotext::Time& t);
void DecodeTime(const Node& n, gotext::Time& t, DecodeState& st);
void EncodeBytes(Writer& w, const Bytes& b);
void DecodeBytes(const Node& n, Bytes& b, DecodeState& st);
}  // namespace detail

template <>
struct Codec<bool> {
  static std::string GoType() { return "bool"; }
  static bool IsEmpty(bool v) { return !v; }
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static void Decode(const Node& n, bool& v, DecodeState& st) {
    if (n.IsNull()) return;
    if (n.kind != Node::Kind::kBool) return st.TypeError(n.KindName(), GoType());
    v = n.boolean;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string GoType() { return detail::IntTypeName<T>(); }
  static bool IsEmpty(T v) { return v == 0; }
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static void Decode(const Node& n, T& v, DecodeState& st) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (detail::DecodeSigned(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x,
                               st, GoType())) {
        v = static_cast<T>(x);
      }
    } else {
      uint64_t x;
      if (detail::DecodeUnsigned(n, std::numeric_limits<T>::max(), x, st, GoType())) {
        v = static_cast<T>(x);
      }
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr int kBits = sizeof(T) == 4 ? 32 : 64;
  static std::string GoType() { return kBits == 32 ? "float32" : "float64"; }
  static bool IsEmpty(T v) { return v == 0; }
  static void Encode(Writer& w, T v) { w.Float(static_cast<double>(v), kBits); }
  static void Decode(const Node& n, T& v, DecodeState& st) {
    double x;
    if (detail::DecodeFloat(n, kBits, x, st, GoType())) v = static_cast<T>(x);
  }
};

template <>
struct Codec<std::string> {
  static std::string GoType() { return "string"; }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static void Decode(const Node& n, std::string& v, DecodeState& st) {
    if (n.IsNull()) return;
    if (n.kind != Node::Kind::kString) return st.TypeError(n.KindName(), GoType());
    v = n.text;
  }
};

template <>
struct Codec<Bytes> {
  static std::string GoType() { return "[]uint8"; }
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
  static void EncodeNonNilEmpty(Writer& w) { w.String(""); }
  static void Encode(Writer& w, const Bytes& v) { detail::EncodeBytes(w, v); }
  static void Decode(const Node& n, Bytes& v, DecodeState& st) { detail::DecodeBytes(n, v, st); }
};

template <>
struct Codec<RawMessage> {
  static std::string GoType() { return "json.RawMessage"; }
  static bool IsEmpty(const RawMessage& v) { return v.text.empty(); }
  static void Encode(Writer& w, const RawMessage& v) {
    if (v.text.empty()) return w.Null();
    w.Raw(v.text, "json: error calling MarshalJSON for type json.RawMessage: ");
  }
  static void Decode(const Node& n, RawMessage& v, DecodeState&) { v.text.assign(n.raw); }
};

template <>
struct Codec<gotext::Time> {
  static std::string GoType() { return "time.Time"; }
  static bool IsEmpty(const gotext::Time&) { return false; }  // a struct in Go
  static void Encode(Writer& w, const gotext::Time& v) { detail::EncodeTime(w, v); }
  static void Decode(const Node& n, gotext::Time& v, DecodeState& st) {
    detail::DecodeTime(n, v, st);
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static void EncodeNonNilEmpty(Writer& w) {
    w.BeginArray();
    w.EndArray();
  }
  static void Encode(Writer& w, const std::vector<T>& v) {
    if (v.empty()) return w.Null();
    w.BeginArray();
    for (auto&& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static void Decode(const Node& n, std::vector<T>& v, DecodeState& st) {
    if (n.IsNull()) {
      v.clear();
      return;
    }
    if (n.kind != Node::Kind::kArray) return st.TypeError(n.KindName(), GoType());
    v.clear();
    v.reserve(n.children.size());
    for (const Node& c : n.children) {
      T e{};
      Codec<T>::Decode(c, e, st);
      v.push_back(std::move(e));
    }
  }
};

// Go's pointer (*T): nullopt is nil. Around a slice, map or byte string it stands for a non-nil
// value instead, written "[]", "{}" or "" when empty (and still empty for omitempty, as Go
// judges slices and maps by their length).
template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kContainer = requires(Writer& w) { Codec<T>::EncodeNonNilEmpty(w); };
  static std::string GoType() {
    return kContainer ? Codec<T>::GoType() : "*" + Codec<T>::GoType();
  }
  static bool IsEmpty(const std::optional<T>& v) {
    if constexpr (kContainer) {
      return !v.has_value() || Codec<T>::IsEmpty(*v);
    } else {
      return !v.has_value();
    }
  }
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) return w.Null();
    if constexpr (kContainer) {
      if (Codec<T>::IsEmpty(*v)) return Codec<T>::EncodeNonNilEmpty(w);
    }
    Codec<T>::Encode(w, *v);
  }
  static void Decode(const Node& n, std::optional<T>& v, DecodeState& st) {
    if (n.IsNull()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::Decode(n, *v, st);
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string GoType() { return "map[string]" + Codec<T>::GoType(); }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static void EncodeNonNilEmpty(Writer& w) {
    w.BeginObject();
    w.EndObject();
  }
  static void Encode(Writer& w, const std::map<std::string, T>& v) {
    if (v.empty()) return w.Null();
    // std::map orders keys bytewise, as Go sorts them.
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Encode(w, e);
    }
    w.EndObject();
  }
  static void Decode(const Node& n, std::map<std::string, T>& v, DecodeState& st) {
    if (n.IsNull()) {
      v.clear();
      return;
    }
    if (n.kind != Node::Kind::kObject) return st.TypeError(n.KindName(), GoType());
    for (const Node& c : n.children) {
      T e{};
      Codec<T>::Decode(c, e, st);
      v[c.key] = std::move(e);
    }
  }
};

// Maps with integer keys: keys are written as decimal text, sorted as text (so "10" < "9").
template <class K, class T>
struct Codec<std::map<K, T>, std::enable_if_t<std::is_integral_v<K> && !std::is_same_v<K, bool>>> {
  static std::string GoType() { return "map[" + Codec<K>::GoType() + "]" + Codec<T>::GoType(); }
  static bool IsEmpty(const std::map<K, T>& v) { return v.empty(); }
  static void EncodeNonNilEmpty(Writer& w) {
    w.BeginObject();
    w.EndObject();
  }
  static void Encode(Writer& w, const std::map<K, T>& v) {
    if (v.empty()) return w.Null();
    std::vector<std::pair<std::string, const T*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, e] : v) entries.emplace_back(std::to_string(k), &e);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, e] : entries) {
      w.Key(k);
      Codec<T>::Encode(w, *e);
    }
    w.EndObject();
  }
  static void Decode(const Node& n, std::map<K, T>& v, DecodeState& st) {
    if (n.IsNull()) {
      v.clear();
      return;
    }
    if (n.kind != Node::Kind::kObject) return st.TypeError(n.KindName(), GoType());
    for (const Node& c : n.children) {
      Node key_node;
      key_node.kind = Node::Kind::kNumber;
      key_node.text = c.key;
      K key{};
      DecodeState key_state;
      Codec<K>::Decode(key_node, key, key_state);
      if (key_state.error()) {
        st.TypeError("number " + c.key, Codec<K>::GoType());
        continue;
      }
      T e{};
      Codec<T>::Decode(c, e, st);
      v[key] = std::move(e);
    }
  }
};

template <CustomJson T>
struct Codec<T> {
  static std::string GoType() {
    if constexpr (requires { T::kGoType; }) {
      return std::string(T::kGoType);
    } else {
      return "value";
    }
  }
  static bool IsEmpty(const T& v) {
    if constexpr (requires { v.IsEmptyJSON(); }) {
      return v.IsEmptyJSON();
    } else {
      return false;
    }
  }
  static void Encode(Writer& w, const T& v) {
    const std::string context = "json: error calling MarshalJSON for type " + GoType() + ": ";
    auto text = v.MarshalJSON();
    if (!text) {
      w.Null();
      return w.Fail(Error(context + text.error().Text()));
    }
    w.Raw(*text, context);
  }
  static void Decode(const Node& n, T& v, DecodeState& st) {
    if (auto r = v.UnmarshalJSON(n.raw); !r) st.Save(r.error());
  }
};

template <class T>
  requires(Record<T> && !CustomJson<T>)
struct Codec<T> {
  static std::string GoType() { return std::string(T::JsonFields().go_type); }
  static bool IsEmpty(const T&) { return false; }  // Go never omits a struct

  static void Encode(Writer& w, const T& v) {
    constexpr auto table = T::JsonFields();
    w.BeginObject();
    std::apply([&](const auto&... f) { (EncodeField(w, v, f), ...); }, table.fields);
    w.EndObject();
  }

  static void Decode(const Node& n, T& v, DecodeState& st) {
    if (n.IsNull()) return;
    if (n.kind != Node::Kind::kObject) return st.TypeError(n.KindName(), GoType());
    constexpr auto table = T::JsonFields();
    const std::string_view outer = st.struct_type;
    for (const Node& member : n.children) {
      st.struct_type = table.go_type;
      bool done = false;
      // An exact match first, then the first field equal to the key ignoring case.
      std::apply([&](const auto&... f) { ((done = done || DecodeIf(member, v, f, st, false)), ...); },
                 table.fields);
      if (!done) {
        std::apply(
            [&](const auto&... f) { ((done = done || DecodeIf(member, v, f, st, true)), ...); },
            table.fields);
      }
    }
    st.struct_type = outer;
  }

 private:
  template <class F>
  static void EncodeField(Writer& w, const T& v, const F& f) {
    const auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if (f.omit_empty && Codec<M>::IsEmpty(m)) return;
    w.Key(f.key);
    Codec<M>::Encode(w, m);
  }

  template <class F>
  static bool DecodeIf(const Node& member, T& v, const F& f, DecodeState& st, bool fold) {
    if (fold ? !KeyFoldEqual(f.key, member.key) : f.key != member.key) return false;
    auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    st.path.push_back(f.key);
    Codec<M>::Decode(member, m, st);
    st.path.pop_back();
    return true;
  }
};

// The JSON text of `v`, compact or indented as `options` says.
template <class T>
Result<std::string> Marshal(const T& v, const Options& options = {}) {
  Writer w(options.escape_html);
  Codec<T>::Encode(w, v);
  auto text = w.Finish();
  if (!text) return text;
  return Finish(std::move(*text), options);
}

// Go's MarshalIndent.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string prefix, std::string indent) {
  Options o;
  o.prefix = std::move(prefix);
  o.indent = std::move(indent);
  return Marshal(v, o);
}

// Decodes `text` into `out`, which keeps the fields that the text does not set. A syntax error
// leaves `out` untouched; after a type mismatch the other fields are still decoded.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  auto root = Parse(text);
  if (!root) return std::unexpected(root.error());
  DecodeState st;
  Codec<T>::Decode(*root, out, st);
  if (st.error()) return std::unexpected(*st.error());
  return {};
}

// Decodes `text` into a new value; any error discards it.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  T out{};
  if (auto r = Unmarshal(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace platform::json
