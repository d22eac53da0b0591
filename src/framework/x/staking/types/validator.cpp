#include "framework/x/staking/types/validator.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/types/protobuf.h"
#include "framework/types/coin.h"
#include "framework/codec/codec.h"
#include "framework/types/errors/errors.h"
#include "framework/x/auth/types/yaml.h"
#include "framework/x/staking/types/errors.h"
#include "platform/amino/amino.h"

namespace framework::x::staking::types {

namespace errs = framework::types::errors;
namespace ft = framework::types;
namespace yaml = auth::types::yaml;

Time UnixEpoch() { return Time::Unix(0, 0); }

// ---------------------------------------------------------------- description

Description NewDescription(std::string moniker, std::string identity, std::string website,
                           std::string securityContact, std::string details) {
  return Description{std::move(moniker), std::move(identity), std::move(website), std::move(securityContact),
                     std::move(details)};
}

platform::Result<Description> Description::EnsureLength() const {
  struct Check {
    const std::string* field;
    size_t max;
    const char* name;
  };
  const Check checks[] = {{&Moniker, MaxMonikerLength, "moniker"},
                          {&Identity, MaxIdentityLength, "identity"},
                          {&Website, MaxWebsiteLength, "website"},
                          {&SecurityContact, MaxSecurityContactLength, "security contact"},
                          {&Details, MaxDetailsLength, "details"}};
  for (const auto& c : checks) {
    if (c.field->size() > c.max) {
      return platform::Err(errs::Wrapf(
          errs::ErrInvalidRequest, fmt::format("invalid {} length; got: {}, max: {}", c.name, c.field->size(), c.max)));
    }
  }
  return *this;
}

platform::Result<Description> Description::UpdateDescription(const Description& d2) const {
  Description d = d2;
  if (d.Moniker == DoNotModifyDesc) d.Moniker = Moniker;
  if (d.Identity == DoNotModifyDesc) d.Identity = Identity;
  if (d.Website == DoNotModifyDesc) d.Website = Website;
  if (d.SecurityContact == DoNotModifyDesc) d.SecurityContact = SecurityContact;
  if (d.Details == DoNotModifyDesc) d.Details = Details;
  return d.EnsureLength();
}

// ---------------------------------------------------------------- commission

CommissionRates NewCommissionRates(Dec rate, Dec maxRate, Dec maxChangeRate) {
  return CommissionRates{std::move(rate), std::move(maxRate), std::move(maxChangeRate)};
}

platform::Result<void> CommissionRates::Validate() const {
  const Dec one = Dec::OneDec();
  if (MaxRate.IsNegative()) return platform::Err(ErrCommissionNegative);
  if (MaxRate.GT(one)) return platform::Err(ErrCommissionHuge);
  if (Rate.IsNegative()) return platform::Err(ErrCommissionNegative);
  if (Rate.GT(MaxRate)) return platform::Err(ErrCommissionGTMaxRate);
  if (MaxChangeRate.IsNegative()) return platform::Err(ErrCommissionChangeRateNegative);
  if (MaxChangeRate.GT(MaxRate)) return platform::Err(ErrCommissionChangeRateGTMaxRate);
  return {};
}

Commission NewCommission(Dec rate, Dec maxRate, Dec maxChangeRate) {
  return NewCommissionWithTime(std::move(rate), std::move(maxRate), std::move(maxChangeRate), UnixEpoch());
}

Commission NewCommissionWithTime(Dec rate, Dec maxRate, Dec maxChangeRate, Time updateTime) {
  return Commission{NewCommissionRates(std::move(rate), std::move(maxRate), std::move(maxChangeRate)),
                    updateTime.UTC()};
}

bool Commission::Equal(const Commission& o) const {
  return Rates.Rate.Equal(o.Rates.Rate) && Rates.MaxRate.Equal(o.Rates.MaxRate) &&
         Rates.MaxChangeRate.Equal(o.Rates.MaxChangeRate) && UpdateTime.Equal(o.UpdateTime);
}

platform::Result<void> Commission::ValidateNewRate(const Dec& newRate, const Time& blockTime) const {
  // Hours as a float, the way the elapsed duration is compared with a day.
  const int64_t ns = blockTime.Sub(UpdateTime);
  const int64_t hourNs = int64_t{3600} * 1'000'000'000;
  const double hours = static_cast<double>(ns / hourNs) + static_cast<double>(ns % hourNs) / 3.6e12;
  if (hours < 24) return platform::Err(ErrCommissionUpdateTime);
  if (newRate.IsNegative()) return platform::Err(ErrCommissionNegative);
  if (newRate.GT(Rates.MaxRate)) return platform::Err(ErrCommissionGTMaxRate);
  if (newRate.Sub(Rates.Rate).GT(Rates.MaxChangeRate)) return platform::Err(ErrCommissionGTMaxChangeRate);
  return {};
}

std::string Commission::String() const {
  return fmt::format("rate: {}, maxRate: {}, maxChangeRate: {}, updateTime: {}", Rates.Rate.String(),
                     Rates.MaxRate.String(), Rates.MaxChangeRate.String(), UpdateTime.String());
}

// ---------------------------------------------------------------- validator

Validator NewValidator(ValAddress operatorAddr, PubKeyPtr pubKey, Description description) {
  Validator v;
  v.OperatorAddress = std::move(operatorAddr);
  v.ConsPubKey = std::move(pubKey);
  v.Jailed = false;
  v.Status = BondStatus::Unbonded;
  v.Tokens = Int::ZeroInt();
  v.DelegatorShares = Dec::ZeroDec();
  v.Description = std::move(description);
  v.UnbondingHeight = 0;
  v.UnbondingCompletionTime = UnixEpoch();
  v.Commission = NewCommission(Dec::ZeroDec(), Dec::ZeroDec(), Dec::ZeroDec());
  v.MinSelfDelegation = Int::OneInt();
  return v;
}

ConsAddress Validator::ConsAddr() const {
  if (!ConsPubKey) return ConsAddress();
  auto a = ConsPubKey->Address();
  return ConsAddress(platform::Bytes(a.begin(), a.end()));
}

Int Validator::BondedTokens() const { return IsBonded() ? Tokens : Int::ZeroInt(); }

int64_t Validator::ConsensusPower() const { return IsBonded() ? PotentialConsensusPower() : 0; }

int64_t Validator::PotentialConsensusPower() const { return ft::TokensToConsensusPower(Tokens); }

bool Validator::InvalidExRate() const { return Tokens.IsZero() && DelegatorShares.IsPositive(); }

Validator Validator::UpdateStatus(BondStatus s) const {
  Validator v = *this;
  v.Status = s;
  return v;
}

engine::abci::types::ValidatorUpdate Validator::ABCIValidatorUpdate() const {
  engine::abci::types::ValidatorUpdate u;
  u.PubKey = engine::types::tm2pb::PubKey(*ConsPubKey);
  u.Power = ConsensusPower();
  return u;
}

engine::abci::types::ValidatorUpdate Validator::ABCIValidatorUpdateZero() const {
  engine::abci::types::ValidatorUpdate u;
  u.PubKey = engine::types::tm2pb::PubKey(*ConsPubKey);
  u.Power = 0;
  return u;
}

Dec Validator::TokensFromShares(const Dec& shares) const {
  return shares.MulInt(Tokens).Quo(DelegatorShares);
}
Dec Validator::TokensFromSharesTruncated(const Dec& shares) const {
  return shares.MulInt(Tokens).QuoTruncate(DelegatorShares);
}
Dec Validator::TokensFromSharesRoundUp(const Dec& shares) const {
  return shares.MulInt(Tokens).QuoRoundUp(DelegatorShares);
}

platform::Result<Dec> Validator::SharesFromTokens(const Int& amt) const {
  if (Tokens.IsZero()) return platform::Err(ErrInsufficientShares);
  return DelegatorShares.MulInt(amt).QuoInt(Tokens);
}

platform::Result<Dec> Validator::SharesFromTokensTruncated(const Int& amt) const {
  if (Tokens.IsZero()) return platform::Err(ErrInsufficientShares);
  return DelegatorShares.MulInt(amt).QuoTruncate(Tokens.ToDec());
}

std::pair<Validator, Dec> Validator::AddTokensFromDel(const Int& amount) const {
  Dec issued;
  if (DelegatorShares.IsZero()) {
    issued = amount.ToDec();
  } else {
    auto s = SharesFromTokens(amount);
    if (!s) throw platform::ErrorPanic(s.error());
    issued = *s;
  }
  Validator v = *this;
  v.Tokens = Tokens.Add(amount);
  v.DelegatorShares = DelegatorShares.Add(issued);
  return {std::move(v), std::move(issued)};
}

Validator Validator::RemoveTokens(const Int& tokens) const {
  if (tokens.IsNegative()) {
    throw platform::Panic(fmt::format("should not happen: trying to remove negative tokens {}", tokens.String()));
  }
  if (Tokens.LT(tokens)) {
    throw platform::Panic(fmt::format("should not happen: only have {} tokens, trying to remove {}", Tokens.String(),
                                      tokens.String()));
  }
  Validator v = *this;
  v.Tokens = Tokens.Sub(tokens);
  return v;
}

std::pair<Validator, Int> Validator::RemoveDelShares(const Dec& delShares) const {
  Dec remaining = DelegatorShares.Sub(delShares);
  Validator v = *this;
  Int issued;
  if (remaining.IsZero()) {
    issued = Tokens;
    v.Tokens = Int::ZeroInt();
  } else {
    issued = TokensFromShares(delShares).TruncateInt();
    v.Tokens = Tokens.Sub(issued);
    if (v.Tokens.IsNegative()) throw platform::Panic("attempting to remove more tokens than available in validator");
  }
  v.DelegatorShares = std::move(remaining);
  return {std::move(v), std::move(issued)};
}

platform::Result<Validator> Validator::SetInitialCommission(const types::Commission& c) const {
  if (auto r = c.Rates.Validate(); !r) return std::unexpected(r.error());
  Validator v = *this;
  v.Commission = c;
  return v;
}

namespace {

std::string ConsKeyText(const PubKeyPtr& key) {
  if (!key) throw platform::Panic("validator has no consensus key");
  auto s = ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeConsPub, *key);
  if (!s) throw platform::ErrorPanic(s.error());
  return *s;
}

// The JSON form: the record with its consensus key as bech32 text.
struct BechValidator {
  ValAddress OperatorAddress;
  std::string ConsPubKey;
  bool Jailed = false;
  BondStatus Status = BondStatus::Unbonded;
  Int Tokens;
  Dec DelegatorShares;
  types::Description Description;
  int64_t UnbondingHeight = 0;
  Time UnbondingCompletionTime;
  types::Commission Commission;
  Int MinSelfDelegation;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.bechValidator", a::Field(1, "operator_address", &BechValidator::OperatorAddress),
                     a::Field(2, "consensus_pubkey", &BechValidator::ConsPubKey),
                     a::Field(3, "jailed", &BechValidator::Jailed), a::Field(4, "status", &BechValidator::Status),
                     a::Field(5, "tokens", &BechValidator::Tokens),
                     a::Field(6, "delegator_shares", &BechValidator::DelegatorShares),
                     a::Field(7, "description", &BechValidator::Description),
                     a::Field(8, "unbonding_height", &BechValidator::UnbondingHeight),
                     a::Field(9, "unbonding_time", &BechValidator::UnbondingCompletionTime),
                     a::Field(10, "commission", &BechValidator::Commission),
                     a::Field(11, "min_self_delegation", &BechValidator::MinSelfDelegation));
  }
};

}  // namespace

platform::Result<std::string> Validator::MarshalJSON() const {
  if (!ConsPubKey) return platform::Err("validator has no consensus key");
  auto key = ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeConsPub, *ConsPubKey);
  if (!key) return std::unexpected(key.error());
  BechValidator b{OperatorAddress, std::move(*key), Jailed, Status, Tokens, DelegatorShares, Description,
                  UnbondingHeight, UnbondingCompletionTime, Commission, MinSelfDelegation};
  return codec::Cdc().MarshalJSON(b);
}

platform::Result<void> Validator::UnmarshalJSON(std::string_view json) {
  BechValidator b;
  if (auto r = codec::Cdc().UnmarshalJSON(json, b); !r) return r;
  auto key = ft::GetPubKeyFromBech32(ft::Bech32PubKeyTypeConsPub, b.ConsPubKey);
  if (!key) return std::unexpected(key.error());
  OperatorAddress = std::move(b.OperatorAddress);
  ConsPubKey = std::move(*key);
  Jailed = b.Jailed;
  Status = b.Status;
  Tokens = std::move(b.Tokens);
  DelegatorShares = std::move(b.DelegatorShares);
  Description = std::move(b.Description);
  UnbondingHeight = b.UnbondingHeight;
  UnbondingCompletionTime = b.UnbondingCompletionTime;
  Commission = std::move(b.Commission);
  MinSelfDelegation = std::move(b.MinSelfDelegation);
  return {};
}

std::string Validator::MarshalYAML() const {
  const std::string key = ConsKeyText(ConsPubKey);
  const auto& d = Description;
  yaml::Map desc = {{"moniker", yaml::Node::Text(d.Moniker)},
                    {"identity", yaml::Node::Text(d.Identity)},
                    {"website", yaml::Node::Text(d.Website)},
                    {"security_contact", yaml::Node::Text(d.SecurityContact)},
                    {"details", yaml::Node::Text(d.Details)}};
  yaml::Map rates = {{"rate", yaml::Node::Text(Commission.Rates.Rate.String())},
                     {"max_rate", yaml::Node::Text(Commission.Rates.MaxRate.String())},
                     {"max_change_rate", yaml::Node::Text(Commission.Rates.MaxChangeRate.String())}};
  yaml::Map comm = {{"commission_rates", yaml::Node{rates}},
                    {"update_time", yaml::Node{yaml::Node::Plain{Commission.UpdateTime.UTC().Format(
                                        "2006-01-02T15:04:05.999999999Z07:00")}}}};
  return yaml::Marshal({{"operatoraddress", yaml::Node::Text(OperatorAddress.String())},
                        {"conspubkey", yaml::Node::Text(key)},
                        {"jailed", yaml::Node::Bool(Jailed)},
                        {"status", yaml::Node::Number(static_cast<int64_t>(Status))},
                        {"tokens", yaml::Node::Text(Tokens.String())},
                        {"delegatorshares", yaml::Node::Text(DelegatorShares.String())},
                        {"description", yaml::Node{desc}},
                        {"unbondingheight", yaml::Node::Number(UnbondingHeight)},
                        {"unbondingcompletiontime", yaml::Node{yaml::Node::Plain{UnbondingCompletionTime.UTC().Format(
                                                        "2006-01-02T15:04:05.999999999Z07:00")}}},
                        {"commission", yaml::Node{comm}},
                        {"minselfdelegation", yaml::Node::Text(MinSelfDelegation.String())}});
}

std::string Validator::String() const {
  const auto& d = Description;
  return fmt::format(
      "Validator\n  Operator Address:           {}\n  Validator Consensus Pubkey: {}\n  Jailed:                     {}\n"
      "  Status:                     {}\n  Tokens:                     {}\n  Delegator Shares:           {}\n"
      "  Description:                {{{} {} {} {} {}}}\n  Unbonding Height:           {}\n"
      "  Unbonding Completion Time:  {}\n  Minimum Self Delegation:    {}\n  Commission:                 {}",
      OperatorAddress.String(), ConsKeyText(ConsPubKey), Jailed ? "true" : "false", ft::String(Status),
      Tokens.String(), DelegatorShares.String(), d.Moniker, d.Identity, d.Website, d.SecurityContact, d.Details,
      UnbondingHeight, UnbondingCompletionTime.String(), MinSelfDelegation.String(), Commission.String());
}

bool TestEquivalent(const Validator& a, const Validator& b) {
  const bool keys = (a.ConsPubKey && b.ConsPubKey) ? a.ConsPubKey->Equals(*b.ConsPubKey) : a.ConsPubKey == b.ConsPubKey;
  return keys && a.OperatorAddress.Equals(b.OperatorAddress) && a.Status == b.Status && a.Tokens.Equal(b.Tokens) &&
         a.DelegatorShares.Equal(b.DelegatorShares) && a.Description == b.Description &&
         a.Commission.Equal(b.Commission);
}

void Validators::Sort() {
  std::stable_sort(begin(), end(), [](const Validator& a, const Validator& b) {
    auto x = a.OperatorAddress.Bytes();
    auto y = b.OperatorAddress.Bytes();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
}

std::string Validators::String() const {
  std::string out;
  for (const auto& v : *this) out += v.String() + "\n";
  return std::string(ft::TrimSpace(out));
}

std::vector<ValidatorIPtr> ToSDKValidators(const std::vector<Validator>& vals) {
  std::vector<ValidatorIPtr> out;
  out.reserve(vals.size());
  for (const auto& v : vals) out.push_back(std::make_shared<Validator>(v));
  return out;
}

platform::Bytes MustMarshalValidator(const platform::amino::Codec& cdc, const Validator& v) {
  return cdc.MustMarshalBinaryLengthPrefixed(v);
}

platform::Result<Validator> UnmarshalValidator(const platform::amino::Codec& cdc, platform::ByteView bz) {
  Validator v;
  if (auto r = cdc.UnmarshalBinaryLengthPrefixed(bz, v); !r) return std::unexpected(r.error());
  return v;
}

Validator MustUnmarshalValidator(const platform::amino::Codec& cdc, platform::ByteView bz) {
  auto v = UnmarshalValidator(cdc, bz);
  if (!v) throw platform::ErrorPanic(v.error());
  return std::move(*v);
}

Pool NewPool(Int notBonded, Int bonded) { return Pool{std::move(notBonded), std::move(bonded)}; }

std::string Pool::String() const {
  return fmt::format("Pool:\t\n  Not Bonded Tokens:  {}\t\n  Bonded Tokens:      {}", NotBondedTokens.String(),
                     BondedTokens.String());
}

}  // namespace framework::x::staking::types
