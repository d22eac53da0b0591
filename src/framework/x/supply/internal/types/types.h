// Module accounts, the total supply record and the supply module's genesis and query records.
//
// A module account is an ordinary account whose address is the first 20 bytes of SHA-256 of the
// module's name and which carries the name and its permissions ("minter", "burner", "staking");
// nobody holds a key for it, so its public key and sequence never change. Its JSON writes coins
// in base units. `Supply` is a value: SetTotal, Inflate and Deflate return a new one.
//
// InitCodec runs once at start after the auth codec's: it builds and seals ModuleCdc and
// registers the module account on the auth module's codec.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/types/coin_amino.h"
#include "framework/x/auth/types/account.h"
#include "platform/amino/amino.h"

namespace framework::x::supply::types {

using framework::types::AccAddress;
using framework::types::Coins;

inline constexpr const char* ModuleName = "supply";
inline constexpr const char* StoreKey = "supply";
inline constexpr const char* RouterKey = "supply";
inline constexpr const char* QuerierRoute = "supply";
inline constexpr uint8_t SupplyKey = 0x00;

inline constexpr const char* Minter = "minter";
inline constexpr const char* Burner = "burner";
inline constexpr const char* Staking = "staking";

inline constexpr const char* QueryTotalSupply = "total_supply";
inline constexpr const char* QuerySupplyOf = "supply_of";

// The first 20 bytes of SHA-256 of the name.
AccAddress NewModuleAddress(std::string_view name);

class ModuleAccountI : public auth::types::Account {
 public:
  virtual const std::string& GetName() const = 0;
  virtual const std::vector<std::string>& GetPermissions() const = 0;
  virtual bool HasPermission(std::string_view permission) const = 0;
};
using ModuleAccountPtr = std::shared_ptr<ModuleAccountI>;

class ModuleAccount final : public ModuleAccountI {
 public:
  auth::types::BaseAccount Base;
  std::string Name;
  std::vector<std::string> Permissions;

  uint64_t GetAccountNumber() const override { return Base.AccountNumber; }
  const AccAddress& GetAddress() const override { return Base.Address; }
  const Coins& GetCoins() const override { return Base.Coins; }
  auth::types::PubKeyPtr GetPubKey() const override { return Base.PubKey; }
  uint64_t GetSequence() const override { return Base.Sequence; }
  platform::Result<void> SetAccountNumber(uint64_t n) override { return Base.SetAccountNumber(n); }
  platform::Result<void> SetAddress(AccAddress a) override { return Base.SetAddress(std::move(a)); }
  platform::Result<void> SetCoins(Coins c) override { return Base.SetCoins(std::move(c)); }
  // "not supported for module accounts"; nothing changes.
  platform::Result<void> SetPubKey(auth::types::PubKeyPtr key) override;
  platform::Result<void> SetSequence(uint64_t seq) override;
  Coins SpendableCoins(const auth::types::BlockTime&) const override { return Base.Coins; }
  std::string String() const override;
  // A blank name, an address not derived from the name, then the basic account's checks.
  platform::Result<void> Validate() const override;
  std::shared_ptr<auth::types::Account> Clone() const override { return std::make_shared<ModuleAccount>(*this); }

  const std::string& GetName() const override { return Name; }
  const std::vector<std::string>& GetPermissions() const override { return Permissions; }
  bool HasPermission(std::string_view permission) const override;

  platform::Result<std::string> MarshalYAML() const;
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ModuleAccount", a::Field(1, "BaseAccount", &ModuleAccount::Base),
                     a::Field(2, "name", &ModuleAccount::Name),
                     a::Field(3, "permissions", &ModuleAccount::Permissions));
  }
};

// A module account with no coins, number 0 and the given permissions. A permission blank after
// trimming raises "module permission is empty".
ModuleAccount NewEmptyModuleAccount(const std::string& name, const std::vector<std::string>& permissions = {});

// The supply keeper's record of one module.
class PermissionsForAddress {
 public:
  PermissionsForAddress() = default;
  PermissionsForAddress(const std::string& name, std::vector<std::string> permissions);
  bool HasPermission(std::string_view permission) const;
  const AccAddress& GetAddress() const { return address_; }
  const std::vector<std::string>& GetPermissions() const { return permissions_; }

 private:
  std::vector<std::string> permissions_;
  AccAddress address_;
};

class SupplyI : public platform::amino::Registered {
 public:
  virtual const Coins& GetTotal() const = 0;
};

class Supply final : public SupplyI {
 public:
  Coins Total;

  const Coins& GetTotal() const override { return Total; }
  Supply SetTotal(Coins total) const;
  Supply Inflate(const Coins& amount) const;
  // Raises "negative coin amount" when a denomination would fall below zero.
  Supply Deflate(const Coins& amount) const;
  // "total: ..." as YAML.
  std::string String() const;
  // "invalid total supply: <coins>" for an invalid list.
  platform::Result<void> ValidateBasic() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Supply", a::Field(1, "total", &Supply::Total));
  }
};
Supply NewSupply(Coins total);
Supply DefaultSupply();

struct GenesisState {
  Coins Supply;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "supply", &GenesisState::Supply));
  }
};
GenesisState NewGenesisState(Coins supply);
GenesisState DefaultGenesisState();

struct QueryTotalSupplyParams {
  int64_t Page = 0;
  int64_t Limit = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryTotalSupplyParams", a::Field(1, "Page", &QueryTotalSupplyParams::Page),
                     a::Field(2, "Limit", &QueryTotalSupplyParams::Limit));
  }
};

struct QuerySupplyOfParams {
  std::string Denom;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QuerySupplyOfParams", a::Field(1, "Denom", &QuerySupplyOfParams::Denom));
  }
};

// The interfaces, then ModuleAccount as "framework/ModuleAccount" and Supply as "framework/Supply".
void RegisterCodec(platform::amino::Codec& cdc);
void InitCodec();
const platform::amino::Codec& ModuleCdc();

}  // namespace framework::x::supply::types
