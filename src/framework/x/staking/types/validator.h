// The validator record and its companions (description, commission rates, commission, pool),
// their validity rules and text forms, and the pure operations on a validator: the exchange
// between tokens and delegator shares, consensus power, status and the update for the engine.
//
// Records are values: every operation that changes one returns the changed copy and the caller
// stores it. `Int` and `Dec` are immutable. A validator's JSON writes its consensus key as bech32
// text under the "zulnvalconspub" prefix; its binary form carries the key as the registered key
// type it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/crypto/crypto.h"
#include "framework/types/address.h"
#include "framework/types/dec.h"
#include "framework/types/dec_amino.h"
#include "framework/types/int.h"
#include "framework/types/staking.h"
#include "platform/amino/fields.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace platform::amino {
class Codec;
}

namespace framework::x::staking::types {

using framework::types::AccAddress;
using framework::types::BondStatus;
using framework::types::ConsAddress;
using framework::types::Dec;
using framework::types::Int;
using framework::types::ValAddress;
using Time = platform::gotext::Time;
using engine::crypto::PubKeyPtr;

inline constexpr size_t MaxMonikerLength = 70;
inline constexpr size_t MaxIdentityLength = 140;
inline constexpr size_t MaxWebsiteLength = 280;
inline constexpr size_t MaxSecurityContactLength = 280;
inline constexpr size_t MaxDetailsLength = 3000;
inline constexpr const char* DoNotModifyDesc = "[do-not-modify]";

// 1970-01-01T00:00:00Z: the commission update time and unbonding time of a new validator.
Time UnixEpoch();

struct Description {
  std::string Moniker;
  std::string Identity;
  std::string Website;
  std::string SecurityContact;
  std::string Details;

  bool operator==(const Description&) const = default;

  // The description unchanged when every field fits; else the "invalid request" error of the
  // first field (in field order) that is longer than its maximum in bytes.
  platform::Result<Description> EnsureLength() const;
  // Fields of `d2` that read "[do-not-modify]" keep this description's value; the merge then
  // passes EnsureLength.
  platform::Result<Description> UpdateDescription(const Description& d2) const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Description", a::Field(1, "moniker", &Description::Moniker),
                     a::Field(2, "identity", &Description::Identity),
                     a::Field(3, "website", &Description::Website),
                     a::Field(4, "security_contact", &Description::SecurityContact),
                     a::Field(5, "details", &Description::Details));
  }
};
Description NewDescription(std::string moniker, std::string identity, std::string website,
                           std::string securityContact, std::string details);

struct CommissionRates {
  Dec Rate;
  Dec MaxRate;
  Dec MaxChangeRate;

  // Staking errors 9, 10, 9, 11, 13, 14 in this order of checks; zero passes everywhere.
  platform::Result<void> Validate() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CommissionRates", a::Field(1, "rate", &CommissionRates::Rate),
                     a::Field(2, "max_rate", &CommissionRates::MaxRate),
                     a::Field(3, "max_change_rate", &CommissionRates::MaxChangeRate));
  }
};
CommissionRates NewCommissionRates(Dec rate, Dec maxRate, Dec maxChangeRate);

struct Commission {
  CommissionRates Rates;
  Time UpdateTime;

  // Equal rates and the same instant.
  bool Equal(const Commission& o) const;
  // A change of Rate at `blockTime`: errors 12, 9, 11, 15 in this order.
  platform::Result<void> ValidateNewRate(const Dec& newRate, const Time& blockTime) const;
  // "rate: %s, maxRate: %s, maxChangeRate: %s, updateTime: %s".
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Commission", a::Field(1, "commission_rates", &Commission::Rates),
                     a::Field(2, "update_time", &Commission::UpdateTime));
  }
};
Commission NewCommission(Dec rate, Dec maxRate, Dec maxChangeRate);
Commission NewCommissionWithTime(Dec rate, Dec maxRate, Dec maxChangeRate, Time updateTime);

// The read-only view of a validator that other modules get.
class ValidatorI {
 public:
  virtual ~ValidatorI() = default;
  virtual Int GetBondedTokens() const = 0;
  virtual Dec GetCommission() const = 0;
  virtual ConsAddress GetConsAddr() const = 0;
  virtual PubKeyPtr GetConsPubKey() const = 0;
  virtual int64_t GetConsensusPower() const = 0;
  virtual Dec GetDelegatorShares() const = 0;
  virtual Int GetMinSelfDelegation() const = 0;
  virtual std::string GetMoniker() const = 0;
  virtual ValAddress GetOperator() const = 0;
  virtual BondStatus GetStatus() const = 0;
  virtual Int GetTokens() const = 0;
  virtual bool IsBonded() const = 0;
  virtual bool IsJailed() const = 0;
  virtual bool IsUnbonded() const = 0;
  virtual bool IsUnbonding() const = 0;
  virtual platform::Result<Dec> SharesFromTokens(const Int& amt) const = 0;
  virtual platform::Result<Dec> SharesFromTokensTruncated(const Int& amt) const = 0;
  virtual Dec TokensFromShares(const Dec& shares) const = 0;
  virtual Dec TokensFromSharesRoundUp(const Dec& shares) const = 0;
  virtual Dec TokensFromSharesTruncated(const Dec& shares) const = 0;
};
using ValidatorIPtr = std::shared_ptr<const ValidatorI>;

class Validator final : public ValidatorI {
 public:
  ValAddress OperatorAddress;
  PubKeyPtr ConsPubKey;
  bool Jailed = false;
  BondStatus Status = BondStatus::Unbonded;
  Int Tokens;
  Dec DelegatorShares;
  types::Description Description;
  int64_t UnbondingHeight = 0;
  Time UnbondingCompletionTime;
  types::Commission Commission;
  Int MinSelfDelegation;

  // --- the view
  Int GetBondedTokens() const override { return BondedTokens(); }
  Dec GetCommission() const override { return Commission.Rates.Rate; }
  ConsAddress GetConsAddr() const override { return ConsAddr(); }
  PubKeyPtr GetConsPubKey() const override { return ConsPubKey; }
  int64_t GetConsensusPower() const override { return ConsensusPower(); }
  Dec GetDelegatorShares() const override { return DelegatorShares; }
  Int GetMinSelfDelegation() const override { return MinSelfDelegation; }
  std::string GetMoniker() const override { return Description.Moniker; }
  ValAddress GetOperator() const override { return OperatorAddress; }
  BondStatus GetStatus() const override { return Status; }
  Int GetTokens() const override { return Tokens; }
  bool IsBonded() const override { return Status == BondStatus::Bonded; }
  bool IsJailed() const override { return Jailed; }
  bool IsUnbonded() const override { return Status == BondStatus::Unbonded; }
  bool IsUnbonding() const override { return Status == BondStatus::Unbonding; }
  // Zero tokens: error 26. Else DelegatorShares × amt, raw-divided by Tokens (truncated).
  platform::Result<Dec> SharesFromTokens(const Int& amt) const override;
  // Zero tokens: error 26. Else DelegatorShares × amt QuoTruncate Tokens.
  platform::Result<Dec> SharesFromTokensTruncated(const Int& amt) const override;
  // shares × Tokens / DelegatorShares, rounded half to even / up / truncated at 18 decimals.
  Dec TokensFromShares(const Dec& shares) const override;
  Dec TokensFromSharesRoundUp(const Dec& shares) const override;
  Dec TokensFromSharesTruncated(const Dec& shares) const override;

  // --- status, identity, power
  ConsAddress ConsAddr() const;
  Int BondedTokens() const;
  int64_t ConsensusPower() const;
  int64_t PotentialConsensusPower() const;
  bool InvalidExRate() const;
  Validator UpdateStatus(BondStatus s) const;
  // Raises "unknown pubkey type: ..." for a key kind the engine does not take.
  engine::abci::types::ValidatorUpdate ABCIValidatorUpdate() const;
  engine::abci::types::ValidatorUpdate ABCIValidatorUpdateZero() const;

  // --- token and share changes (values; see the rules in the .cpp)
  // The issued shares: `amount` while there are no shares, else SharesFromTokens (raises when
  // the validator has shares but no tokens).
  std::pair<Validator, Dec> AddTokensFromDel(const Int& amount) const;
  // Raises on a negative amount or one above Tokens.
  Validator RemoveTokens(const Int& tokens) const;
  // The last shares take every token; otherwise TokensFromShares truncated.
  std::pair<Validator, Int> RemoveDelShares(const Dec& delShares) const;
  // Validates the rates (errors 9 to 14) and replaces the commission.
  platform::Result<Validator> SetInitialCommission(const types::Commission& c) const;

  // The multi-line text form; raises when the key has no bech32 form.
  std::string String() const;
  // The bech form: the record with the key as "zulnvalconspub" bech32 text, through the
  // framework's JSON codec.
  platform::Result<std::string> MarshalJSON() const;
  // On any error the record is left unchanged.
  platform::Result<void> UnmarshalJSON(std::string_view json);
  // A YAML document of the untagged record (keys are the field names in lower case).
  std::string MarshalYAML() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Validator", a::Field(1, "operator_address", &Validator::OperatorAddress),
                     a::Field(2, "consensus_pubkey", &Validator::ConsPubKey),
                     a::Field(3, "jailed", &Validator::Jailed), a::Field(4, "status", &Validator::Status),
                     a::Field(5, "tokens", &Validator::Tokens),
                     a::Field(6, "delegator_shares", &Validator::DelegatorShares),
                     a::Field(7, "description", &Validator::Description),
                     a::Field(8, "unbonding_height", &Validator::UnbondingHeight),
                     a::Field(9, "unbonding_time", &Validator::UnbondingCompletionTime),
                     a::Field(10, "commission", &Validator::Commission),
                     a::Field(11, "min_self_delegation", &Validator::MinSelfDelegation));
  }
};

// Unbonded, not jailed, zero tokens and shares, epoch times, zero commission, minimum 1.
Validator NewValidator(ValAddress operatorAddr, PubKeyPtr pubKey, Description description);

// Equal keys, operators, statuses, tokens, shares, descriptions and commissions.
bool TestEquivalent(const Validator& a, const Validator& b);

// A list of validators; sorts by operator address bytes.
struct Validators : std::vector<Validator> {
  using std::vector<Validator>::vector;
  void Sort();
  // Every validator's text and a line feed, trimmed.
  std::string String() const;
};
std::vector<ValidatorIPtr> ToSDKValidators(const std::vector<Validator>& vals);

// Stored bytes: the length-prefixed binary form. Both raise the codec's error.
platform::Bytes MustMarshalValidator(const platform::amino::Codec& cdc, const Validator& v);
Validator MustUnmarshalValidator(const platform::amino::Codec& cdc, platform::ByteView bz);
platform::Result<Validator> UnmarshalValidator(const platform::amino::Codec& cdc, platform::ByteView bz);

struct Pool {
  Int NotBondedTokens;
  Int BondedTokens;
  // "Pool:\t\n  Not Bonded Tokens:  %s\t\n  Bonded Tokens:      %s".
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Pool", a::Field(1, "not_bonded_tokens", &Pool::NotBondedTokens),
                     a::Field(2, "bonded_tokens", &Pool::BondedTokens));
  }
};
Pool NewPool(Int notBonded, Int bonded);

}  // namespace framework::x::staking::types
