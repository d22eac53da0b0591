// Records of stake per delegator: delegations, unbonding delegations and redelegations with their
// entries, the queue elements that name them, the answer records of the queries and the
// historical-info record. Stored records are length-prefixed Amino binary without a type prefix.
// The delegation and redelegation answers write their own plain JSON (64-bit numbers bare).
#pragma once

#include <string>
#include <vector>

#include "engine/types/block.h"
#include "framework/types/coin.h"
#include "framework/types/stand_coin.h"
#include "framework/x/staking/types/validator.h"

namespace framework::x::staking::types {

using framework::types::Coin;
using framework::types::StandardCoin;

// A delegation as other modules see it.
class DelegationI {
 public:
  virtual ~DelegationI() = default;
  virtual AccAddress GetDelegatorAddr() const = 0;
  virtual ValAddress GetValidatorAddr() const = 0;
  virtual Dec GetShares() const = 0;
};
using DelegationIPtr = std::shared_ptr<const DelegationI>;

struct DVPair {
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DVPair", a::Field(1, "DelegatorAddress", &DVPair::DelegatorAddress),
                     a::Field(2, "ValidatorAddress", &DVPair::ValidatorAddress));
  }
};

struct DVVTriplet {
  AccAddress DelegatorAddress;
  ValAddress ValidatorSrcAddress;
  ValAddress ValidatorDstAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DVVTriplet", a::Field(1, "DelegatorAddress", &DVVTriplet::DelegatorAddress),
                     a::Field(2, "ValidatorSrcAddress", &DVVTriplet::ValidatorSrcAddress),
                     a::Field(3, "ValidatorDstAddress", &DVVTriplet::ValidatorDstAddress));
  }
};

// A queue slice: its elements in insertion order.
struct DVPairs {
  std::vector<DVPair> Pairs;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DVPairs", a::Field(1, "pairs", &DVPairs::Pairs));
  }
};
struct DVVTriplets {
  std::vector<DVVTriplet> Triplets;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DVVTriplets", a::Field(1, "triplets", &DVVTriplets::Triplets));
  }
};
struct ValAddresses {
  std::vector<ValAddress> Addresses;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValAddresses", a::Field(1, "addresses", &ValAddresses::Addresses));
  }
};

class Delegation final : public DelegationI {
 public:
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  Dec Shares;

  AccAddress GetDelegatorAddr() const override { return DelegatorAddress; }
  ValAddress GetValidatorAddr() const override { return ValidatorAddress; }
  Dec GetShares() const override { return Shares; }
  bool Equal(const Delegation& o) const;
  std::string String() const;
  // The YAML document, keyed like the JSON form.
  std::string MarshalYAML() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Delegation", a::Field(1, "delegator_address", &Delegation::DelegatorAddress),
                     a::Field(2, "validator_address", &Delegation::ValidatorAddress),
                     a::Field(3, "shares", &Delegation::Shares));
  }
};
Delegation NewDelegation(AccAddress del, ValAddress val, Dec shares);
struct Delegations : std::vector<Delegation> {
  using std::vector<Delegation>::vector;
  std::string String() const;
};

// A delegation with its shares in standard units.
struct StandDelegation {
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  std::string Shares;
  std::string String() const;
  // The YAML document, keyed like the JSON form.
  std::string MarshalYAML() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.StandDelegation",
                     a::Field(1, "delegator_address", &StandDelegation::DelegatorAddress),
                     a::Field(2, "validator_address", &StandDelegation::ValidatorAddress),
                     a::Field(3, "shares", &StandDelegation::Shares));
  }
};

struct UnbondingDelegationEntry {
  int64_t CreationHeight = 0;
  Time CompletionTime;
  Int InitialBalance;
  Int Balance;
  // Completion time at or before `now`.
  bool IsMature(const Time& now) const { return CompletionTime <= now; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.UnbondingDelegationEntry",
                     a::Field(1, "creation_height", &UnbondingDelegationEntry::CreationHeight),
                     a::Field(2, "completion_time", &UnbondingDelegationEntry::CompletionTime),
                     a::Field(3, "initial_balance", &UnbondingDelegationEntry::InitialBalance),
                     a::Field(4, "balance", &UnbondingDelegationEntry::Balance));
  }
};
UnbondingDelegationEntry NewUnbondingDelegationEntry(int64_t height, Time completion, Int balance);

struct UnbondingDelegation {
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  std::vector<UnbondingDelegationEntry> Entries;

  void AddEntry(int64_t height, Time completion, Int balance);
  void RemoveEntry(size_t i);
  bool Equal(const UnbondingDelegation& o) const;
  std::string String() const;
  // The YAML document, keyed like the JSON form, entries as a list.
  std::string MarshalYAML() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.UnbondingDelegation",
                     a::Field(1, "delegator_address", &UnbondingDelegation::DelegatorAddress),
                     a::Field(2, "validator_address", &UnbondingDelegation::ValidatorAddress),
                     a::Field(3, "entries", &UnbondingDelegation::Entries));
  }
};
UnbondingDelegation NewUnbondingDelegation(AccAddress del, ValAddress val, int64_t height, Time completion,
                                           Int balance);
struct UnbondingDelegations : std::vector<UnbondingDelegation> {
  using std::vector<UnbondingDelegation>::vector;
  std::string String() const;
};

struct RedelegationEntry {
  int64_t CreationHeight = 0;
  Time CompletionTime;
  Int InitialBalance;
  Dec SharesDst;
  bool IsMature(const Time& now) const { return CompletionTime <= now; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.RedelegationEntry", a::Field(1, "creation_height", &RedelegationEntry::CreationHeight),
                     a::Field(2, "completion_time", &RedelegationEntry::CompletionTime),
                     a::Field(3, "initial_balance", &RedelegationEntry::InitialBalance),
                     a::Field(4, "shares_dst", &RedelegationEntry::SharesDst));
  }
};
RedelegationEntry NewRedelegationEntry(int64_t height, Time completion, Int balance, Dec sharesDst);

struct Redelegation {
  AccAddress DelegatorAddress;
  ValAddress ValidatorSrcAddress;
  ValAddress ValidatorDstAddress;
  std::vector<RedelegationEntry> Entries;

  void AddEntry(int64_t height, Time completion, Int balance, Dec sharesDst);
  void RemoveEntry(size_t i);
  bool Equal(const Redelegation& o) const;
  std::string String() const;
  // The YAML document, keyed like the JSON form, entries as a list.
  std::string MarshalYAML() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Redelegation", a::Field(1, "delegator_address", &Redelegation::DelegatorAddress),
                     a::Field(2, "validator_src_address", &Redelegation::ValidatorSrcAddress),
                     a::Field(3, "validator_dst_address", &Redelegation::ValidatorDstAddress),
                     a::Field(4, "entries", &Redelegation::Entries));
  }
};
Redelegation NewRedelegation(AccAddress del, ValAddress src, ValAddress dst, int64_t height, Time completion,
                             Int balance, Dec sharesDst);
struct Redelegations : std::vector<Redelegation> {
  using std::vector<Redelegation>::vector;
  std::string String() const;
};

// A delegation in a query answer: shares and balance in standard units.
struct DelegationResponse {
  StandDelegation Delegation;
  StandardCoin Balance;
  std::string String() const;
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};
// Shares through FormatDes2String, the balance through FormatCoin2Stand.
DelegationResponse NewDelegationResp(AccAddress del, ValAddress val, const Dec& shares, const Coin& balance);
struct DelegationResponses : std::vector<DelegationResponse> {
  using std::vector<DelegationResponse>::vector;
  std::string String() const;
};

struct RedelegationEntryResponse {
  RedelegationEntry Entry;
  Int Balance;
};
RedelegationEntryResponse NewRedelegationEntryResponse(int64_t height, Time completion, Dec sharesDst,
                                                       Int initialBalance, Int balance);

struct RedelegationResponse {
  types::Redelegation Redelegation;  // addresses only
  std::vector<RedelegationEntryResponse> Entries;
  std::string String() const;
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
};
RedelegationResponse NewRedelegationResponse(AccAddress del, ValAddress src, ValAddress dst,
                                             std::vector<RedelegationEntryResponse> entries);
struct RedelegationResponses : std::vector<RedelegationResponse> {
  using std::vector<RedelegationResponse>::vector;
  std::string String() const;
};

struct HistoricalInfo {
  engine::types::Header Header;
  std::vector<Validator> ValSet;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.HistoricalInfo", a::Field(1, "header", &HistoricalInfo::Header),
                     a::Field(2, "valset", &HistoricalInfo::ValSet));
  }
};
// Sorts the validators by operator address.
HistoricalInfo NewHistoricalInfo(engine::types::Header header, std::vector<Validator> valSet);

// Stored forms; each raises the codec's error.
platform::Bytes MustMarshalDelegation(const platform::amino::Codec& cdc, const Delegation& d);
Delegation MustUnmarshalDelegation(const platform::amino::Codec& cdc, platform::ByteView bz);
platform::Bytes MustMarshalUBD(const platform::amino::Codec& cdc, const UnbondingDelegation& u);
UnbondingDelegation MustUnmarshalUBD(const platform::amino::Codec& cdc, platform::ByteView bz);
platform::Bytes MustMarshalRED(const platform::amino::Codec& cdc, const Redelegation& r);
Redelegation MustUnmarshalRED(const platform::amino::Codec& cdc, platform::ByteView bz);
platform::Bytes MustMarshalHistoricalInfo(const platform::amino::Codec& cdc, const HistoricalInfo& h);
HistoricalInfo MustUnmarshalHistoricalInfo(const platform::amino::Codec& cdc, platform::ByteView bz);

}  // namespace framework::x::staking::types
