#include "framework/types/stand_coin.h"

#include "framework/types/json_text.h"
#include "framework/types/stand_coins_checked.h"

namespace framework::types {

using platform::Panic;
using util::decimal::Decimal;
using util::decimal::NewDecimalFromString;

const Decimal& StandCoinRatio() {
  static const auto* ratio = new Decimal(util::decimal::NewFromFloat(1000000.0));
  return *ratio;
}

bool StandardCoin::IsValid() const { return ValidateDenom(Denom).has_value(); }

bool StandardCoin::IsZero() const {
  if (Amount.empty() || Amount == "0") return true;
  auto d = NewDecimalFromString(Amount);
  return d && d->Cmp(Decimal()) == 0;
}

static Decimal ParseForArithmetic(const std::string& amount) {
  auto d = NewDecimalFromString(amount);
  if (!d) throw Panic("Add NewDecimalFromString error :" + d.error().Text());
  return *d;
}

StandardCoin StandardCoin::Add(const StandardCoin& coin1) const {
  Decimal a = ParseForArithmetic(Amount);
  Decimal b = ParseForArithmetic(coin1.Amount);
  return StandardCoin{Denom, a.Add(b).StringFixedBank(6)};
}

bool StandardCoin::GTE(const StandardCoin& coin1) const {
  Decimal a = ParseForArithmetic(Amount);
  Decimal b = ParseForArithmetic(coin1.Amount);
  return a.Cmp(b) >= 0;
}

platform::Result<void> StandardCoin::DivStandCoinRatio() const {
  if (!NewDecimalFromString(Amount)) return platform::Err("NewDecimalFromString error :" + Amount);
  return {};
}

std::string StandardCoin::MarshalJSON() const {
  return "{\"denom\":" + WriteJSONString(Denom) + ",\"amount\":" + WriteJSONString(Amount) + "}";
}

std::string StandardCoins::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += (*this)[i].String();
  }
  return out;
}

bool StandardCoins::IsValid() const {
  if (empty()) return true;
  if (!(*this)[0].IsValid()) return false;
  std::string_view low = (*this)[0].Denom;
  for (size_t i = 1; i < size(); ++i) {
    const std::string& d = (*this)[i].Denom;
    for (char c : d) {
      if (c >= 'A' && c <= 'Z') return false;
    }
    if (d <= low) return false;
    low = d;
  }
  return true;
}

bool StandardCoins::IsZero() const {
  for (const auto& c : *this) {
    if (!c.IsZero()) return false;
  }
  return true;
}

std::string StandardCoins::MarshalJSON() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += (*this)[i].MarshalJSON();
  }
  return out + "]";
}

Coin FormatStand2Coin(const StandardCoin& stand) {
  auto d = NewDecimalFromString(stand.Amount);
  if (!d) throw Panic("NewDecimalFromString error :" + stand.Amount);
  std::string base = d->Mul(StandCoinRatio()).StringFixedBank(0);
  auto [amount, ok] = Int::NewIntFromString(base);
  if (!ok) throw Panic("FormatStand2Coin error :" + stand.Amount);
  if (auto r = ValidateCoin(stand.Denom, amount); !r) throw platform::ErrorPanic(r.error());
  return Coin{stand.Denom, std::move(amount)};
}

Coins FormatStands2Coins(const StandardCoins& stands) {
  Coins out;
  out.reserve(stands.size());
  for (const auto& s : stands) out.push_back(FormatStand2Coin(s));
  return out;
}

platform::Result<Coins> StandsToCoins(const StandardCoins& stands) {
  Coins out;
  out.reserve(stands.size());
  for (const auto& s : stands) {
    try {
      out.push_back(FormatStand2Coin(s));
    } catch (const Panic& e) {
      return platform::Err("\"" + s.Amount + "\" of " + s.Denom + ": " + e.what());
    }
  }
  return out;
}

StandardCoin FormatCoin2Stand(const Coin& c) {
  return StandardCoin{c.Denom, Dec::NewDecFromIntWithPrec(c.Amount, 0).FormatStandDec().ToString(6)};
}

StandardCoins FormatCoins2Stands(const Coins& coins) {
  StandardCoins out;
  out.reserve(coins.size());
  for (const auto& c : coins) out.push_back(FormatCoin2Stand(c));
  return out;
}

static std::string DecToStandText(const Dec& d, const char* what) {
  std::string text = d.String();
  auto v = NewDecimalFromString(text);
  if (!v) throw Panic(std::string(what) + " NewDecimalFromString error :" + text);
  return v->DivRound(StandCoinRatio(), util::decimal::DivisionPrecision).StringFixedBank(6);
}

StandardCoin FormatDecCoin2Stand(const DecCoin& c) {
  return StandardCoin{c.Denom, DecToStandText(c.Amount, "FormatDecCoin2Stand")};
}

StandardCoins FormatDecCoins2Stands(const DecCoins& coins) {
  StandardCoins out;
  out.reserve(coins.size());
  for (const auto& c : coins) out.push_back(FormatDecCoin2Stand(c));
  return out;
}

std::string FormatDes2String(const Dec& d) { return DecToStandText(d, "FormatDes2String"); }

Int FormatInt2Int(const Int& d) {
  return Dec::NewDecFromIntWithPrec(d, 0).FormatStandDec().TruncateInt();
}

Decimal FormatCoin2Decimal(const Coin& c) {
  std::string text = c.Amount.String();
  auto v = NewDecimalFromString(text);
  if (!v) throw Panic("FormatCoin2Stand NewDecimalFromString error :" + text);
  return v->DivRound(StandCoinRatio(), util::decimal::DivisionPrecision);
}

Int FormatDecimal2Int(const std::string& decimal_string) {
  auto d = NewDecimalFromString(decimal_string);
  if (!d) throw platform::ErrorPanic(d.error());
  std::string base = d->Mul(StandCoinRatio()).StringFixedBank(0);
  auto [amount, ok] = Int::NewIntFromString(base);
  if (!ok) throw Panic("FormatDecimal2Int error :" + decimal_string);
  return amount;
}

}  // namespace framework::types
