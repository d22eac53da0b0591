// How a record declares its Amino form, once, in one place.
//
// A record lists its fields in a static member function `AminoFields()`: the Go type name used in
// error texts, then one `Field(number, json_key, &Record::member)` per field in declared order.
// The number is the binary field number; the key is the JSON key. Options chain on a field:
// `.Fixed64()` / `.Fixed32()` write an integer as 8 / 4 little-endian bytes instead of a varint,
// `.OmitEmpty()` leaves an empty value out of the JSON form (the binary form always leaves zero
// values out).
//
//   struct PartSetHeader {
//     int64_t Total = 0;
//     HexBytes Hash;
//     static constexpr auto AminoFields() {
//       return amino::Fields("types.PartSetHeader",
//                            amino::Field(1, "total", &PartSetHeader::Total),
//                            amino::Field(2, "hash", &PartSetHeader::Hash));
//     }
//   };
//
// The binary encoder, the binary decoder and the JSON codec all read this table, so field order,
// numbers and keys cannot drift apart. A sorted-JSON sign document is the JSON form passed
// through the canonical JSON sorter.
//
// Besides records, a type may carry its own representation: with
//   R MarshalAmino() const;  Result<void> UnmarshalAmino(R);
// it is encoded as its representation R in both forms (decimal texts carry their digits this
// way; fixed-size keys carry their byte arrays). A type may also write its own JSON with
//   Result<std::string> MarshalJSON() const;  Result<void> UnmarshalJSON(std::string_view);
// which takes precedence over the representation in the JSON form only.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/error.h"

namespace platform::amino {

enum FieldFlags : uint8_t { kFixed64 = 1, kFixed32 = 2, kOmitEmpty = 4 };

template <class C, class M>
struct FieldDesc {
  uint32_t num;
  std::string_view key;
  M C::*member;
  uint8_t flags = 0;
  constexpr FieldDesc Fixed64() const { return FieldDesc{num, key, member, uint8_t(flags | kFixed64)}; }
  constexpr FieldDesc Fixed32() const { return FieldDesc{num, key, member, uint8_t(flags | kFixed32)}; }
  constexpr FieldDesc OmitEmpty() const {
    return FieldDesc{num, key, member, uint8_t(flags | kOmitEmpty)};
  }
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(uint32_t num, std::string_view key, M C::*member) {
  return FieldDesc<C, M>{num, key, member, 0};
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

// A type whose body cannot carry `AminoFields()` (a record generated from a protobuf schema)
// declares its Amino fields by specialising this trait with a static `AminoFields()`.
template <class T>
struct ExternalFields {};

template <class T>
concept Record = requires { T::AminoFields(); } || requires { ExternalFields<T>::AminoFields(); };

template <Record T>
constexpr auto AminoFieldsOf() {
  if constexpr (requires { T::AminoFields(); }) {
    return T::AminoFields();
  } else {
    return ExternalFields<T>::AminoFields();
  }
}

// A record's declaration as a constant, so that encoders and decoders read one table built at
// compile time instead of building it on each call.
template <Record T>
inline constexpr auto kFieldsOf = AminoFieldsOf<T>();

template <class T>
concept HasRepr = requires(const T& c) { c.MarshalAmino(); } &&
                  requires(T& m, std::remove_cvref_t<decltype(std::declval<const T&>().MarshalAmino())> r) {
                    { m.UnmarshalAmino(std::move(r)) } -> std::same_as<Result<void>>;
                  };

template <class T>
using ReprOf = std::remove_cvref_t<decltype(std::declval<const T&>().MarshalAmino())>;

template <class T>
concept CustomJson = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalJSON() } -> std::same_as<Result<std::string>>;
  { m.UnmarshalJSON(s) } -> std::same_as<Result<void>>;
};

// The base of every concrete type that travels behind an interface (a public key, evidence, a
// message). Interface types derive from it; decoding makes the concrete value and hands it out
// through the interface.
class Registered {
 public:
  virtual ~Registered() = default;
};

}  // namespace platform::amino
