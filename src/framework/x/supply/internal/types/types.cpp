#include "framework/x/supply/internal/types/types.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/yaml.h"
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

struct JCoin {
  std::string denom;
  std::string amount;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("types.Coin", j::Field("denom", &JCoin::denom), j::Field("amount", &JCoin::amount));
  }
};

struct ModuleAccountPretty {
  AccAddress Address;
  std::optional<std::vector<JCoin>> Coins;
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
  p.Coins.emplace();
  for (const auto& c : m.Base.Coins) p.Coins->push_back({c.Denom, c.Amount.String()});
  p.AccountNumber = m.Base.AccountNumber;
  p.Sequence = m.Base.Sequence;
  p.Name = m.Name;
  p.Permissions = m.Permissions;
  return p;
}

std::unique_ptr<platform::amino::Codec>& Slot() {
  static std::unique_ptr<platform::amino::Codec> cdc;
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
  y::List coins;
  for (const auto& c : *p.Coins) {
    coins.push_back(y::Node{y::Map{{"denom", y::Node::Text(c.denom)}, {"amount", y::Node::Text(c.amount)}}});
  }
  y::List perms;
  for (const auto& s : p.Permissions) perms.push_back(y::Node::Text(s));
  return y::Marshal({{"address", y::Node::Text(p.Address.String())},
                     {"coins", y::Node{coins}},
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
  ft::Coins coins;
  if (p.Coins) {
    for (const auto& c : *p.Coins) {
      auto [amount, ok] = ft::Int::NewIntFromString(c.amount);
      if (!ok) return platform::Err(fmt::format("invalid coin amount: {}", c.amount));
      coins.push_back(ft::Coin{c.denom, amount});
    }
  }
  // The key is never read back: nobody holds one for a module account.
  Base = auth::types::NewBaseAccount(p.Address, std::move(coins), nullptr, p.AccountNumber, p.Sequence);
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
  y::List coins;
  for (const auto& c : Total) {
    coins.push_back(y::Node{y::Map{{"denom", y::Node::Text(c.Denom)}, {"amount", y::Node::Text(c.Amount.String())}}});
  }
  return y::Marshal({{"total", y::Node{coins}}});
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
  static std::once_flag once;
  std::call_once(once, [] {
    auto cdc = codec::New();
    RegisterCodec(*cdc);
    engine::crypto::cryptoamino::RegisterAmino(*cdc);
    cdc->Seal();
    Slot() = std::move(cdc);
    auth::types::RegisterAccountTypeCodec<ModuleAccount>("framework/ModuleAccount");
  });
}

const platform::amino::Codec& ModuleCdc() {
  auto& cdc = Slot();
  if (!cdc) throw platform::Panic("supply ModuleCdc used before InitCodec");
  return *cdc;
}

}  // namespace framework::x::supply::types
