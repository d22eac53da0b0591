#include "framework/x/supply/internal/types/types.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/x/module_codec.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/yaml.h"
#include "framework/x/coin_json.h"
#include "platform/crypto/hash.h"
#include "platform/json/record.h"

namespace framework::x::supply::types {

namespace ft = framework::types;
namespace y = auth::types::yaml;

AccAddress NewModuleAddress(std::string_view name) {
  auto sum = platform::crypto::Sha256(platform::ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  return AccAddress(platform::Bytes(sum.begin(), sum.begin() + 20));
}

namespace {

platform::Result<void> ValidatePermissions(const std::vector<std::string>& permissions) {
  for (const auto& p : permissions) {
    if (ft::TrimSpace(p).empty()) return platform::Err("module permission is empty");
  }
  return {};
}

struct ModuleAccountPretty {
  AccAddress Address;
  CoinListJSON Coins;
  std::string PubKey;
  uint64_t AccountNumber = 0;
  uint64_t Sequence = 0;
  std::string Name;
  std::vector<std::string> Permissions;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    using P = ModuleAccountPretty;
    return j::Fields("types.moduleAccountPretty", j::Field("address", &P::Address), j::Field("coins", &P::Coins),
                     j::Field("public_key", &P::PubKey), j::Field("account_number", &P::AccountNumber),
                     j::Field("sequence", &P::Sequence), j::Field("name", &P::Name),
                     j::Field("permissions", &P::Permissions));
  }
};

ModuleAccountPretty Pretty(const ModuleAccount& m) {
  ModuleAccountPretty p;
  p.Address = m.Base.Address;
  p.Coins = CoinsToJSON(m.Base.Coins);
  p.AccountNumber = m.Base.AccountNumber;
  p.Sequence = m.Base.Sequence;
  p.Name = m.Name;
  p.Permissions = m.Permissions;
  return p;
}

ModuleCodec& Slot() {
  static ModuleCodec cdc("supply ModuleCdc");
  return cdc;
}

}  // namespace

ModuleAccount NewEmptyModuleAccount(const std::string& name, const std::vector<std::string>& permissions) {
  if (auto r = ValidatePermissions(permissions); !r) throw platform::ErrorPanic(r.error());
  ModuleAccount m;
  m.Base = auth::types::NewBaseAccountWithAddress(NewModuleAddress(name));
  m.Name = name;
  m.Permissions = permissions;
  return m;
}

platform::Result<void> ModuleAccount::SetPubKey(auth::types::PubKeyPtr) {
  return platform::Err("not supported for module accounts");
}

platform::Result<void> ModuleAccount::SetSequence(uint64_t) {
  return platform::Err("not supported for module accounts");
}

bool ModuleAccount::HasPermission(std::string_view permission) const {
  return std::find(Permissions.begin(), Permissions.end(), permission) != Permissions.end();
}

platform::Result<void> ModuleAccount::Validate() const {
  if (ft::TrimSpace(Name).empty()) return platform::Err("module account name cannot be blank");
  if (!(Base.Address == NewModuleAddress(Name))) {
    return platform::Err(fmt::format("address {} cannot be derived from the module name '{}'",
                                     Base.Address.String(), Name));
  }
  return Base.Validate();
}

platform::Result<std::string> ModuleAccount::MarshalJSON() const { return platform::json::Marshal(Pretty(*this)); }

platform::Result<std::string> ModuleAccount::MarshalYAML() const {
  auto p = Pretty(*this);
  y::List perms;
  for (const auto& s : p.Permissions) perms.push_back(y::Node::Text(s));
  return y::Marshal({{"address", y::Node::Text(p.Address.String())},
                     {"coins", CoinsYAML(p.Coins)},
                     {"public_key", y::Node::Text("")},
                     {"account_number", y::Node::Unsigned(p.AccountNumber)},
                     {"sequence", y::Node::Unsigned(p.Sequence)},
                     {"name", y::Node::Text(p.Name)},
                     {"permissions", y::Node{perms}}});
}

std::string ModuleAccount::String() const {
  auto s = MarshalYAML();
  return s ? *s : std::string();
}

platform::Result<void> ModuleAccount::UnmarshalJSON(std::string_view json) {
  ModuleAccountPretty p;
  if (auto r = platform::json::Unmarshal(json, p); !r) return r;
  auto coins = CoinsFromJSON(p.Coins);
  if (!coins) return std::unexpected(coins.error());
  // The key is never read back: nobody holds one for a module account.
  Base = auth::types::NewBaseAccount(p.Address, std::move(*coins), nullptr, p.AccountNumber, p.Sequence);
  Name = std::move(p.Name);
  Permissions = std::move(p.Permissions);
  return {};
}

PermissionsForAddress::PermissionsForAddress(const std::string& name, std::vector<std::string> permissions)
    : permissions_(std::move(permissions)), address_(NewModuleAddress(name)) {}

bool PermissionsForAddress::HasPermission(std::string_view permission) const {
  return std::find(permissions_.begin(), permissions_.end(), permission) != permissions_.end();
}

Supply NewSupply(Coins total) {
  Supply s;
  s.Total = std::move(total);
  return s;
}
Supply DefaultSupply() { return NewSupply(Coins{}); }

Supply Supply::SetTotal(Coins total) const { return NewSupply(std::move(total)); }
Supply Supply::Inflate(const Coins& amount) const { return NewSupply(Total.Add(amount)); }
Supply Supply::Deflate(const Coins& amount) const {
  auto [diff, neg] = Total.SafeSub(amount);
  if (neg) throw platform::Panic("negative coin amount");
  return NewSupply(diff);
}

std::string Supply::String() const {
  return y::Marshal({{"total", CoinsYAML(CoinsToJSON(Total))}});
}

platform::Result<void> Supply::ValidateBasic() const {
  if (!Total.IsValid()) return platform::Err(fmt::format("invalid total supply: {}", Total.String()));
  return {};
}

GenesisState NewGenesisState(Coins supply) { return GenesisState{std::move(supply)}; }
GenesisState DefaultGenesisState() { return NewGenesisState(Coins{}); }

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<ModuleAccountI>("exported.ModuleAccountI");
  cdc.RegisterInterface<SupplyI>("exported.SupplyI");
  cdc.RegisterConcrete<ModuleAccount>("framework/ModuleAccount");
  cdc.RegisterConcrete<Supply>("framework/Supply");
}

void InitCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
        engine::crypto::cryptoamino::RegisterAmino(cdc);
        auth::types::RegisterAccountTypeCodec<ModuleAccount>("framework/ModuleAccount");
      },
      true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

}  // namespace framework::x::supply::types
