// Vesting accounts: accounts whose original vesting coins become spendable over time — all at an
// end time (delayed), linearly between a start and an end (continuous), or in steps of a schedule
// of periods (periodic) — and that track which part of their delegations was still vesting.
//
// Times are whole seconds since 1970 (the block time, fraction dropped). Stored form: the Amino
// binary of the registered kind, the embedded records nested in field 1. JSON and YAML: one flat
// record (vestingAccountPretty) with every coin list in base units.
//
// Inconsistent bookkeeping (delegating zero or more than the balance, undelegating zero, a
// negative result) raises platform::Panic with the texts below; the bank keeper checks first.
// InitCodec runs once at start after the auth codec's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/types/coin_amino.h"
#include "framework/x/auth/types/account.h"
#include "platform/amino/amino.h"

namespace framework::x::auth::vesting {

using framework::types::Coins;
using types::AccAddress;
using types::BlockTime;
using types::PubKeyPtr;

struct Period {
  int64_t Length = 0;
  Coins Amount;
  // "Length: <n>\n\tAmount: <coins>"
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Period", a::Field(1, "length", &Period::Length),
                     a::Field(2, "amount", &Period::Amount));
  }
};

class Periods : public std::vector<Period> {
 public:
  using std::vector<Period>::vector;
  // "Vesting Periods:\n\t\t" and the periods joined by ", ", trimmed.
  std::string String() const;
};

// The vesting operations added to an account's.
class VestingAccount : public types::Account {
 public:
  virtual Coins GetVestedCoins(const BlockTime& blockTime) const = 0;
  virtual Coins GetVestingCoins(const BlockTime& blockTime) const = 0;
  virtual void TrackDelegation(const BlockTime& blockTime, const Coins& amount) = 0;
  virtual void TrackUndelegation(const Coins& amount) = 0;
  virtual int64_t GetStartTime() const = 0;
  virtual int64_t GetEndTime() const = 0;
  virtual const Coins& GetOriginalVesting() const = 0;
  virtual const Coins& GetDelegatedFree() const = 0;
  virtual const Coins& GetDelegatedVesting() const = 0;
};

// What all kinds share; also an account kind of its own ("framework/BaseVestingAccount"), whose
// spendable coins are its whole balance.
class BaseVestingAccount : public types::Account {
 public:
  types::BaseAccount Base;
  Coins OriginalVesting;
  Coins DelegatedFree;
  Coins DelegatedVesting;
  int64_t EndTime = 0;

  uint64_t GetAccountNumber() const override { return Base.AccountNumber; }
  const AccAddress& GetAddress() const override { return Base.Address; }
  const Coins& GetCoins() const override { return Base.Coins; }
  PubKeyPtr GetPubKey() const override { return Base.PubKey; }
  uint64_t GetSequence() const override { return Base.Sequence; }
  platform::Result<void> SetAccountNumber(uint64_t n) override { return Base.SetAccountNumber(n); }
  platform::Result<void> SetAddress(AccAddress a) override { return Base.SetAddress(std::move(a)); }
  platform::Result<void> SetCoins(Coins c) override { return Base.SetCoins(std::move(c)); }
  platform::Result<void> SetPubKey(PubKeyPtr k) override { return Base.SetPubKey(std::move(k)); }
  platform::Result<void> SetSequence(uint64_t s) override { return Base.SetSequence(s); }
  Coins SpendableCoins(const BlockTime&) const override { return Base.Coins; }
  std::string String() const override;
  // Delegated vesting within the original vesting, then the basic account's checks.
  platform::Result<void> Validate() const override;
  std::shared_ptr<types::Account> Clone() const override {
    return std::make_shared<BaseVestingAccount>(*this);
  }

  // Per denomination of the balance: min(balance + delegated vesting - vesting, balance), zero
  // amounts left out. Raises "negative coin amount" for an inconsistent account.
  Coins SpendableCoinsVestingAccount(const Coins& vestingCoins) const;
  // Raises "delegation attempt with zero coins or insufficient funds".
  void TrackDelegationWith(const Coins& vestingCoins, const Coins& amount);
  // Free delegations are returned first. Raises "undelegation attempt with zero coins" and
  // "negative coin amount".
  void TrackUndelegation(const Coins& amount);

  platform::Result<std::string> MarshalYAML() const;
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.BaseVestingAccount", a::Field(1, "BaseAccount", &BaseVestingAccount::Base),
                     a::Field(2, "original_vesting", &BaseVestingAccount::OriginalVesting),
                     a::Field(3, "delegated_free", &BaseVestingAccount::DelegatedFree),
                     a::Field(4, "delegated_vesting", &BaseVestingAccount::DelegatedVesting),
                     a::Field(5, "end_time", &BaseVestingAccount::EndTime));
  }
};

// The account operations of a kind, answered by its embedded BaseVestingAccount.
class VestingKind : public VestingAccount {
 public:
  BaseVestingAccount BaseVesting;

  uint64_t GetAccountNumber() const override { return BaseVesting.GetAccountNumber(); }
  const AccAddress& GetAddress() const override { return BaseVesting.GetAddress(); }
  const Coins& GetCoins() const override { return BaseVesting.GetCoins(); }
  PubKeyPtr GetPubKey() const override { return BaseVesting.GetPubKey(); }
  uint64_t GetSequence() const override { return BaseVesting.GetSequence(); }
  platform::Result<void> SetAccountNumber(uint64_t n) override { return BaseVesting.SetAccountNumber(n); }
  platform::Result<void> SetAddress(AccAddress a) override { return BaseVesting.SetAddress(std::move(a)); }
  platform::Result<void> SetCoins(Coins c) override { return BaseVesting.SetCoins(std::move(c)); }
  platform::Result<void> SetPubKey(PubKeyPtr k) override { return BaseVesting.SetPubKey(std::move(k)); }
  platform::Result<void> SetSequence(uint64_t s) override { return BaseVesting.SetSequence(s); }

  Coins GetVestingCoins(const BlockTime& t) const override;
  Coins SpendableCoins(const BlockTime& t) const override;
  void TrackDelegation(const BlockTime& t, const Coins& amount) override;
  void TrackUndelegation(const Coins& amount) override { BaseVesting.TrackUndelegation(amount); }
  int64_t GetEndTime() const override { return BaseVesting.EndTime; }
  const Coins& GetOriginalVesting() const override { return BaseVesting.OriginalVesting; }
  const Coins& GetDelegatedFree() const override { return BaseVesting.DelegatedFree; }
  const Coins& GetDelegatedVesting() const override { return BaseVesting.DelegatedVesting; }
};

class ContinuousVestingAccount final : public VestingKind {
 public:
  int64_t StartTime = 0;

  Coins GetVestedCoins(const BlockTime& t) const override;
  int64_t GetStartTime() const override { return StartTime; }
  std::string String() const override;
  platform::Result<void> Validate() const override;
  std::shared_ptr<types::Account> Clone() const override {
    return std::make_shared<ContinuousVestingAccount>(*this);
  }
  platform::Result<std::string> MarshalYAML() const;
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields(
        "types.ContinuousVestingAccount",
        a::Field(1, "BaseVestingAccount",
                 static_cast<BaseVestingAccount ContinuousVestingAccount::*>(&ContinuousVestingAccount::BaseVesting)),
        a::Field(2, "start_time", &ContinuousVestingAccount::StartTime));
  }
};

class PeriodicVestingAccount final : public VestingKind {
 public:
  int64_t StartTime = 0;
  std::vector<Period> VestingPeriods;

  Coins GetVestedCoins(const BlockTime& t) const override;
  int64_t GetStartTime() const override { return StartTime; }
  Periods GetVestingPeriods() const { return Periods(VestingPeriods.begin(), VestingPeriods.end()); }
  std::string String() const override;
  platform::Result<void> Validate() const override;
  std::shared_ptr<types::Account> Clone() const override {
    return std::make_shared<PeriodicVestingAccount>(*this);
  }
  platform::Result<std::string> MarshalYAML() const;
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields(
        "types.PeriodicVestingAccount",
        a::Field(1, "BaseVestingAccount",
                 static_cast<BaseVestingAccount PeriodicVestingAccount::*>(&PeriodicVestingAccount::BaseVesting)),
        a::Field(2, "start_time", &PeriodicVestingAccount::StartTime),
        a::Field(3, "vesting_periods", &PeriodicVestingAccount::VestingPeriods));
  }
};

class DelayedVestingAccount final : public VestingKind {
 public:
  Coins GetVestedCoins(const BlockTime& t) const override;
  int64_t GetStartTime() const override { return 0; }
  std::string String() const override { return BaseVesting.String(); }
  platform::Result<void> Validate() const override { return BaseVesting.Validate(); }
  std::shared_ptr<types::Account> Clone() const override {
    return std::make_shared<DelayedVestingAccount>(*this);
  }
  platform::Result<std::string> MarshalYAML() const { return BaseVesting.MarshalYAML(); }
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields(
        "types.DelayedVestingAccount",
        a::Field(1, "BaseVestingAccount",
                 static_cast<BaseVestingAccount DelayedVestingAccount::*>(&DelayedVestingAccount::BaseVesting)));
  }
};

// The basic account's whole balance becomes the original vesting.
ContinuousVestingAccount NewContinuousVestingAccount(const types::BaseAccount& base, int64_t startTime,
                                                     int64_t endTime);
DelayedVestingAccount NewDelayedVestingAccount(const types::BaseAccount& base, int64_t endTime);
PeriodicVestingAccount NewPeriodicVestingAccount(const types::BaseAccount& base, int64_t startTime,
                                                 Periods periods);

// The interface, then the four kinds (base, continuous, delayed, periodic).
void RegisterCodec(platform::amino::Codec& cdc);
// Builds and seals VestingCdc and registers the four kinds on the auth module's codec.
void InitCodec();
const platform::amino::Codec& VestingCdc();

}  // namespace framework::x::auth::vesting
