// Coins: amounts of a denomination in base units (`Coin`) and lists of them (`Coins`).
//
// A valid list is sorted by denomination, without duplicates and without zero or negative
// amounts; lookups, merges and comparisons rely on that order and do not sort. Coin text given by
// users is in standard units (1 standard unit = 1,000,000 base units, at most six fraction
// digits) and is turned into base units when read. Arithmetic and invariant breaks throw
// platform::Panic with the texts noted below; parsers return errors.
// Coins are values: Sort and the normalising constructors work on the list they are given, the
// other operations return new lists. No shared state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/types/int.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace framework::types {

// Denominations: a lower-case ASCII letter then 1 to 15 lower-case letters or digits.
// Error "invalid denom: <text>" otherwise.
platform::Result<void> ValidateDenom(std::string_view denom);

// True when the text is one or more ASCII letters or digits.
bool IsAlphaNumeric(std::string_view text);

struct Coin {
  std::string Denom;
  Int Amount;

  std::string String() const;  // amount then denomination: "1500000kqz"
  bool IsValid() const;        // valid denomination and amount not negative
  bool IsZero() const;
  bool IsPositive() const;
  bool IsNegative() const;
  // Compare amounts; a different denomination throws "invalid coin denominations; <a>, <b>".
  bool IsGTE(const Coin& o) const;
  bool IsLT(const Coin& o) const;
  bool IsEqual(const Coin& o) const;
  Coin Add(const Coin& o) const;  // same denomination required; "Int overflow"
  Coin Sub(const Coin& o) const;  // also "negative coin amount" for a negative result

  // {"denom":...,"amount":"..."}
  std::string MarshalJSON() const;

  // The Amino form: {1 denom, 2 amount as decimal text}; coin lists use coin_amino.h.
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Coin", a::Field(1, "denom", &Coin::Denom),
                     a::Field(2, "amount", &Coin::Amount));
  }
};

// Checks denomination then sign ("negative coin amount: <n>"); zero passes.
platform::Result<void> ValidateCoin(std::string_view denom, const Int& amount);
// ValidateCoin, its error thrown as a failure.
Coin NewCoin(std::string denom, Int amount);
Coin NewInt64Coin(std::string denom, int64_t amount);

class Coins : public std::vector<Coin> {
 public:
  using std::vector<Coin>::vector;
  Coins() = default;
  explicit Coins(std::vector<Coin> v) : std::vector<Coin>(std::move(v)) {}

  std::string String() const;  // "3abc,2kqz"
  bool IsValid() const;
  Coins Add(const Coins& other) const;  // sorted merge; zero sums dropped, negatives kept
  std::pair<Coins, bool> SafeSub(const Coins& other) const;  // result, any amount negative
  Coins Sub(const Coins& other) const;  // "negative coin amount" when any result is negative
  // Binary search in the sorted list; zero when absent; a bad denomination throws.
  Int AmountOf(std::string_view denom) const;
  bool DenomsSubsetOf(const Coins& other) const;
  bool IsAllGT(const Coins& other) const;
  bool IsAllGTE(const Coins& other) const;
  bool IsAllLT(const Coins& other) const;
  bool IsAllLTE(const Coins& other) const;
  bool IsAnyGT(const Coins& other) const;
  bool IsAnyGTE(const Coins& other) const;
  bool IsZero() const;
  bool IsAllPositive() const;
  bool IsAnyNegative() const;
  // Same coins regardless of order; different denominations answer false. Neither list is
  // reordered.
  bool IsEqual(const Coins& other) const;
  bool Empty() const { return empty(); }
  const std::string& GetDenomByIndex(size_t i) const;  // out of range throws
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i].Denom < (*this)[j].Denom; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  Coins& Sort();  // in place, by denomination
  std::string MarshalJSON() const;  // "[]" when empty
  // A structural debug form naming the type and each coin's fields.
  std::string GoString() const;

  Coins negative() const;
  Coins safeAdd(const Coins& other) const;
};

// Normalising constructor: zero coins removed, sorted; throws "find duplicate denom: <coin>" or
// "invalid coin set: <list>".
Coins NewCoins(std::vector<Coin> coins);
// One coin of standard-unit text ("12.5kqz", blanks allowed around and between amount and
// denomination): errors "invalid coin expression: <text>" and "failed to parse coin amount:
// <base units>".
platform::Result<Coin> ParseCoin(std::string_view text);
// Comma-separated coins; the list is sorted and must be valid.
platform::Result<Coins> ParseCoins(std::string_view text);
// A JSON array of coin objects, no sorting and no checks; null gives an empty list.
platform::Result<Coins> UnMarshalJSON(std::string_view json);

// Removes the zero-amount coins, order kept.
Coins removeZeroCoins(const Coins& coins);

// Leading and trailing white space removed, as the chain's text readers do (ASCII white space
// and the Unicode space characters).
std::string_view TrimSpace(std::string_view s);

}  // namespace framework::types
