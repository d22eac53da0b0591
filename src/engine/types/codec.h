// The package codec of the engine's records and `cdcEncode`, the encoder of every hash input.
//
// `InitCodec` builds the package codec once at start, before other threads run (later calls do
// nothing); `Cdc` raises a Panic when called before it. Afterwards the codec is only read, from
// any thread. `RegisterBlockAmino` fills any codec (the block store's, the reactors', the RPC
// layer's) with the same registrations.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "platform/amino/amino.h"
#include "platform/bytes.h"

namespace engine::types {

// Registers the key kinds, then the evidence kinds, on `cdc`.
void RegisterBlockAmino(platform::amino::Codec& cdc);

void InitCodec();
const platform::amino::Codec& Cdc();

namespace detail {
template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<std::optional<T>> : std::true_type {};
template <class T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

// The bare Amino binary encoding of `v` by the package codec, with two exceptions: an absent
// value (an empty optional or null pointer) and a text, byte string, list, array or map of length
// 0 give the empty byte string. Numbers and records always encode (0 is its varint, an all-zero
// record is empty anyway). An encoding failure (a time outside the Amino range) raises a Panic
// with the encoder's error text.
template <class T>
platform::Bytes cdcEncode(const T& v) {
  if constexpr (detail::IsNullable<T>::value) {
    if (!v) return {};
    if constexpr (platform::amino::detail::kIsInterfacePtr<T>) {
      return Cdc().MustMarshalBinaryBare(v);  // prefix bytes, then the concrete value
    } else {
      return cdcEncode(*v);
    }
  } else {
    if constexpr (requires { v.size(); }) {
      if (v.size() == 0) return {};
    }
    return Cdc().MustMarshalBinaryBare(v);
  }
}

}  // namespace engine::types
