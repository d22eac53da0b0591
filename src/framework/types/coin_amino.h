// The Amino forms of a coin list, for records that hold `Coins`.
//
// Binary: a repeated record field, one entry per coin ({1 denom, 2 amount as decimal text}), as
// any list of records. JSON: a list of {"denom", "amount"} with the amount as decimal text; an
// empty list is written [] (the chain's coin lists are never told apart from empty ones), and
// null reads as an empty list. Include this header wherever a record holding `Coins` is encoded
// or decoded, beside amino.h.
#pragma once

#include "framework/types/coin.h"
#include "platform/amino/binary.h"
#include "platform/amino/json.h"

namespace platform::amino {

template <>
struct IsUnpackedList<framework::types::Coins> : std::true_type {};

template <>
struct Binary<framework::types::Coins> : Binary<std::vector<framework::types::Coin>> {};

template <>
struct Json<framework::types::Coins> {
  using Coin = framework::types::Coin;
  static bool IsEmpty(const framework::types::Coins& v) { return v.empty(); }
  static void Encode(const Codec& c, const framework::types::Coins& v, json::Writer& w) {
    Json<std::vector<Coin>>::EncodePresent(c, v, w);
  }
  static Result<void> Decode(const Codec& c, const json::Node& n, framework::types::Coins& v) {
    return Json<std::vector<Coin>>::Decode(c, n, v);
  }
};

}  // namespace platform::amino
