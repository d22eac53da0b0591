// Decimal coins: amounts of a denomination in base units with 18 fraction digits (`DecCoin`) and
// sorted lists of them (`DecCoins`), for what must not be rounded to whole base units while it
// accumulates (fee and reward pools, gas prices). Whole coins come out by truncation.
//
// A `DecCoins` may be absent (nil), as several operations return; it behaves as an empty list
// except in JSON, where it is written as null. Failures are thrown as platform::Panic with the
// texts noted below; parsers return errors. No shared state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/types/coin.h"
#include "framework/types/dec.h"

namespace framework::types {

struct DecCoin {
  std::string Denom;
  Dec Amount;

  std::string String() const;  // "0.500000000000000000kqz"
  bool IsValid() const;        // valid denomination, amount not negative
  bool IsZero() const;
  bool IsPositive() const;
  bool IsNegative() const;
  // A different denomination throws "invalid coin denominations; <a>, <b>".
  bool IsGTE(const DecCoin& o) const;
  bool IsLT(const DecCoin& o) const;
  bool IsEqual(const DecCoin& o) const;
  // A different denomination throws "coin denom different: <a> <b>\n".
  DecCoin Add(const DecCoin& o) const;
  DecCoin Sub(const DecCoin& o) const;  // also "negative decimal coin amount"
  // The whole part as a coin and the fraction as change: 2.75 gives 2 and 0.75.
  std::pair<Coin, DecCoin> TruncateDecimal() const;
  std::string MarshalJSON() const;
};

// Throws "invalid denom: <d>" or "negative decimal coin amount: <amount>\n".
DecCoin NewDecCoinFromDec(std::string denom, Dec amount);
// Throws the coin validation's error.
DecCoin NewDecCoinFromCoin(const Coin& coin);
// Amount truncated toward zero; the coin validation's error is thrown.
Coin NewCoinFromDecCoin(const DecCoin& coin);

class DecCoins : public std::vector<DecCoin> {
 public:
  DecCoins() = default;  // absent
  explicit DecCoins(std::vector<DecCoin> v) : std::vector<DecCoin>(std::move(v)), nil_(false) {}
  static DecCoins EmptyList() { return DecCoins(std::vector<DecCoin>{}); }

  // Absent: never given any coin and not made as an (empty) list.
  bool IsNil() const { return nil_ && empty(); }

  std::string String() const;
  bool IsValid() const;
  DecCoins Add(const DecCoins& other) const;
  std::pair<DecCoins, bool> SafeSub(const DecCoins& other) const;
  DecCoins Sub(const DecCoins& other) const;  // "negative coin amount"
  std::pair<Coins, DecCoins> TruncateDecimal() const;
  DecCoins Intersect(const DecCoins& other) const;
  DecCoins MulDec(const Dec& d) const;
  DecCoins MulDecTruncate(const Dec& d) const;
  DecCoins QuoDec(const Dec& d) const;  // "invalid zero decimal"
  DecCoins QuoDecTruncate(const Dec& d) const;
  Dec AmountOf(std::string_view denom) const;  // bad denomination throws
  // Same coins regardless of order; different denominations answer false. Neither list is
  // reordered.
  bool IsEqual(const DecCoins& other) const;
  bool IsZero() const;
  bool IsAllPositive() const;
  bool IsAnyNegative() const;
  bool Empty() const { return empty(); }
  const std::string& GetDenomByIndex(size_t i) const;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i].Denom < (*this)[j].Denom; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  DecCoins& Sort();
  std::string MarshalJSON() const;  // null when absent
  std::string GoString() const;

  DecCoins negative() const;
  DecCoins safeAdd(const DecCoins& other) const;

 private:
  bool nil_ = true;
};

// Normalising constructor: zero coins removed, sorted; throws "find duplicate denom: <coin>" or
// "invalid coin set: <list>".
DecCoins NewDecCoins(std::vector<DecCoin> coins);
DecCoins NewDecCoinsFromCoins(std::vector<Coin> coins);
// NewDecCoins, then each entry truncated to a whole coin (zero coins kept).
Coins NewCoinsFromDecCoins(const DecCoins& coins);
DecCoins removeZeroDecCoins(const DecCoins& coins);

// "0.025kqz": digits before the point optional, at least one after it.
platform::Result<DecCoin> ParseDecCoin(std::string_view text);
// Comma-separated; blank text gives an absent list; the list must be valid.
platform::Result<DecCoins> ParseDecCoins(std::string_view text);

// True when the base-unit amount has no fraction digits other than zeros.
bool CheckMinDec(const Dec& d);
// True when the standard-unit text has no non-zero digit beyond the sixth decimal.
platform::Result<bool> CheckMinDecFromString(std::string_view text);

}  // namespace framework::types
