#include "framework/x/staking/types/delegation.h"

#include <fmt/format.h>

#include "framework/types/coin.h"
#include "framework/x/auth/types/yaml.h"
#include "framework/x/staking/types/codec.h"
#include "platform/amino/amino.h"
#include "platform/json/record.h"

namespace framework::x::staking::types {

namespace ft = framework::types;

namespace {

template <class T>
platform::Bytes MustMarshal(const platform::amino::Codec& cdc, const T& v) {
  return cdc.MustMarshalBinaryLengthPrefixed(v);
}

template <class T>
T MustUnmarshal(const platform::amino::Codec& cdc, platform::ByteView bz) {
  T v;
  if (auto r = cdc.UnmarshalBinaryLengthPrefixed(bz, v); !r) throw platform::ErrorPanic(r.error());
  return v;
}

template <class List>
std::string JoinLines(const List& list) {
  std::string out;
  for (const auto& e : list) out += e.String() + "\n";
  return std::string(ft::TrimSpace(out));
}

namespace yaml = framework::x::auth::types::yaml;

// Times as the YAML encoder writes them: RFC 3339 in UTC with the significant fraction digits.
yaml::Node YamlTime(const Time& t) {
  return yaml::Node{yaml::Node::Plain{t.UTC().Format("2006-01-02T15:04:05.999999999Z07:00")}};
}

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// ---------------------------------------------------------------- delegation

Delegation NewDelegation(AccAddress del, ValAddress val, Dec shares) {
  Delegation d;
  d.DelegatorAddress = std::move(del);
  d.ValidatorAddress = std::move(val);
  d.Shares = std::move(shares);
  return d;
}

bool Delegation::Equal(const Delegation& o) const {
  return DelegatorAddress.Equals(o.DelegatorAddress) && ValidatorAddress.Equals(o.ValidatorAddress) &&
         Shares.Equal(o.Shares);
}

std::string Delegation::String() const {
  return fmt::format("Delegation:\n  Delegator: {}\n  Validator: {}\n  Shares:    {}", DelegatorAddress.String(),
                     ValidatorAddress.String(), Shares.String());
}

std::string Delegations::String() const { return JoinLines(*this); }

std::string Delegation::MarshalYAML() const {
  return yaml::Marshal({{"delegator_address", yaml::Node::Text(DelegatorAddress.String())},
                        {"validator_address", yaml::Node::Text(ValidatorAddress.String())},
                        {"shares", yaml::Node::Text(Shares.String())}});
}

std::string StandDelegation::MarshalYAML() const {
  return yaml::Marshal({{"delegator_address", yaml::Node::Text(DelegatorAddress.String())},
                        {"validator_address", yaml::Node::Text(ValidatorAddress.String())},
                        {"shares", yaml::Node::Text(Shares)}});
}

std::string StandDelegation::String() const {
  return fmt::format("Delegation:\n  Delegator: {}\n  Validator: {}\n  Shares:    {}", DelegatorAddress.String(),
                     ValidatorAddress.String(), Shares);
}

// ---------------------------------------------------------------- unbonding delegation

UnbondingDelegationEntry NewUnbondingDelegationEntry(int64_t height, Time completion, Int balance) {
  return UnbondingDelegationEntry{height, completion, balance, balance};
}

UnbondingDelegation NewUnbondingDelegation(AccAddress del, ValAddress val, int64_t height, Time completion,
                                           Int balance) {
  UnbondingDelegation u;
  u.DelegatorAddress = std::move(del);
  u.ValidatorAddress = std::move(val);
  u.Entries.push_back(NewUnbondingDelegationEntry(height, completion, std::move(balance)));
  return u;
}

void UnbondingDelegation::AddEntry(int64_t height, Time completion, Int balance) {
  Entries.push_back(NewUnbondingDelegationEntry(height, completion, std::move(balance)));
}

void UnbondingDelegation::RemoveEntry(size_t i) { Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(i)); }

bool UnbondingDelegation::Equal(const UnbondingDelegation& o) const {
  return ModuleCdc().MustMarshalBinaryLengthPrefixed(*this) == ModuleCdc().MustMarshalBinaryLengthPrefixed(o);
}

std::string UnbondingDelegation::String() const {
  std::string out = fmt::format(
      "Unbonding Delegations between:\n  Delegator:                 {}\n  Validator:                 {}\n\tEntries:",
      DelegatorAddress.String(), ValidatorAddress.String());
  for (size_t i = 0; i < Entries.size(); ++i) {
    const auto& e = Entries[i];
    out += fmt::format(
        "    Unbonding Delegation {}:\n      Creation Height:           {}\n      Min time to unbond (unix): {}\n"
        "      Expected balance:          {}",
        i, e.CreationHeight, e.CompletionTime.String(), e.Balance.String());
  }
  return out;
}

std::string UnbondingDelegations::String() const { return JoinLines(*this); }

std::string UnbondingDelegation::MarshalYAML() const {
  yaml::List entries;
  for (const auto& e : Entries) {
    entries.push_back(yaml::Node{yaml::Map{{"creation_height", yaml::Node::Number(e.CreationHeight)},
                                           {"completion_time", YamlTime(e.CompletionTime)},
                                           {"initial_balance", yaml::Node::Text(e.InitialBalance.String())},
                                           {"balance", yaml::Node::Text(e.Balance.String())}}});
  }
  return yaml::Marshal({{"delegator_address", yaml::Node::Text(DelegatorAddress.String())},
                        {"validator_address", yaml::Node::Text(ValidatorAddress.String())},
                        {"entries", yaml::Node{std::move(entries)}}});
}

// ---------------------------------------------------------------- redelegation

RedelegationEntry NewRedelegationEntry(int64_t height, Time completion, Int balance, Dec sharesDst) {
  return RedelegationEntry{height, completion, std::move(balance), std::move(sharesDst)};
}

Redelegation NewRedelegation(AccAddress del, ValAddress src, ValAddress dst, int64_t height, Time completion,
                             Int balance, Dec sharesDst) {
  Redelegation r;
  r.DelegatorAddress = std::move(del);
  r.ValidatorSrcAddress = std::move(src);
  r.ValidatorDstAddress = std::move(dst);
  r.Entries.push_back(NewRedelegationEntry(height, completion, std::move(balance), std::move(sharesDst)));
  return r;
}

void Redelegation::AddEntry(int64_t height, Time completion, Int balance, Dec sharesDst) {
  Entries.push_back(NewRedelegationEntry(height, completion, std::move(balance), std::move(sharesDst)));
}

void Redelegation::RemoveEntry(size_t i) { Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(i)); }

bool Redelegation::Equal(const Redelegation& o) const {
  return ModuleCdc().MustMarshalBinaryLengthPrefixed(*this) == ModuleCdc().MustMarshalBinaryLengthPrefixed(o);
}

namespace {
std::string RedHead(const AccAddress& del, const ValAddress& src, const ValAddress& dst) {
  return fmt::format(
      "Redelegations between:\n  Delegator:                 {}\n  Source Validator:          {}\n"
      "  Destination Validator:     {}\n  Entries:\n",
      del.String(), src.String(), dst.String());
}
}  // namespace

std::string Redelegation::String() const {
  std::string out = RedHead(DelegatorAddress, ValidatorSrcAddress, ValidatorDstAddress);
  for (size_t i = 0; i < Entries.size(); ++i) {
    const auto& e = Entries[i];
    out += fmt::format(
        "    Redelegation Entry #{}:\n      Creation height:           {}\n      Min time to unbond (unix): {}\n"
        "      Dest Shares:               {}\n",
        i, e.CreationHeight, e.CompletionTime.String(), e.SharesDst.String());
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string Redelegations::String() const { return JoinLines(*this); }

std::string Redelegation::MarshalYAML() const {
  yaml::List entries;
  for (const auto& e : Entries) {
    entries.push_back(yaml::Node{yaml::Map{{"creation_height", yaml::Node::Number(e.CreationHeight)},
                                           {"completion_time", YamlTime(e.CompletionTime)},
                                           {"initial_balance", yaml::Node::Text(e.InitialBalance.String())},
                                           {"shares_dst", yaml::Node::Text(e.SharesDst.String())}}});
  }
  return yaml::Marshal({{"delegator_address", yaml::Node::Text(DelegatorAddress.String())},
                        {"validator_src_address", yaml::Node::Text(ValidatorSrcAddress.String())},
                        {"validator_dst_address", yaml::Node::Text(ValidatorDstAddress.String())},
                        {"entries", yaml::Node{std::move(entries)}}});
}

// ---------------------------------------------------------------- answers

DelegationResponse NewDelegationResp(AccAddress del, ValAddress val, const Dec& shares, const Coin& balance) {
  DelegationResponse r;
  r.Delegation.DelegatorAddress = std::move(del);
  r.Delegation.ValidatorAddress = std::move(val);
  r.Delegation.Shares = ft::FormatDes2String(shares);
  r.Balance = ft::FormatCoin2Stand(balance);
  return r;
}

std::string DelegationResponse::String() const {
  return fmt::format("{}\n  Balance:   {}", Delegation.String(), Balance.String());
}

std::string DelegationResponses::String() const { return JoinLines(*this); }

namespace {

// The plain JSON forms of the two answers: 64-bit numbers bare, amounts and addresses as text.
struct StandCoinJSON {
  std::string denom;
  std::string amount;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("types.StandardCoin", j::Field("denom", &StandCoinJSON::denom),
                     j::Field("amount", &StandCoinJSON::amount));
  }
};

struct DelegationResponseJSON {
  std::string delegator_address;
  std::string validator_address;
  std::string shares;
  StandCoinJSON balance;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("types.DelegationResponse",
                     j::Field("delegator_address", &DelegationResponseJSON::delegator_address),
                     j::Field("validator_address", &DelegationResponseJSON::validator_address),
                     j::Field("shares", &DelegationResponseJSON::shares),
                     j::Field("balance", &DelegationResponseJSON::balance));
  }
};

struct RedEntryJSON {
  int64_t creation_height = 0;
  Time completion_time;
  std::string initial_balance;
  std::string shares_dst;
  std::string balance;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("types.RedelegationEntryResponse",
                     j::Field("creation_height", &RedEntryJSON::creation_height),
                     j::Field("completion_time", &RedEntryJSON::completion_time),
                     j::Field("initial_balance", &RedEntryJSON::initial_balance),
                     j::Field("shares_dst", &RedEntryJSON::shares_dst), j::Field("balance", &RedEntryJSON::balance));
  }
};

struct RedResponseJSON {
  std::string delegator_address;
  std::string validator_src_address;
  std::string validator_dst_address;
  std::optional<std::vector<RedEntryJSON>> entries;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("types.RedelegationResponse",
                     j::Field("delegator_address", &RedResponseJSON::delegator_address),
                     j::Field("validator_src_address", &RedResponseJSON::validator_src_address),
                     j::Field("validator_dst_address", &RedResponseJSON::validator_dst_address),
                     j::Field("entries", &RedResponseJSON::entries));
  }
};

template <class T, class F>
platform::Result<T> ParseWith(std::string_view text, F&& parse) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  return std::move(*v);
}

platform::Result<Int> ParseInt(const std::string& s) {
  Int i;
  if (auto r = i.UnmarshalAmino(s); !r) return std::unexpected(r.error());
  return i;
}

platform::Result<Dec> ParseDec(const std::string& s) {
  Dec d;
  if (auto r = d.UnmarshalAmino(s); !r) {
    auto p = Dec::NewDecFromStr(s);
    if (!p) return std::unexpected(p.error());
    return *p;
  }
  return d;
}

}  // namespace

platform::Result<std::string> DelegationResponse::MarshalJSON() const {
  DelegationResponseJSON j{Delegation.DelegatorAddress.String(), Delegation.ValidatorAddress.String(),
                           Delegation.Shares, StandCoinJSON{Balance.Denom, Balance.Amount}};
  return platform::json::Marshal(j);
}

platform::Result<void> DelegationResponse::UnmarshalJSON(std::string_view json) {
  DelegationResponseJSON j;
  if (auto r = platform::json::Unmarshal(json, j); !r) return r;
  auto del = ft::AccAddressFromBech32(j.delegator_address);
  if (!del) return std::unexpected(del.error());
  auto val = ft::ValAddressFromBech32(j.validator_address);
  if (!val) return std::unexpected(val.error());
  Delegation.DelegatorAddress = std::move(*del);
  Delegation.ValidatorAddress = std::move(*val);
  Delegation.Shares = std::move(j.shares);
  Balance = StandardCoin{std::move(j.balance.denom), std::move(j.balance.amount)};
  return {};
}

RedelegationEntryResponse NewRedelegationEntryResponse(int64_t height, Time completion, Dec sharesDst,
                                                       Int initialBalance, Int balance) {
  return RedelegationEntryResponse{NewRedelegationEntry(height, completion, std::move(initialBalance),
                                                        std::move(sharesDst)),
                                   std::move(balance)};
}

RedelegationResponse NewRedelegationResponse(AccAddress del, ValAddress src, ValAddress dst,
                                             std::vector<RedelegationEntryResponse> entries) {
  RedelegationResponse r;
  r.Redelegation.DelegatorAddress = std::move(del);
  r.Redelegation.ValidatorSrcAddress = std::move(src);
  r.Redelegation.ValidatorDstAddress = std::move(dst);
  r.Entries = std::move(entries);
  return r;
}

std::string RedelegationResponse::String() const {
  std::string out =
      RedHead(Redelegation.DelegatorAddress, Redelegation.ValidatorSrcAddress, Redelegation.ValidatorDstAddress);
  for (size_t i = 0; i < Entries.size(); ++i) {
    const auto& e = Entries[i];
    out += fmt::format(
        "    Redelegation Entry #{}:\n      Creation height:           {}\n      Min time to unbond (unix): {}\n"
        "      Initial Balance:           {}\n      Shares:                    {}\n"
        "      Balance:                   {}\n",
        i, e.Entry.CreationHeight, e.Entry.CompletionTime.String(), e.Entry.InitialBalance.String(),
        e.Entry.SharesDst.String(), e.Balance.String());
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string RedelegationResponses::String() const { return JoinLines(*this); }

platform::Result<std::string> RedelegationResponse::MarshalJSON() const {
  RedResponseJSON j{Redelegation.DelegatorAddress.String(), Redelegation.ValidatorSrcAddress.String(),
                    Redelegation.ValidatorDstAddress.String(), std::nullopt};
  // A record without entries writes null, as an absent list does.
  if (!Entries.empty()) {
    j.entries.emplace();
    for (const auto& e : Entries) {
      j.entries->push_back(RedEntryJSON{e.Entry.CreationHeight, e.Entry.CompletionTime,
                                        e.Entry.InitialBalance.String(), e.Entry.SharesDst.String(),
                                        e.Balance.String()});
    }
  }
  return platform::json::Marshal(j);
}

platform::Result<void> RedelegationResponse::UnmarshalJSON(std::string_view json) {
  RedResponseJSON j;
  if (auto r = platform::json::Unmarshal(json, j); !r) return r;
  auto del = ft::AccAddressFromBech32(j.delegator_address);
  if (!del) return std::unexpected(del.error());
  auto src = ft::ValAddressFromBech32(j.validator_src_address);
  if (!src) return std::unexpected(src.error());
  auto dst = ft::ValAddressFromBech32(j.validator_dst_address);
  if (!dst) return std::unexpected(dst.error());
  std::vector<RedelegationEntryResponse> entries;
  if (j.entries) {
    for (auto& e : *j.entries) {
      auto ib = ParseInt(e.initial_balance);
      if (!ib) return std::unexpected(ib.error());
      auto sd = ParseDec(e.shares_dst);
      if (!sd) return std::unexpected(sd.error());
      auto b = ParseInt(e.balance);
      if (!b) return std::unexpected(b.error());
      entries.push_back(NewRedelegationEntryResponse(e.creation_height, e.completion_time, *sd, *ib, *b));
    }
  }
  *this = NewRedelegationResponse(std::move(*del), std::move(*src), std::move(*dst), std::move(entries));
  return {};
}

// ---------------------------------------------------------------- historical info

HistoricalInfo NewHistoricalInfo(engine::types::Header header, std::vector<Validator> valSet) {
  Validators vs(valSet.begin(), valSet.end());
  vs.Sort();
  return HistoricalInfo{std::move(header), std::vector<Validator>(vs.begin(), vs.end())};
}

// ---------------------------------------------------------------- stored forms

platform::Bytes MustMarshalDelegation(const platform::amino::Codec& cdc, const Delegation& d) {
  return MustMarshal(cdc, d);
}
Delegation MustUnmarshalDelegation(const platform::amino::Codec& cdc, platform::ByteView bz) {
  return MustUnmarshal<Delegation>(cdc, bz);
}
platform::Bytes MustMarshalUBD(const platform::amino::Codec& cdc, const UnbondingDelegation& u) {
  return MustMarshal(cdc, u);
}
UnbondingDelegation MustUnmarshalUBD(const platform::amino::Codec& cdc, platform::ByteView bz) {
  return MustUnmarshal<UnbondingDelegation>(cdc, bz);
}
platform::Bytes MustMarshalRED(const platform::amino::Codec& cdc, const Redelegation& r) {
  return MustMarshal(cdc, r);
}
Redelegation MustUnmarshalRED(const platform::amino::Codec& cdc, platform::ByteView bz) {
  return MustUnmarshal<Redelegation>(cdc, bz);
}
platform::Bytes MustMarshalHistoricalInfo(const platform::amino::Codec& cdc, const HistoricalInfo& h) {
  return MustMarshal(cdc, h);
}
HistoricalInfo MustUnmarshalHistoricalInfo(const platform::amino::Codec& cdc, platform::ByteView bz) {
  return MustUnmarshal<HistoricalInfo>(cdc, bz);
}

}  // namespace framework::x::staking::types
