#include "framework/types/coin.h"

#include <algorithm>

#include "framework/types/bigint.h"
#include "framework/types/coin_list.h"
#include "framework/types/json_text.h"
#include "platform/json/record.h"

namespace framework::types {

using platform::Panic;

namespace coinlist {
void ThrowIndex(size_t i, size_t len) {
  throw Panic("runtime error: index out of range [" + std::to_string(i) + "] with length " +
              std::to_string(len));
}
}  // namespace coinlist

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsDenom(std::string_view s) {
  if (s.size() < 2 || s.size() > 16 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin() + 1, s.end(), IsLowerAlnum);
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the Unicode white-space character that starts (or ends) the text, 0 for none.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (IsAsciiSpace(s[0])) return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    uint32_t cp = ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
    if ((u(0) & 0xF0) == 0xE0 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.back())) return 1;
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string CoinGoString(const Coin& c) {
  return "types.Coin{Denom:" + WriteJSONString(c.Denom) + ", Amount:" + c.Amount.String() + "}";
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

platform::Result<void> ValidateDenom(std::string_view denom) {
  if (!IsDenom(denom)) return platform::Err("invalid denom: " + std::string(denom));
  return {};
}

bool IsAlphaNumeric(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

platform::Result<void> ValidateCoin(std::string_view denom, const Int& amount) {
  if (auto r = ValidateDenom(denom); !r) return r;
  if (amount.IsNegative()) return platform::Err("negative coin amount: " + amount.String());
  return {};
}

Coin NewCoin(std::string denom, Int amount) {
  if (auto r = ValidateCoin(denom, amount); !r) throw platform::ErrorPanic(r.error());
  return Coin{std::move(denom), std::move(amount)};
}

Coin NewInt64Coin(std::string denom, int64_t amount) {
  return NewCoin(std::move(denom), Int::NewInt(amount));
}

// --- Coin ---

std::string Coin::String() const { return Amount.String() + Denom; }
bool Coin::IsValid() const { return ValidateCoin(Denom, Amount).has_value(); }
bool Coin::IsZero() const { return Amount.IsZero(); }
bool Coin::IsPositive() const { return Amount.Sign() == 1; }
bool Coin::IsNegative() const { return Amount.Sign() == -1; }

static void SameDenom(const Coin& a, const Coin& b) {
  if (a.Denom != b.Denom) {
    throw Panic("invalid coin denominations; " + a.Denom + ", " + b.Denom);
  }
}

bool Coin::IsGTE(const Coin& o) const {
  SameDenom(*this, o);
  return !Amount.LT(o.Amount);
}
bool Coin::IsLT(const Coin& o) const {
  SameDenom(*this, o);
  return Amount.LT(o.Amount);
}
bool Coin::IsEqual(const Coin& o) const {
  SameDenom(*this, o);
  return Amount.Equal(o.Amount);
}
Coin Coin::Add(const Coin& o) const {
  SameDenom(*this, o);
  return Coin{Denom, Amount.Add(o.Amount)};
}
Coin Coin::Sub(const Coin& o) const {
  SameDenom(*this, o);
  Coin res{Denom, Amount.Sub(o.Amount)};
  if (res.IsNegative()) throw Panic("negative coin amount");
  return res;
}

std::string Coin::MarshalJSON() const {
  return "{\"denom\":" + WriteJSONString(Denom) + ",\"amount\":" + Amount.MarshalJSON() + "}";
}

// --- Coins ---

std::string Coins::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += (*this)[i].String();
  }
  return out;
}

bool Coins::IsValid() const { return coinlist::IsValid(*this); }
Coins Coins::safeAdd(const Coins& other) const { return coinlist::SafeAdd(*this, other); }
Coins Coins::Add(const Coins& other) const { return safeAdd(other); }

Coins Coins::negative() const {
  Coins out;
  out.reserve(size());
  for (const auto& c : *this) out.push_back(Coin{c.Denom, c.Amount.Neg()});
  return out;
}

std::pair<Coins, bool> Coins::SafeSub(const Coins& other) const {
  // The sorted merge of this list with `other` negated, done in one pass: an entry of `other`
  // alone is negated where it lands, and a shared denomination is one subtraction (the same
  // value and overflow check as adding the negated amount), so no negated list is built.
  // Negating first met an unset amount of `other` before anything else; it still fails first.
  for (const auto& c : other) (void)c.Amount.Sign();
  Coins diff;
  diff.reserve(size() + other.size());
  size_t i = 0, j = 0;
  const auto takeOther = [&](const Coin& c) {
    if (!c.Amount.IsZero()) diff.push_back(Coin{c.Denom, c.Amount.Neg()});
  };
  while (i < size() || j < other.size()) {
    if (i == size()) {
      takeOther(other[j++]);
      continue;
    }
    const Coin& a = (*this)[i];
    if (j == other.size()) {
      if (!a.Amount.IsZero()) diff.push_back(a);
      ++i;
      continue;
    }
    const Coin& b = other[j];
    const int c = a.Denom.compare(b.Denom);
    if (c < 0) {
      if (!a.Amount.IsZero()) diff.push_back(a);
      ++i;
    } else if (c == 0) {
      Coin d{a.Denom, a.Amount.Sub(b.Amount)};
      if (!d.Amount.IsZero()) diff.push_back(std::move(d));
      ++i;
      ++j;
    } else {
      takeOther(b);
      ++j;
    }
  }
  const bool negative = diff.IsAnyNegative();
  return {std::move(diff), negative};
}

Coins Coins::Sub(const Coins& other) const {
  auto diff = SafeSub(other);
  if (diff.second) throw Panic("negative coin amount");
  return std::move(diff.first);
}

Int Coins::AmountOf(std::string_view denom) const {
  if (auto r = ValidateDenom(denom); !r) throw platform::ErrorPanic(r.error());
  const Coin* c = coinlist::Find(*this, denom);
  return c ? c->Amount : Int::ZeroInt();
}

bool Coins::DenomsSubsetOf(const Coins& other) const {
  if (size() > other.size()) return false;
  for (const auto& c : *this) {
    if (other.AmountOf(c.Denom).IsZero()) return false;
  }
  return true;
}

bool Coins::IsAllGT(const Coins& other) const {
  if (empty()) return false;
  if (other.empty()) return true;
  if (!other.DenomsSubsetOf(*this)) return false;
  for (const auto& b : other) {
    if (!AmountOf(b.Denom).GT(b.Amount)) return false;
  }
  return true;
}

bool Coins::IsAllGTE(const Coins& other) const {
  if (other.empty()) return true;
  if (empty()) return false;
  for (const auto& b : other) {
    if (b.Amount.GT(AmountOf(b.Denom))) return false;
  }
  return true;
}

bool Coins::IsAllLT(const Coins& other) const { return other.IsAllGT(*this); }
bool Coins::IsAllLTE(const Coins& other) const { return other.IsAllGTE(*this); }

bool Coins::IsAnyGT(const Coins& other) const {
  if (other.empty()) return false;
  for (const auto& c : *this) {
    Int amt = other.AmountOf(c.Denom);
    if (c.Amount.GT(amt) && !amt.IsZero()) return true;
  }
  return false;
}

bool Coins::IsAnyGTE(const Coins& other) const {
  if (other.empty()) return false;
  for (const auto& c : *this) {
    Int amt = other.AmountOf(c.Denom);
    if (c.Amount.GTE(amt) && !amt.IsZero()) return true;
  }
  return false;
}

bool Coins::IsZero() const {
  return std::all_of(begin(), end(), [](const Coin& c) { return c.IsZero(); });
}
bool Coins::IsAllPositive() const {
  return !empty() && std::all_of(begin(), end(), [](const Coin& c) { return c.IsPositive(); });
}
bool Coins::IsAnyNegative() const {
  return std::any_of(begin(), end(), [](const Coin& c) { return c.IsNegative(); });
}

bool Coins::IsEqual(const Coins& other) const {
  if (size() != other.size()) return false;
  Coins a = *this, b = other;
  a.Sort();
  b.Sort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Denom != b[i].Denom || !a[i].Amount.Equal(b[i].Amount)) return false;
  }
  return true;
}

const std::string& Coins::GetDenomByIndex(size_t i) const {
  if (i >= size()) coinlist::ThrowIndex(i, size());
  return (*this)[i].Denom;
}

Coins& Coins::Sort() {
  std::stable_sort(begin(), end(),
                   [](const Coin& a, const Coin& b) { return a.Denom < b.Denom; });
  return *this;
}

std::string Coins::MarshalJSON() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ',';
    out += (*this)[i].MarshalJSON();
  }
  return out + "]";
}

std::string Coins::GoString() const {
  std::string out = "types.Coins{";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ", ";
    out += CoinGoString((*this)[i]);
  }
  return out + "}";
}

Coins removeZeroCoins(const Coins& coins) { return coinlist::RemoveZero(coins); }

Coins NewCoins(std::vector<Coin> coins) {
  Coins list = removeZeroCoins(Coins(std::move(coins)));
  if (list.empty()) return Coins();
  list.Sort();
  if (int64_t dup = coinlist::FindDup(list); dup != -1) {
    throw Panic("find duplicate denom: " + list[static_cast<size_t>(dup)].String());
  }
  if (!list.IsValid()) throw Panic("invalid coin set: " + list.String());
  return list;
}

platform::Result<Coin> ParseCoin(std::string_view text) {
  std::string_view s = TrimSpace(text);
  auto fail = [&] { return platform::Err("invalid coin expression: " + std::string(s)); };
  // digits, an optional point, at most six digits, optional white space, a denomination.
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return fail();
  std::string_view whole = s.substr(0, i);
  std::string_view frac;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac = s.substr(f, i - f);
    if (frac.size() > 6) return fail();
  }
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  std::string_view denom = s.substr(i);
  if (!IsDenom(denom)) return fail();

  // The amount scaled by 10^6 is exact: at most six fraction digits.
  std::string base(whole);
  base.append(frac);
  base.append(6 - frac.size(), '0');
  size_t nz = base.find_first_not_of('0');
  base = nz == std::string::npos ? "0" : base.substr(nz);
  auto [amount, ok] = Int::NewIntFromString(base);
  if (!ok) return platform::Err("failed to parse coin amount: " + base);
  return Coin{std::string(denom), std::move(amount)};
}

platform::Result<Coins> ParseCoins(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return Coins();
  Coins coins;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    auto c = ParseCoin(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!c) return platform::Err(c.error());
    coins.push_back(std::move(*c));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  coins.Sort();
  if (!coins.IsValid()) return platform::Err("parseCoins 1 invalid: " + coins.GoString());
  return coins;
}

namespace {

// The decoding form of a coin. The amount keeps its own JSON reader, which sees the raw text of
// the value ("null" included) as the chain's decoder hands it over.
struct AmountJSON {
  Int value;
  static constexpr std::string_view kGoType = "types.Int";
  platform::Result<std::string> MarshalJSON() const { return value.MarshalJSON(); }
  platform::Result<void> UnmarshalJSON(std::string_view text) { return value.UnmarshalJSON(text); }
};

struct CoinJSON {
  std::string Denom;
  AmountJSON Amount;
  static constexpr auto JsonFields() {
    return platform::json::Fields("types.Coin", platform::json::Field("denom", &CoinJSON::Denom),
                                  platform::json::Field("amount", &CoinJSON::Amount));
  }
};

}  // namespace

platform::Result<Coins> UnMarshalJSON(std::string_view json) {
  namespace pj = platform::json;
  auto root = pj::Parse(json);
  if (!root) return std::unexpected(root.error());
  Coins out;
  if (root->IsNull()) return out;
  pj::DecodeState st;
  if (root->kind != pj::Node::Kind::kArray) {
    st.TypeError(root->KindName(), "types.Coins");
    return std::unexpected(*st.error());
  }
  out.reserve(root->children.size());
  for (const pj::Node& item : root->children) {
    CoinJSON c;
    pj::Codec<CoinJSON>::Decode(item, c, st);
    out.push_back(Coin{std::move(c.Denom), std::move(c.Amount.value)});
  }
  if (st.error()) return std::unexpected(*st.error());
  return out;
}

}  // namespace framework::types
