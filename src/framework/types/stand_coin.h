// Standard coins: amounts in standard units (1 standard unit = 1,000,000 base units) as decimal
// text, the form in which prices, fees, balances and rewards cross the chain's boundary, and the
// conversions between them and the base-unit coin types.
//
// Written by this layer an amount always has six fraction digits. Conversions throw
// platform::Panic with the texts noted below (only DivStandCoinRatio returns an error). The
// list operations neither sort nor merge. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "framework/types/coin.h"
#include "framework/types/dec.h"
#include "framework/types/dec_coin.h"
#include "util/decimal/decimal.h"

namespace framework::types {

// Base units per standard unit, 1000000 with exponent 0.
const util::decimal::Decimal& StandCoinRatio();

struct StandardCoin {
  std::string Denom;
  std::string Amount;

  std::string String() const { return Amount + Denom; }
  bool IsValid() const;  // the denomination only
  // The amount is empty or numerically zero ("0", "0.000000", "-0").
  bool IsZero() const;
  // Receiver's denomination, exact sum rounded half to even at six places; denominations are
  // not compared. Unreadable amounts throw "Add NewDecimalFromString error :<parser error>".
  StandardCoin Add(const StandardCoin& coin1) const;
  bool GTE(const StandardCoin& coin1) const;
  // Error "NewDecimalFromString error :<amount>" when the amount is not a decimal number.
  platform::Result<void> DivStandCoinRatio() const;
  std::string MarshalJSON() const;
};

struct StandardCoins : std::vector<StandardCoin> {
  using std::vector<StandardCoin>::vector;
  std::string String() const;
  bool IsValid() const;
  bool IsZero() const;
  std::string MarshalJSON() const;  // "[]" when empty
};

// Standard to base units: exact × 1,000,000 rounded half to even. Throws
// "NewDecimalFromString error :<amount>", "FormatStand2Coin error :<amount>" or the coin
// validation's error.
Coin FormatStand2Coin(const StandardCoin& stand);
Coins FormatStands2Coins(const StandardCoins& stands);
// Base to standard units, cut to six digits.
StandardCoin FormatCoin2Stand(const Coin& c);
StandardCoins FormatCoins2Stands(const Coins& coins);
// Ten-place quotient (half away from zero), then half to even at six places.
StandardCoin FormatDecCoin2Stand(const DecCoin& c);
StandardCoins FormatDecCoins2Stands(const DecCoins& coins);
std::string FormatDes2String(const Dec& d);
// Whole standard units, truncated toward zero.
Int FormatInt2Int(const Int& d);
// Standard units as a Decimal with exponent -10.
util::decimal::Decimal FormatCoin2Decimal(const Coin& c);
// Standard-unit text to base units; negative values pass.
Int FormatDecimal2Int(const std::string& decimal_string);

}  // namespace framework::types
