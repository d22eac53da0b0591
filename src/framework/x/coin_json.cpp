#include "framework/x/coin_json.h"

#include <fmt/format.h>

namespace framework::x {

namespace y = auth::types::yaml;

CoinListJSON CoinsToJSON(const framework::types::Coins& coins) {
  CoinListJSON out{std::vector<CoinJSON>{}};
  for (const auto& c : coins) out->push_back({c.Denom, c.Amount.String()});
  return out;
}

platform::Result<framework::types::Coins> CoinsFromJSON(const CoinListJSON& coins) {
  framework::types::Coins out;
  if (!coins) return out;
  for (const auto& c : *coins) {
    auto [amount, ok] = framework::types::Int::NewIntFromString(c.amount);
    if (!ok) return platform::Err(fmt::format("invalid coin amount: {}", c.amount));
    out.push_back(framework::types::Coin{c.denom, amount});
  }
  return out;
}

y::Node CoinsYAML(const CoinListJSON& coins) {
  y::List list;
  if (coins) {
    for (const auto& c : *coins) {
      list.push_back(y::Node{y::Map{{"denom", y::Node::Text(c.denom)}, {"amount", y::Node::Text(c.amount)}}});
    }
  }
  return y::Node{list};
}

}  // namespace framework::x
