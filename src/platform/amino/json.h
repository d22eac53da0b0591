// The Amino JSON form of each kind of value, as traits `Json<T>`. Include amino.h rather than
// this header. Every trait has:
//   Encode(c, v, w)     writes the value to the JSON writer
//   Decode(c, node, v)  reads the value from a parsed JSON node (null gives the zero value)
//   IsEmpty(v)          whether a field marked OmitEmpty leaves it out
//
// The rules: records are objects in declared field order; 64-bit integers are decimal strings
// (JavaScript cannot hold them), smaller ones numbers; byte strings and byte arrays are Base64;
// times are RFC 3339 in UTC with nanoseconds (trailing zeros dropped); values behind an
// interface are {"type": registered name, "value": ...}; an absent optional or interface is
// null, and so is an empty list or byte string unless it is held in a std::optional.
#pragma once

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "platform/amino/codec.h"
#include "platform/amino/depth.h"
#include "platform/amino/fields.h"
#include "platform/amino/zero.h"
#include "platform/encoding/base64.h"
#include "platform/gotext/time.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace platform::amino {

template <class T, class = void>
struct Json;

namespace detail {

inline Result<void> JsonTypeError(const json::Node& n, std::string_view want) {
  return Err(fmt::format("cannot decode JSON {} into {}", n.KindName(), want));
}

// Reads a JSON string node (the text) for kinds that travel as strings.
inline Result<std::string_view> JsonString(const json::Node& n, std::string_view want) {
  if (n.kind != json::Node::Kind::kString) return std::unexpected(JsonTypeError(n, want).error());
  return std::string_view(n.text);
}

// Decimal text to an integer of type U, refusing fractions, exponents and overflow.
template <class U>
Result<U> ParseInt(std::string_view s, std::string_view want) {
  U v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Err(fmt::format("cannot decode \"{}\" as {}", s, want));
  }
  return v;
}

// The concrete value behind `info` as {"type": name, "value": ...}.
inline void WriteWrapped(const Codec& c, const ConcreteInfo& info, const void* p,
                         json::Writer& w) {
  w.BeginObject();
  w.Key("type");
  w.String(info.name);
  w.Key("value");
  info.encode_json(c, p, w);
  w.EndObject();
}

// Splits a {"type","value"} wrapper; a missing "value" is null.
struct Wrapped {
  std::string_view type;
  const json::Node* value = nullptr;
};
Result<Wrapped> ReadWrapped(const json::Node& n);

}  // namespace detail

template <>
struct Json<bool> {
  static bool IsEmpty(bool v) { return !v; }
  static void Encode(const Codec&, bool v, json::Writer& w) { w.Bool(v); }
  static Result<void> Decode(const Codec&, const json::Node& n, bool& v) {
    if (n.IsNull()) {
      v = false;
      return {};
    }
    if (n.kind != json::Node::Kind::kBool) return detail::JsonTypeError(n, "bool");
    v = n.boolean;
    return {};
  }
};

// Integers and enumerations. 64-bit ones are quoted decimal texts, narrower ones numbers.
template <class T>
struct Json<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                                std::is_enum_v<T>>> {
  using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
  static constexpr bool kQuoted = sizeof(U) == 8;
  static std::string TypeName() {
    return fmt::format("{}int{}", std::is_signed_v<U> ? "" : "u", sizeof(U) * 8);
  }
  static bool IsEmpty(T v) { return static_cast<U>(v) == 0; }
  static void Encode(const Codec&, T v, json::Writer& w) {
    const U u = static_cast<U>(v);
    if constexpr (kQuoted) {
      w.String(fmt::format("{}", u));
    } else if constexpr (std::is_signed_v<U>) {
      w.Int(u);
    } else {
      w.Uint(u);
    }
  }
  static Result<void> Decode(const Codec&, const json::Node& n, T& v) {
    if (n.IsNull()) {
      v = T{};
      return {};
    }
    if constexpr (kQuoted) {
      if (n.kind != json::Node::Kind::kString) {
        return Err(fmt::format("cannot decode JSON {} into {}: 64-bit integers are quoted texts",
                               n.KindName(), TypeName()));
      }
    } else if (n.kind != json::Node::Kind::kNumber) {
      return detail::JsonTypeError(n, TypeName());
    }
    auto u = detail::ParseInt<U>(n.text, TypeName());
    if (!u) return std::unexpected(u.error());
    v = static_cast<T>(*u);
    return {};
  }
};

template <>
struct Json<std::string> {
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static void Encode(const Codec&, const std::string& v, json::Writer& w) { w.String(v); }
  static Result<void> Decode(const Codec&, const json::Node& n, std::string& v) {
    if (n.IsNull()) {
      v.clear();
      return {};
    }
    auto s = detail::JsonString(n, "string");
    if (!s) return std::unexpected(s.error());
    v.assign(*s);
    return {};
  }
};

// Byte strings: Base64, null when empty.
template <>
struct Json<Bytes> {
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
  static void Encode(const Codec&, const Bytes& v, json::Writer& w) {
    if (v.empty()) {
      w.Null();
    } else {
      w.String(encoding::Base64Encode(v));
    }
  }
  // Non-empty-aware form for optional byte strings (an empty one is "").
  static void EncodePresent(const Bytes& v, json::Writer& w) {
    w.String(encoding::Base64Encode(v));
  }
  static Result<void> Decode(const Codec&, const json::Node& n, Bytes& v) {
    if (n.IsNull()) {
      v.clear();
      return {};
    }
    auto s = detail::JsonString(n, "[]byte");
    if (!s) return std::unexpected(s.error());
    auto b = encoding::Base64Decode(*s);
    if (!b) return std::unexpected(b.error());
    v = std::move(*b);
    return {};
  }
};

template <size_t N>
struct Json<std::array<uint8_t, N>> {
  static bool IsEmpty(const std::array<uint8_t, N>&) { return N == 0; }
  static void Encode(const Codec&, const std::array<uint8_t, N>& v, json::Writer& w) {
    w.String(encoding::Base64Encode(v));
  }
  static Result<void> Decode(const Codec&, const json::Node& n, std::array<uint8_t, N>& v) {
    v = {};
    if (n.IsNull()) return {};
    auto s = detail::JsonString(n, fmt::format("[{}]uint8", N));
    if (!s) return std::unexpected(s.error());
    auto b = encoding::Base64Decode(*s);
    if (!b) return std::unexpected(b.error());
    if (b->size() != N) {
      return Err(fmt::format("mismatched byte array length: expected {}, got {}", N, b->size()));
    }
    std::copy(b->begin(), b->end(), v.begin());
    return {};
  }
};

template <>
struct Json<gotext::Time> {
  static bool IsEmpty(const gotext::Time& v) { return v.IsZero(); }
  static void Encode(const Codec&, const gotext::Time& v, json::Writer& w) {
    if (auto c = CheckTime(v.UnixSeconds(), v.Nanosecond()); !c) {
      w.Fail(c.error());
      return;
    }
    w.String(v.UTC().Format(gotext::kRFC3339Nano));
  }
  static Result<void> Decode(const Codec&, const json::Node& n, gotext::Time& v) {
    if (n.IsNull()) {
      v = gotext::Time();
      return {};
    }
    auto s = detail::JsonString(n, "time.Time");
    if (!s) return std::unexpected(s.error());
    auto t = gotext::Time::Parse(gotext::kRFC3339, *s);
    if (!t) return std::unexpected(t.error());
    v = t->UTC();
    return {};
  }
};

// Types with their own JSON text.
template <class T>
  requires CustomJson<T>
struct Json<T> {
  static bool IsEmpty(const T& v) {
    if constexpr (requires { v.empty(); }) {
      return v.empty();
    } else {
      return false;
    }
  }
  static void Encode(const Codec&, const T& v, json::Writer& w) {
    auto text = v.MarshalJSON();
    if (!text) {
      w.Fail(text.error());
      return;
    }
    w.Raw(*text, "json: error calling MarshalJSON: ");
  }
  // null is the zero value, as for every other kind; anything else goes to the type.
  static Result<void> Decode(const Codec&, const json::Node& n, T& v) {
    v = T{};
    if (n.IsNull()) return {};
    return v.UnmarshalJSON(n.raw);
  }
};

// Types with their own representation.
template <class T>
  requires(HasRepr<T> && !Record<T> && !CustomJson<T>)
struct Json<T> {
  using R = ReprOf<T>;
  static bool IsEmpty(const T& v) { return Json<R>::IsEmpty(v.MarshalAmino()); }
  static void Encode(const Codec& c, const T& v, json::Writer& w) {
    Json<R>::Encode(c, v.MarshalAmino(), w);
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, T& v) {
    R repr{};
    if (auto d = Json<R>::Decode(c, n, repr); !d) return d;
    return v.UnmarshalAmino(std::move(repr));
  }
};

// Optional values (Go pointers, and lists or byte strings that tell nil from empty).
template <class T>
struct Json<std::optional<T>> {
  static bool IsEmpty(const std::optional<T>& v) { return !v; }
  static void Encode(const Codec& c, const std::optional<T>& v, json::Writer& w) {
    if (!v) {
      w.Null();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      Json<Bytes>::EncodePresent(*v, w);
    } else if constexpr (requires { Json<T>::EncodePresent(c, *v, w); }) {
      Json<T>::EncodePresent(c, *v, w);
    } else {
      Json<T>::Encode(c, *v, w);
    }
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, std::optional<T>& v) {
    if (n.IsNull()) {
      v.reset();
      return {};
    }
    v.emplace();
    return Json<T>::Decode(c, n, *v);
  }
};

// Nullable references to values that are not behind an interface: null, or the value itself.
template <class T>
  requires(!std::is_base_of_v<Registered, std::remove_const_t<T>>)
struct Json<std::shared_ptr<T>> {
  using V = std::remove_const_t<T>;
  static bool IsEmpty(const std::shared_ptr<T>& v) { return !v; }
  static void Encode(const Codec& c, const std::shared_ptr<T>& v, json::Writer& w) {
    if (!v) {
      w.Null();
    } else {
      Json<V>::Encode(c, *v, w);
    }
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, std::shared_ptr<T>& v) {
    if (n.IsNull()) {
      v.reset();
      return {};
    }
    auto fresh = std::make_shared<V>();
    if (auto d = Json<V>::Decode(c, n, *fresh); !d) return d;
    v = std::move(fresh);
    return {};
  }
};

template <class T>
struct Json<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static void Encode(const Codec& c, const std::vector<T>& v, json::Writer& w) {
    if (v.empty()) {
      w.Null();
    } else {
      EncodePresent(c, v, w);
    }
  }
  static void EncodePresent(const Codec& c, const std::vector<T>& v, json::Writer& w) {
    w.BeginArray();
    for (const T& e : v) Json<T>::Encode(c, e, w);
    w.EndArray();
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, std::vector<T>& v) {
    v.clear();
    if (n.IsNull()) return {};
    if (n.kind != json::Node::Kind::kArray) return detail::JsonTypeError(n, "list");
    v.reserve(n.children.size());
    for (const json::Node& e : n.children) {
      T x{};
      if (auto d = Json<T>::Decode(c, e, x); !d) return d;
      v.push_back(std::move(x));
    }
    return {};
  }
};

// Values of a registered interface: {"type": name, "value": ...}, or null.
template <class I>
  requires std::is_base_of_v<Registered, I>
struct Json<std::shared_ptr<const I>> {
  static bool IsEmpty(const std::shared_ptr<const I>& v) { return v == nullptr; }
  static void Encode(const Codec& c, const std::shared_ptr<const I>& v, json::Writer& w) {
    if (!v) {
      w.Null();
      return;
    }
    const ConcreteInfo* info = c.LookupType(typeid(*v));
    if (!info || !info->encode_json) {
      w.Fail(Error(fmt::format("cannot encode unregistered concrete type {}", typeid(*v).name())));
      return;
    }
    detail::WriteWrapped(c, *info, dynamic_cast<const void*>(v.get()), w);
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, std::shared_ptr<const I>& v) {
    v.reset();
    if (n.IsNull()) return {};
    auto wr = detail::ReadWrapped(n);
    if (!wr) return std::unexpected(wr.error());
    const ConcreteInfo* info = c.LookupName(wr->type);
    if (!info) {
      return Err(fmt::format("unrecognized concrete type name {} for interface {}", wr->type,
                             c.InterfaceName(typeid(I))));
    }
    if (!info->decode_json) {
      return Err(fmt::format("<{}> cannot be decoded behind an interface", info->name));
    }
    static const json::Node kNull;
    auto obj = info->decode_json(c, wr->value ? *wr->value : kNull);
    if (!obj) return std::unexpected(obj.error());
    auto p = std::dynamic_pointer_cast<const I>(std::shared_ptr<const Registered>(*obj));
    if (!p) {
      return Err(fmt::format("<{}> does not implement interface {}", info->name,
                             c.InterfaceName(typeid(I))));
    }
    v = std::move(p);
    return {};
  }
};

// Records without a JSON form of their own. A named concept, so that a more particular JSON
// form of some records can be declared more constrained than this one.
template <class T>
concept JsonRecord = Record<T> && !CustomJson<T>;

// Records: an object of the fields in declared order.
template <JsonRecord T>
struct Json<T> {
  static bool IsEmpty(const T&) { return false; }
  static void Encode(const Codec& c, const T& v, json::Writer& w) {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                using M = std::remove_cvref_t<decltype(m)>;
                if ((f.flags & kOmitEmpty) && Json<M>::IsEmpty(m)) return;
                w.Key(f.key);
                Json<M>::Encode(c, m, w);
              }(),
              ...);
        },
        kFieldsOf<T>.fields);
    w.EndObject();
  }
  // Members not declared are ignored; declared members that are missing keep their zero value.
  static Result<void> Decode(const Codec& c, const json::Node& n, T& v) {
    v = T{};
    ZeroValue(v);
    if (n.IsNull()) return {};
    if (n.kind != json::Node::Kind::kObject) {
      return detail::JsonTypeError(n, kFieldsOf<T>.go_type);
    }
    // Every cycle of types that lets values nest passes through a record.
    detail::DepthGuard guard;
    if (!guard.ok) return std::unexpected(detail::DepthGuard::TooDeep());
    Result<void> res;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!res) return;
                for (const json::Node& member : n.children) {
                  if (member.key != f.key) continue;
                  auto& m = v.*(f.member);
                  using M = std::remove_cvref_t<decltype(m)>;
                  if (auto d = Json<M>::Decode(c, member, m); !d) {
                    res = Err(Error::Wrap(d.error(), fmt::format("decoding field \"{}\" of {}",
                                                                 f.key, kFieldsOf<T>.go_type)));
                  }
                  return;
                }
              }(),
              ...);
        },
        kFieldsOf<T>.fields);
    return res;
  }
};

}  // namespace platform::amino
