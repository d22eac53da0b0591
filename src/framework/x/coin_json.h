// Coin lists in the plain JSON and YAML forms of account records: each coin {"denom", "amount"}
// with the amount as text, the list always written (as [] when empty).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/types/coin.h"
#include "framework/x/auth/types/yaml.h"
#include "platform/json/record.h"

namespace framework::x {

struct CoinJSON {
  std::string denom;
  std::string amount;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("types.Coin", j::Field("denom", &CoinJSON::denom), j::Field("amount", &CoinJSON::amount));
  }
};
using CoinListJSON = std::optional<std::vector<CoinJSON>>;

// Amounts in base units.
CoinListJSON CoinsToJSON(const framework::types::Coins& coins);
// Amounts read as integers (with the integer grammar's prefixes); an absent list is empty.
platform::Result<framework::types::Coins> CoinsFromJSON(const CoinListJSON& coins);
// The list as YAML mappings of denom and amount.
auth::types::yaml::Node CoinsYAML(const CoinListJSON& coins);

}  // namespace framework::x
