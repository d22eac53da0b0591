#include "framework/types/dec_coin.h"

#include <algorithm>

#include "framework/types/coin_list.h"
#include "framework/types/json_text.h"

namespace framework::types {

using platform::Panic;

namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void SameDenomCompare(const DecCoin& a, const DecCoin& b) {
  if (a.Denom != b.Denom) throw Panic("invalid coin denominations; " + a.Denom + ", " + b.Denom);
}

void SameDenomArith(const DecCoin& a, const DecCoin& b) {
  if (a.Denom != b.Denom) throw Panic("coin denom different: " + a.Denom + " " + b.Denom + "\n");
}

template <class Op>
DecCoins Gather(const DecCoins& coins, Op op) {
  DecCoins res;
  for (const auto& c : coins) {
    DecCoin product{c.Denom, op(c.Amount)};
    if (!product.IsZero()) res = res.Add(DecCoins({product}));
  }
  return res;
}

}  // namespace

// --- DecCoin ---

DecCoin NewDecCoinFromDec(std::string denom, Dec amount) {
  if (auto r = ValidateDenom(denom); !r) throw platform::ErrorPanic(r.error());
  if (amount.IsNegative()) throw Panic("negative decimal coin amount: " + amount.String() + "\n");
  return DecCoin{std::move(denom), std::move(amount)};
}

DecCoin NewDecCoinFromCoin(const Coin& coin) {
  if (auto r = ValidateCoin(coin.Denom, coin.Amount); !r) throw platform::ErrorPanic(r.error());
  return DecCoin{coin.Denom, Dec::NewDecFromIntWithPrec(coin.Amount, 0)};
}

Coin NewCoinFromDecCoin(const DecCoin& coin) {
  Int amount = coin.Amount.TruncateInt();
  if (auto r = ValidateCoin(coin.Denom, amount); !r) throw platform::ErrorPanic(r.error());
  return Coin{coin.Denom, std::move(amount)};
}

std::string DecCoin::String() const { return Amount.String() + Denom; }
bool DecCoin::IsValid() const { return ValidateDenom(Denom).has_value() && !Amount.IsNegative(); }
bool DecCoin::IsZero() const { return Amount.IsZero(); }
bool DecCoin::IsPositive() const { return Amount.IsPositive(); }
bool DecCoin::IsNegative() const { return Amount.IsNegative(); }
bool DecCoin::IsGTE(const DecCoin& o) const {
  SameDenomCompare(*this, o);
  return !Amount.LT(o.Amount);
}
bool DecCoin::IsLT(const DecCoin& o) const {
  SameDenomCompare(*this, o);
  return Amount.LT(o.Amount);
}
bool DecCoin::IsEqual(const DecCoin& o) const {
  SameDenomCompare(*this, o);
  return Amount.Equal(o.Amount);
}
DecCoin DecCoin::Add(const DecCoin& o) const {
  SameDenomArith(*this, o);
  return DecCoin{Denom, Amount.Add(o.Amount)};
}
DecCoin DecCoin::Sub(const DecCoin& o) const {
  SameDenomArith(*this, o);
  DecCoin res{Denom, Amount.Sub(o.Amount)};
  if (res.IsNegative()) throw Panic("negative decimal coin amount");
  return res;
}

std::pair<Coin, DecCoin> DecCoin::TruncateDecimal() const {
  Int truncated = Amount.TruncateInt();
  Dec change = Amount.Sub(Dec::NewDecFromInt(truncated));
  Coin whole = NewCoin(Denom, truncated);
  return {std::move(whole), NewDecCoinFromDec(Denom, std::move(change))};
}

std::string DecCoin::MarshalJSON() const {
  return "{\"denom\":" + WriteJSONString(Denom) + ",\"amount\":" + Amount.MarshalJSON() + "}";
}

// --- DecCoins ---

std::string DecCoins::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += (*this)[i].String();
  }
  return out;
}

bool DecCoins::IsValid() const { return coinlist::IsValid(*this); }
DecCoins DecCoins::safeAdd(const DecCoins& other) const { return coinlist::SafeAdd(*this, other); }
DecCoins DecCoins::Add(const DecCoins& other) const { return safeAdd(other); }

DecCoins DecCoins::negative() const {
  DecCoins out;
  for (const auto& c : *this) out.push_back(DecCoin{c.Denom, c.Amount.Neg()});
  return out;
}

std::pair<DecCoins, bool> DecCoins::SafeSub(const DecCoins& other) const {
  DecCoins diff = safeAdd(other.negative());
  return {diff, diff.IsAnyNegative()};
}

DecCoins DecCoins::Sub(const DecCoins& other) const {
  auto [diff, neg] = SafeSub(other);
  if (neg) throw Panic("negative coin amount");
  return diff;
}

std::pair<Coins, DecCoins> DecCoins::TruncateDecimal() const {
  Coins whole;
  DecCoins change;
  for (const auto& c : *this) {
    auto [t, ch] = c.TruncateDecimal();
    if (!t.IsZero()) whole = whole.Add(Coins({t}));
    if (!ch.IsZero()) change = change.Add(DecCoins({ch}));
  }
  return {std::move(whole), std::move(change)};
}

DecCoins DecCoins::Intersect(const DecCoins& other) const {
  DecCoins res = EmptyList();
  for (const auto& c : *this) {
    DecCoin m{c.Denom, MinDec(c.Amount, other.AmountOf(c.Denom))};
    if (!m.IsZero()) res.push_back(std::move(m));
  }
  return res;
}

DecCoins DecCoins::MulDec(const Dec& d) const {
  return Gather(*this, [&](const Dec& a) { return a.Mul(d); });
}
DecCoins DecCoins::MulDecTruncate(const Dec& d) const {
  return Gather(*this, [&](const Dec& a) { return a.MulTruncate(d); });
}
DecCoins DecCoins::QuoDec(const Dec& d) const {
  if (d.IsZero()) throw Panic("invalid zero decimal");
  return Gather(*this, [&](const Dec& a) { return a.Quo(d); });
}
DecCoins DecCoins::QuoDecTruncate(const Dec& d) const {
  if (d.IsZero()) throw Panic("invalid zero decimal");
  return Gather(*this, [&](const Dec& a) { return a.QuoTruncate(d); });
}

Dec DecCoins::AmountOf(std::string_view denom) const {
  if (auto r = ValidateDenom(denom); !r) throw platform::ErrorPanic(r.error());
  const DecCoin* c = coinlist::Find(*this, denom);
  return c ? c->Amount : Dec::ZeroDec();
}

bool DecCoins::IsEqual(const DecCoins& other) const {
  if (size() != other.size()) return false;
  DecCoins a = *this, b = other;
  a.Sort();
  b.Sort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Denom != b[i].Denom || !a[i].Amount.Equal(b[i].Amount)) return false;
  }
  return true;
}

bool DecCoins::IsZero() const {
  return std::all_of(begin(), end(), [](const DecCoin& c) { return c.IsZero(); });
}
bool DecCoins::IsAllPositive() const {
  return !empty() && std::all_of(begin(), end(), [](const DecCoin& c) { return c.IsPositive(); });
}
bool DecCoins::IsAnyNegative() const {
  return std::any_of(begin(), end(), [](const DecCoin& c) { return c.IsNegative(); });
}

const std::string& DecCoins::GetDenomByIndex(size_t i) const {
  if (i >= size()) coinlist::ThrowIndex(i, size());
  return (*this)[i].Denom;
}

DecCoins& DecCoins::Sort() {
  std::stable_sort(begin(), end(),
                   [](const DecCoin& a, const DecCoin& b) { return a.Denom < b.Denom; });
  return *this;
}

std::string DecCoins::MarshalJSON() const {
  if (IsNil()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += (*this)[i].MarshalJSON();
  }
  return out + "]";
}

std::string DecCoins::GoString() const {
  std::string out = "types.DecCoins{";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ", ";
    const auto& c = (*this)[i];
    out += "types.DecCoin{Denom:" + WriteJSONString(c.Denom) + ", Amount:" + c.Amount.String() + "}";
  }
  return out + "}";
}

DecCoins removeZeroDecCoins(const DecCoins& coins) {
  DecCoins out = coinlist::RemoveZero(coins);
  if (!coins.IsNil() && out.IsNil()) return DecCoins::EmptyList();
  return out;
}

DecCoins NewDecCoins(std::vector<DecCoin> coins) {
  DecCoins list = removeZeroDecCoins(DecCoins(std::move(coins)));
  if (list.empty()) return DecCoins::EmptyList();
  list.Sort();
  if (int64_t dup = coinlist::FindDup(list); dup != -1) {
    throw Panic("find duplicate denom: " + list[static_cast<size_t>(dup)].String());
  }
  if (!list.IsValid()) throw Panic("invalid coin set: " + list.String());
  return list;
}

DecCoins NewDecCoinsFromCoins(std::vector<Coin> coins) {
  Coins normal = NewCoins(std::move(coins));
  DecCoins out = DecCoins::EmptyList();
  for (const auto& c : normal) out.push_back(NewDecCoinFromCoin(c));
  return out;
}

Coins NewCoinsFromDecCoins(const DecCoins& coins) {
  DecCoins normal = NewDecCoins(coins);
  Coins out;
  for (const auto& c : normal) out.push_back(NewCoinFromDecCoin(c));
  return out;
}

platform::Result<DecCoin> ParseDecCoin(std::string_view text) {
  std::string_view s = TrimSpace(text);
  auto fail = [&] { return platform::Err("invalid decimal coin expression: " + std::string(s)); };
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == s.size() || s[i] != '.') return fail();
  size_t f = ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == f) return fail();
  std::string_view amount = s.substr(0, i);
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  std::string_view denom = s.substr(i);
  if (!ValidateDenom(denom)) return fail();
  auto d = Dec::NewDecFromStr(amount);
  if (!d) {
    return platform::Err(platform::Error::Wrap(
        d.error(), "failed to parse decimal coin amount: " + std::string(amount)));
  }
  return DecCoin{std::string(denom), std::move(*d)};
}

platform::Result<DecCoins> ParseDecCoins(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return DecCoins();
  DecCoins coins = DecCoins::EmptyList();
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    auto c = ParseDecCoin(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!c) return platform::Err(c.error());
    coins.push_back(std::move(*c));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  coins.Sort();
  if (!coins.IsValid()) {
    return platform::Err("parsed decimal coins are invalid: " + coins.GoString());
  }
  return coins;
}

bool CheckMinDec(const Dec& d) {
  static const auto* threshold = new Dec(Dec::MustNewStandDec("0.000001"));
  std::string s = d.ToString(18);
  size_t dot = s.find('.');
  auto frac = Dec::NewDecFromStr("0" + s.substr(dot));
  if (!frac) return true;
  return !(!frac->IsZero() && frac->LT(*threshold));
}

platform::Result<bool> CheckMinDecFromString(std::string_view text) {
  auto d = Dec::NewStandDec(text);
  if (!d) return platform::Err(d.error());
  return CheckMinDec(*d);
}

}  // namespace framework::types
