// The Amino forms of the application-interface responses that event records carry (the
// begin-block, end-block and deliver-transaction responses).
//
// JSON: the deliver-transaction response is written in its own protobuf JSON form. The begin-
// and end-block responses are written through their members' schema names: members held in
// place always ("validator_updates" null when empty, a validator update's "pub_key", an
// evidence parameter's "max_age_duration" as quoted nanoseconds), event lists and every other
// member left out when empty or zero, 64-bit integers as quoted decimals, byte strings in
// Base64, each event in its own JSON form. Readers accept what the writers produce.
//
// Binary: these responses have no Amino binary form. Encoding a record that holds one fails,
// and so does decoding one from bytes, with the error "<type> has no Amino binary form".
//
// Pure functions of their arguments; any thread.
#pragma once

#include <concepts>
#include <string_view>

#include "engine/abci/types/types.h"
#include "platform/amino/binary.h"
#include "platform/amino/json.h"

namespace engine::types::abciamino {

template <class T>
concept Response = std::same_as<T, abci::types::ResponseBeginBlock> ||
                   std::same_as<T, abci::types::ResponseEndBlock> ||
                   std::same_as<T, abci::types::ResponseDeliverTx>;

void WriteJSON(const platform::amino::Codec& c, const abci::types::ResponseBeginBlock& v,
               platform::json::Writer& w);
void WriteJSON(const platform::amino::Codec& c, const abci::types::ResponseEndBlock& v,
               platform::json::Writer& w);
void WriteJSON(const platform::amino::Codec& c, const abci::types::ResponseDeliverTx& v,
               platform::json::Writer& w);
// Each replaces `v` wholly; null gives the empty response.
platform::Result<void> ReadJSON(const platform::amino::Codec& c, const platform::json::Node& n,
                                abci::types::ResponseBeginBlock& v);
platform::Result<void> ReadJSON(const platform::amino::Codec& c, const platform::json::Node& n,
                                abci::types::ResponseEndBlock& v);
platform::Result<void> ReadJSON(const platform::amino::Codec& c, const platform::json::Node& n,
                                abci::types::ResponseDeliverTx& v);

// "<type> has no Amino binary form".
platform::Result<void> NoBinaryForm(std::string_view type);

}  // namespace engine::types::abciamino

namespace platform::amino {

template <class T>
  requires engine::types::abciamino::Response<T>
struct Json<T> {
  static bool IsEmpty(const T&) { return false; }
  static void Encode(const Codec& c, const T& v, json::Writer& w) {
    engine::types::abciamino::WriteJSON(c, v, w);
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, T& v) {
    return engine::types::abciamino::ReadJSON(c, n, v);
  }
};

template <class T>
  requires engine::types::abciamino::Response<T>
struct Binary<T> {
  static constexpr Typ3 Typ(uint8_t) { return Typ3::kByteLength; }
  // Never left out, so that encoding a record that holds one always refuses.
  static bool IsDefault(const T&) { return false; }
  static Result<void> Encode(const Codec&, const T&, Bytes&, uint8_t) {
    return engine::types::abciamino::NoBinaryForm(T::kFullName);
  }
  static Result<void> Decode(const Codec&, Reader&, T&, uint8_t) {
    return engine::types::abciamino::NoBinaryForm(T::kFullName);
  }
};

}  // namespace platform::amino
