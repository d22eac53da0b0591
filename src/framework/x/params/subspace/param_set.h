// Parameter values, their pairs and key tables.
//
// A parameter is a variable of some C++ type that a module owns (a field of its parameter
// record). A `ParamSetPair` names it: the parameter key, a pointer to the variable, the value
// type's operations and the value's validator. A `KeyTable` records, per key, the type and
// validator that values written under the key must have. Values travel as Amino JSON text of the
// codec the subspace is given.
//
// Validators receive the value itself in a std::any. A table is built while the application is
// assembled and only read afterwards; any thread may read it then.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "platform/amino/amino.h"
#include "platform/error.h"

namespace framework::x::params::subspace {

using Codec = platform::amino::Codec;

// Checks one parameter value; an error refuses it.
using ValueValidatorFn = std::function<platform::Result<void>(const std::any& value)>;

// The operations on values of one type, reached through untyped pointers.
struct ValueType {
  std::type_index type = typeid(void);
  std::string name;  // the type's name in error texts ("uint64", "bool", ...)
  std::any (*make)() = nullptr;
  std::any (*copy)(const void* p) = nullptr;
  void* (*in)(std::any& a) = nullptr;  // the value held by an any of this type
  platform::Result<std::string> (*encode)(const Codec& c, const void* p) = nullptr;
  platform::Result<void> (*decode)(const Codec& c, std::string_view text, void* p) = nullptr;
  // Set for the types whose decoding replaces the whole value whatever it held before (numbers,
  // booleans and strings): only their decoded values may be kept and handed out again.
  bool decodeReplaces = false;
  // Copies the value held by an any of this type to `p`.
  void (*assign)(void* p, const std::any& from) = nullptr;
};

// The name of a value's type as the chain's texts print it (%T): "uint64", "bool", "string",
// "int64", ..., or the C++ name of a type not in the table.
std::string TypeName(const std::any& v);
std::string TypeName(std::type_index t);

// A parameter value held as a T, or the error "invalid parameter type: <the value's type>" that
// every validator answers for a value of another type.
template <class T>
platform::Result<const T*> ValueAs(const std::any& v) {
  const auto* p = std::any_cast<T>(&v);
  if (!p) return platform::Err("invalid parameter type: " + TypeName(v));
  return p;
}

// The check of a parameter that is a decimal fraction from 0 to 1, both included: a value of
// another type, then "<negative>: <value>" and "<large>: <value>".
platform::Result<void> ValidateFraction(const std::any& v, std::string_view negative, std::string_view large);

template <class T>
const ValueType& ValueTypeOf() {
  static const ValueType vt{
      typeid(T),
      TypeName(std::type_index(typeid(T))),
      []() -> std::any { return T{}; },
      [](const void* p) -> std::any { return *static_cast<const T*>(p); },
      [](std::any& a) -> void* { return std::any_cast<T>(&a); },
      [](const Codec& c, const void* p) { return c.MarshalJSON(*static_cast<const T*>(p)); },
      [](const Codec& c, std::string_view text, void* p) {
        return c.UnmarshalJSON(text, *static_cast<T*>(p));
      },
      std::is_arithmetic_v<T> || std::is_same_v<T, std::string>,
      [](void* p, const std::any& from) { *static_cast<T*>(p) = std::any_cast<const T&>(from); },
  };
  return vt;
}

// A parameter key, the variable that holds the parameter and its validator.
struct ParamSetPair {
  std::string Key;
  void* Value = nullptr;
  const ValueType* Type = nullptr;
  ValueValidatorFn ValidatorFn;
};
using ParamSetPairs = std::vector<ParamSetPair>;

template <class T>
ParamSetPair NewParamSetPair(std::string key, T* value, ValueValidatorFn vfn) {
  return ParamSetPair{std::move(key), value, &ValueTypeOf<T>(), std::move(vfn)};
}

// A module's parameter record: its pairs in a fixed order, each pointing at one of its fields.
class ParamSet {
 public:
  virtual ~ParamSet() = default;
  virtual ParamSetPairs GetParamSetPairs() = 0;
};

struct Attribute {
  const ValueType* ty = nullptr;
  ValueValidatorFn vfn;
};

// The registered parameters of a subspace. Copies share one map.
class KeyTable {
 public:
  // A table without a map (what a subspace refuses to take).
  KeyTable() = default;

  // Raises, in this order: "cannot register ParamSetPair with an parameter empty key",
  // "cannot register ParamSetPair with a non-alphanumeric parameter key", "cannot register
  // ParamSetPair without a value validation function", "duplicate parameter key".
  KeyTable& RegisterType(const ParamSetPair& psp);
  KeyTable& RegisterParamSet(ParamSet& ps);

  bool HasMap() const { return m_ != nullptr; }
  // The attribute of `key`, or null.
  const Attribute* Find(std::string_view key) const;
  size_t Size() const { return m_ ? m_->size() : 0; }
  // The byte length of the longest key; 0 for an empty table.
  size_t maxKeyLength() const;
  const std::map<std::string, Attribute, std::less<>>& Entries() const;

 private:
  friend KeyTable NewKeyTable(const ParamSetPairs& pairs);
  friend class Subspace;
  std::shared_ptr<std::map<std::string, Attribute, std::less<>>> m_;
};

// A table with a fresh map holding `pairs`, registered in order.
KeyTable NewKeyTable(const ParamSetPairs& pairs = {});

}  // namespace framework::x::params::subspace
