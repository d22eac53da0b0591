// The Amino forms of the application-interface responses that event records and stored block
// results carry (the begin-block, end-block and deliver-transaction responses).
//
// JSON: the deliver-transaction response is written in its own protobuf JSON form. The begin-
// and end-block responses are written through their members' schema names: members held in
// place always ("validator_updates" null when empty, a validator update's "pub_key", an
// evidence parameter's "max_age_duration" as quoted nanoseconds), event lists and every other
// member left out when empty or zero, 64-bit integers as quoted decimals, byte strings in
// Base64, each event in its own JSON form. Readers accept what the writers produce.
//
// Binary: the responses and the records inside them (events and their attributes, validator
// updates and keys, parameter updates) are Amino records whose fields are the schema's fields,
// with the schema's numbers, read from the one declaration each record already has. Numbers are
// varints, a duration is its nanoseconds as a varint, zero values and absent parts are left out.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <tuple>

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

// The schema records that travel inside the responses in the Amino binary form.
template <class T>
concept Nested = std::same_as<T, abci::types::Event> || std::same_as<T, libs::kv::Pair> ||
                 std::same_as<T, abci::types::ValidatorUpdate> ||
                 std::same_as<T, abci::types::PubKey> ||
                 std::same_as<T, abci::types::ConsensusParams> ||
                 std::same_as<T, abci::types::BlockParams> ||
                 std::same_as<T, abci::types::EvidenceParams> ||
                 std::same_as<T, abci::types::ValidatorParams>;

template <auto Ptr>
constexpr auto AminoField(platform::proto::Field<Ptr> f) {
  return platform::amino::Field(static_cast<uint32_t>(f.number), f.name, Ptr);
}

// The Amino field table of a schema record: its fields, numbers and schema names as declared.
template <class T>
constexpr auto FieldsFromSchema() {
  return std::apply(
      [](auto... f) { return platform::amino::Fields(T::kFullName, AminoField(f)...); },
      T::Fields());
}

}  // namespace engine::types::abciamino

namespace platform::amino {

template <class T>
  requires(engine::types::abciamino::Response<T> || engine::types::abciamino::Nested<T>)
struct ExternalFields<T> {
  static constexpr auto AminoFields() { return engine::types::abciamino::FieldsFromSchema<T>(); }
};

// A duration (Go's time.Duration, a count of nanoseconds) is an integer in the binary form.
template <>
struct Binary<std::chrono::nanoseconds> {
  static constexpr Typ3 Typ(uint8_t f) { return Binary<int64_t>::Typ(f); }
  static bool IsDefault(std::chrono::nanoseconds v) { return v.count() == 0; }
  static Result<void> Encode(const Codec& c, std::chrono::nanoseconds v, Bytes& out, uint8_t f) {
    return Binary<int64_t>::Encode(c, v.count(), out, f);
  }
  static Result<void> Decode(const Codec& c, Reader& r, std::chrono::nanoseconds& v, uint8_t f) {
    int64_t n = 0;
    if (auto d = Binary<int64_t>::Decode(c, r, n, f); !d) return d;
    v = std::chrono::nanoseconds(n);
    return {};
  }
};

// A duration in the JSON form: its nanoseconds as a quoted decimal, as 64-bit integers are.
template <>
struct Json<std::chrono::nanoseconds> {
  static bool IsEmpty(std::chrono::nanoseconds v) { return v.count() == 0; }
  static void Encode(const Codec& c, std::chrono::nanoseconds v, json::Writer& w) {
    Json<int64_t>::Encode(c, v.count(), w);
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, std::chrono::nanoseconds& v) {
    int64_t ns = 0;
    if (auto d = Json<int64_t>::Decode(c, n, ns); !d) return d;
    v = std::chrono::nanoseconds(ns);
    return {};
  }
};

// More constrained than the JSON form of records, which the responses now also are.
template <class T>
  requires(engine::types::abciamino::Response<T> && JsonRecord<T>)
struct Json<T> {
  static bool IsEmpty(const T&) { return false; }
  static void Encode(const Codec& c, const T& v, json::Writer& w) {
    engine::types::abciamino::WriteJSON(c, v, w);
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, T& v) {
    return engine::types::abciamino::ReadJSON(c, n, v);
  }
};

}  // namespace platform::amino
