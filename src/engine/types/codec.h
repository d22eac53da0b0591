// The package codec of the engine's records and `cdcEncode`, the encoder of every hash input.
//
// `InitCodec` builds the package codec once at start, before other threads run (later calls do
// nothing); `Cdc` raises a Panic when called before it. Afterwards the codec is only read, from
// any thread. `RegisterBlockAmino` fills any codec (the block store's, the reactors', the RPC
// layer's) with the same registrations.
#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/amino/amino.h"
#include "platform/bytes.h"

namespace engine::types {

// Registers the key kinds, then the evidence kinds, on `cdc`.
void RegisterBlockAmino(platform::amino::Codec& cdc);

void InitCodec();
const platform::amino::Codec& Cdc();

// A sealed codec with nothing registered. It reads and writes every record that travels behind
// no interface (votes, headers, commits, block records, the canonical sign-bytes records) and
// needs no start-up, so hashes and sign bytes of those records never depend on InitCodec. Any
// thread.
const platform::amino::Codec& PlainCdc();

namespace detail {
template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<std::optional<T>> : std::true_type {};
template <class T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {};

template <class T>
platform::Bytes EncodeWith(const platform::amino::Codec& c, const T& v) {
  if constexpr (IsNullable<T>::value) {
    if (!v) return {};
    if constexpr (platform::amino::detail::kIsInterfacePtr<T>) {
      return c.MustMarshalBinaryBare(v);  // prefix bytes, then the concrete value
    } else {
      return EncodeWith(c, *v);
    }
  } else {
    if constexpr (requires { v.size(); }) {
      if (v.size() == 0) return {};
    }
    return c.MustMarshalBinaryBare(v);
  }
}
}  // namespace detail

// The bare Amino binary encoding of `v` by the package codec, with two exceptions: an absent
// value (an empty optional or null pointer) and a text, byte string, list, array or map of length
// 0 give the empty byte string. Numbers and records always encode (0 is its varint, an all-zero
// record is empty anyway). An encoding failure (a time outside the Amino range) raises a Panic
// with the encoder's error text.
template <class T>
platform::Bytes cdcEncode(const T& v) {
  return detail::EncodeWith(Cdc(), v);
}

// The encodings of a record's fields in declared order, each made as cdcEncode makes it but by
// `c`: the leaves of a record hashed field by field.
template <platform::amino::Record T>
std::vector<platform::Bytes> FieldEncodings(const platform::amino::Codec& c, const T& v) {
  std::vector<platform::Bytes> out;
  std::apply([&](const auto&... f) { (out.push_back(detail::EncodeWith(c, v.*(f.member))), ...); },
             T::AminoFields().fields);
  return out;
}

}  // namespace engine::types
