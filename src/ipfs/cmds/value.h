// The values that commands emit, declared once per type.
//
// A `Value` holds one value of any type and knows the three forms that leave the process:
//   - JSON, from the type's declaration in the JSON layer (a record's `JsonFields`, a `Codec`
//     specialisation, or `MarshalJSON`/`UnmarshalJSON` members);
//   - XML, built from that same JSON form: the element is named after the type (the text after
//     the last '.' of its type name, or `static constexpr std::string_view kXmlName`), object
//     members become child elements in order, list members repeat their element, scalars
//     become text;
//   - text, from `std::string String() const` when the type has it, the text itself for texts,
//     the bytes for byte strings, and the JSON form for anything else.
// The type's name (for "%T" in error texts) is `static constexpr std::string_view kTypeName`
// when declared, otherwise the JSON layer's type name.
//
// A receiver of remote output decodes each value with a `ValueType` made from the same
// declaration (`ValueType::Of<T>()`); without one the value is kept as its raw JSON text.
//
// Values are immutable once made and may be shared between threads.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/node.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace ipfs::cmds {


using platform::Result;

template <class T>
concept HasStringForm = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept JsonDeclared = requires(platform::json::Writer& w, const T& v) {
  platform::json::Codec<T>::Encode(w, v);
};

namespace detail {

// The last element of a dotted type name ("cmds.Error" -> "Error").
std::string ShortName(std::string_view type_name);
// The XML element for a value given its element name and its JSON text.
Result<std::string> XmlFromJson(std::string_view element, std::string_view json_text);

template <class T>
std::string TypeNameOf() {
  if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else if constexpr (requires { platform::json::Codec<T>::GoType(); }) {
    return platform::json::Codec<T>::GoType();
  } else {
    return typeid(T).name();
  }
}

class ValueBase {
 public:
  virtual ~ValueBase() = default;
  virtual const std::type_info& Type() const = 0;
  virtual const void* Ptr() const = 0;
  virtual std::string TypeName() const = 0;
  virtual std::string XmlName() const = 0;
  virtual void WriteJSON(platform::json::Writer& w) const = 0;
  virtual std::string Text() const = 0;
};

template <class T>
class Holder final : public ValueBase {
 public:
  template <class U>
  explicit Holder(U&& v) : v_(std::forward<U>(v)) {}
  const std::type_info& Type() const override { return typeid(T); }
  const void* Ptr() const override { return &v_; }
  std::string TypeName() const override { return TypeNameOf<T>(); }
  std::string XmlName() const override {
    if constexpr (requires { T::kXmlName; }) {
      return std::string(T::kXmlName);
    } else {
      return ShortName(TypeName());
    }
  }
  void WriteJSON(platform::json::Writer& w) const override {
    if constexpr (JsonDeclared<T>) {
      platform::json::Codec<T>::Encode(w, v_);
    } else {
      w.Fail(platform::Error("json: unsupported type: " + TypeName()));
    }
  }
  std::string Text() const override {
    if constexpr (HasStringForm<T>) {
      return std::string(v_.String());
    } else if constexpr (std::is_same_v<T, std::string>) {
      return v_;
    } else if constexpr (std::is_same_v<T, platform::Bytes>) {
      return std::string(v_.begin(), v_.end());
    } else if constexpr (std::is_same_v<T, platform::json::RawMessage>) {
      return v_.text;
    } else {
      platform::json::Writer w(false);
      WriteJSON(w);
      auto r = w.Finish();
      return r ? *r : "%!v(" + TypeName() + ")";
    }
  }

 private:
  T v_;
};

template <class T>
struct VectorOf {
  using type = void;
};
template <class E, class A>
struct VectorOf<std::vector<E, A>> {
  using type = E;
};
template <class T>
struct OptionalOf {
  using type = void;
};
template <class E>
struct OptionalOf<std::optional<E>> {
  using type = E;
};
template <class T>
struct IsStringMap : std::false_type {};
template <class E>
struct IsStringMap<std::map<std::string, E>> : std::true_type {};
template <class C, class M>
M MemberType(const platform::json::FieldDesc<C, M>&);

// Deepest record nesting written into a shape (types may refer to themselves through lists).
inline constexpr int kMaxShapeDepth = 16;

// The shape of type T as JSON: records as objects with every declared member, lists as a list
// of one element's shape (also when the value would be written as null), references as what
// they refer to, and any other type as its zero value's JSON form (null when it has none). A
// reader of XML, which does not tell a list of one from a single value nor a text from a
// number, follows it.
template <class T>
void WriteShape(platform::json::Writer& w, int depth) {
  using E = typename VectorOf<T>::type;
  using O = typename OptionalOf<T>::type;
  if constexpr (!std::is_void_v<E> && !std::is_same_v<E, uint8_t>) {
    w.BeginArray();
    if (depth < kMaxShapeDepth) WriteShape<E>(w, depth + 1);
    w.EndArray();
  } else if constexpr (!std::is_void_v<O>) {
    WriteShape<O>(w, depth);
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    w.EndObject();
  } else if constexpr (platform::json::Record<T> && !platform::json::CustomJson<T>) {
    if (depth >= kMaxShapeDepth) return w.Null();
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          ((w.Key(f.key), WriteShape<decltype(MemberType(f))>(w, depth + 1)), ...);
        },
        T::JsonFields().fields);
    w.EndObject();
  } else if constexpr (std::is_default_constructible_v<T> &&
                       requires(platform::json::Writer& x, const T& v) {
                         platform::json::Codec<T>::Encode(x, v);
                       }) {
    platform::json::Writer zero(false);
    platform::json::Codec<T>::Encode(zero, T{});
    auto text = zero.Finish();
    if (text) {
      w.Raw(*text);
    } else {
      w.Null();
    }
  } else {
    w.Null();
  }
}

}  // namespace detail

class Value {
 public:
  // The null value (nothing emitted).
  Value() = default;
  Value(const char* s) : Value(std::string(s)) {}  // NOLINT: texts are the commonest values
  template <class T, class D = std::decay_t<T>>
    requires(!std::is_same_v<D, Value> && !std::is_same_v<D, const char*> &&
             !std::is_same_v<D, char*>)
  Value(T&& v)  // NOLINT: any declared type converts
      : p_(std::make_shared<detail::Holder<D>>(std::forward<T>(v))) {}

  bool IsNull() const { return p_ == nullptr; }
  explicit operator bool() const { return p_ != nullptr; }

  // The held value when it has type T exactly, else null.
  template <class T>
  const T* As() const {
    if (!p_ || p_->Type() != typeid(T)) return nullptr;
    return static_cast<const T*>(p_->Ptr());
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  const std::type_info& Type() const { return p_ ? p_->Type() : typeid(void); }

  // "<nil>" for the null value.
  std::string TypeName() const { return p_ ? p_->TypeName() : "<nil>"; }
  // Compact JSON with Go's rules (HTML characters escaped unless `escape_html` is false).
  Result<std::string> JSON(bool escape_html = true) const;
  void WriteJSON(platform::json::Writer& w) const;
  // One XML element; fails for values whose JSON form fails.
  Result<std::string> XML() const;
  // The text form ("<nil>" for the null value).
  std::string Text() const { return p_ ? p_->Text() : "<nil>"; }

 private:
  std::shared_ptr<const detail::ValueBase> p_;
};

// A value decoded generically is kept as its JSON text.
using RawJSON = platform::json::RawMessage;

// The type into which a receiver decodes remote values.
class ValueType {
 public:
  // Decodes into RawJSON.
  ValueType() = default;

  template <class T>
    requires JsonDeclared<T>
  static ValueType Of() {
    ValueType t;
    t.name_ = detail::TypeNameOf<T>();
    t.type_ = &typeid(T);
    t.decode_ = [](const platform::json::Node& n) -> Result<Value> {
      T v{};
      platform::json::DecodeState st;
      platform::json::Codec<T>::Decode(n, v, st);
      if (st.error()) return std::unexpected(*st.error());
      return Value(std::move(v));
    };
    platform::json::Writer shape(false);
    detail::WriteShape<T>(shape, 0);
    auto text = shape.Finish();
    if (text) t.zero_json_ = std::move(*text);
    return t;
  }

  bool IsGeneric() const { return decode_ == nullptr; }
  // The shape of the type as JSON ("" for the generic type): every member of its records, its
  // lists as lists, and its leaves as zero values (see detail::WriteShape).
  const std::string& ZeroJSON() const { return zero_json_; }
  const std::string& Name() const { return name_; }
  const std::type_info& Type() const { return *type_; }

  // Decodes one JSON value of this type.
  Result<Value> DecodeJSON(std::string_view text) const;
  Result<Value> DecodeNode(const platform::json::Node& node) const;

 private:
  std::string name_ = "interface {}";
  const std::type_info* type_ = &typeid(RawJSON);
  Result<Value> (*decode_)(const platform::json::Node&) = nullptr;
  std::string zero_json_;
};

}  // namespace ipfs::cmds
