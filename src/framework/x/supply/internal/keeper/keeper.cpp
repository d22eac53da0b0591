#include "framework/x/supply/internal/keeper/keeper.h"

#include <fmt/format.h>

#include "engine/abci/types/types.h"
#include "framework/types/errors/errors.h"
#include "framework/types/stand_coin.h"

namespace framework::x::supply::keeper {

namespace errs = framework::types::errors;
namespace ft = framework::types;

namespace {

[[noreturn]] void NoModule(const std::string& name) {
  throw platform::ErrorPanic(errs::Wrap(errs::ErrUnknownAddress, fmt::format("module account {} does not exist", name)));
}

[[noreturn]] void NoPermission(const char* format, const std::string& name) {
  throw platform::ErrorPanic(errs::Wrap(errs::ErrUnauthorized, fmt::format(fmt::runtime(format), name)));
}

// A module's account made on its first use, with the next account number, and stored.
types::ModuleAccountPtr CreateModuleAccount(const Keeper& k, const ft::Context& ctx, const std::string& name,
                                            const std::vector<std::string>& perms) {
  auto macc = std::make_shared<types::ModuleAccount>(types::NewEmptyModuleAccount(name, perms));
  auto numbered = std::dynamic_pointer_cast<types::ModuleAccountI>(k.AccountKeeper().NewAccount(ctx, macc));
  k.SetModuleAccount(ctx, *numbered);
  return numbered;
}

}  // namespace

Keeper::Keeper(const platform::amino::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
               auth::keeper::AccountKeeper ak, std::shared_ptr<const bank::keeper::Keeper> bk,
               const std::map<std::string, std::vector<std::string>>& maccPerms)
    : cdc_(&cdc), storeKey_(std::move(key)), ak_(std::move(ak)), bk_(std::move(bk)) {
  for (const auto& [name, perms] : maccPerms) permAddrs_.emplace(name, types::PermissionsForAddress(name, perms));
}

framework::types::Logger Keeper::Logger(const Context& ctx) const {
  return ctx.Logger()->With({std::string("module"), std::string("x/") + types::ModuleName});
}

std::optional<AccAddress> Keeper::GetModuleAddress(const std::string& name) const {
  auto it = permAddrs_.find(name);
  if (it == permAddrs_.end()) return std::nullopt;
  return it->second.GetAddress();
}

std::optional<std::pair<AccAddress, std::vector<std::string>>> Keeper::GetModuleAddressAndPermissions(
    const std::string& name) const {
  auto it = permAddrs_.find(name);
  if (it == permAddrs_.end()) return std::nullopt;
  return std::make_pair(it->second.GetAddress(), it->second.GetPermissions());
}

std::pair<types::ModuleAccountPtr, std::vector<std::string>> Keeper::GetModuleAccountAndPermissions(
    const Context& ctx, const std::string& name) const {
  auto found = GetModuleAddressAndPermissions(name);
  if (!found) return {nullptr, {}};
  auto& [addr, perms] = *found;
  if (auto acc = ak_.GetAccount(ctx, addr)) {
    auto macc = std::dynamic_pointer_cast<types::ModuleAccountI>(acc);
    if (!macc) throw platform::Panic("account is not a module account");
    return {macc, perms};
  }
  auto numbered = CreateModuleAccount(*this, ctx, name, perms);
  return {numbered, perms};
}

types::ModuleAccountPtr Keeper::GetModuleAccount(const Context& ctx, const std::string& name) const {
  return GetModuleAccountAndPermissions(ctx, name).first;
}

void Keeper::SetModuleAccount(const Context& ctx, const types::ModuleAccountI& macc) const {
  ak_.SetAccount(ctx, macc);
}

platform::Result<void> Keeper::SendCoinsFromModuleToAccount(const Context& ctx, const std::string& senderModule,
                                                            const AccAddress& recipient, const Coins& amt) const {
  auto sender = GetModuleAddress(senderModule);
  if (!sender) NoModule(senderModule);
  return bk_->SendCoins(ctx, *sender, recipient, amt);
}

platform::Result<void> Keeper::SendCoinsFromModuleToModule(const Context& ctx, const std::string& senderModule,
                                                           const std::string& recipientModule, const Coins& amt) const {
  auto sender = GetModuleAddress(senderModule);
  if (!sender) NoModule(senderModule);
  auto recipient = GetModuleAccount(ctx, recipientModule);
  if (!recipient) NoModule(recipientModule);
  return bk_->SendCoins(ctx, *sender, recipient->GetAddress(), amt);
}

platform::Result<void> Keeper::SendCoinsFromAccountToModule(const Context& ctx, const AccAddress& sender,
                                                            const std::string& recipientModule, const Coins& amt) const {
  // Every fee goes this way: only the module's address is needed, so its account is read (the
  // same read as GetModuleAccount's) without a copy, and made only on first use as there.
  auto it = permAddrs_.find(recipientModule);
  if (it == permAddrs_.end()) NoModule(recipientModule);
  const AccAddress& addr = it->second.GetAddress();
  if (auto acc = ak_.ReadAccount(ctx, addr)) {
    if (!dynamic_cast<const types::ModuleAccountI*>(acc.get())) throw platform::Panic("account is not a module account");
    return bk_->SendCoins(ctx, sender, acc->GetAddress(), amt);
  }
  auto recipient = CreateModuleAccount(*this, ctx, recipientModule, it->second.GetPermissions());
  return bk_->SendCoins(ctx, sender, recipient->GetAddress(), amt);
}

platform::Result<void> Keeper::DelegateCoinsFromAccountToModule(const Context& ctx, const AccAddress& sender,
                                                                const std::string& recipientModule,
                                                                const Coins& amt) const {
  auto recipient = GetModuleAccount(ctx, recipientModule);
  if (!recipient) NoModule(recipientModule);
  if (!recipient->HasPermission(types::Staking)) {
    NoPermission("module account {} does not have permissions to receive delegated coins", recipientModule);
  }
  return bk_->DelegateCoins(ctx, sender, recipient->GetAddress(), amt);
}

platform::Result<void> Keeper::UndelegateCoinsFromModuleToAccount(const Context& ctx, const std::string& senderModule,
                                                                  const AccAddress& recipient, const Coins& amt) const {
  auto sender = GetModuleAccount(ctx, senderModule);
  if (!sender) NoModule(senderModule);
  if (!sender->HasPermission(types::Staking)) {
    NoPermission("module account {} does not have permissions to undelegate coins", senderModule);
  }
  return bk_->UndelegateCoins(ctx, sender->GetAddress(), recipient, amt);
}

platform::Result<void> Keeper::MintCoins(const Context& ctx, const std::string& moduleName, const Coins& amt) const {
  auto acc = GetModuleAccount(ctx, moduleName);
  if (!acc) NoModule(moduleName);
  if (!acc->HasPermission(types::Minter)) {
    NoPermission("module account {} does not have permissions to mint tokens", moduleName);
  }
  if (auto r = bk_->AddCoins(ctx, acc->GetAddress(), amt); !r) return std::unexpected(r.error());
  SetSupply(ctx, GetSupply(ctx).Inflate(amt));
  Logger(ctx)->Info(fmt::format("minted {} from {} module account", amt.String(), moduleName));
  return {};
}

platform::Result<void> Keeper::BurnCoins(const Context& ctx, const std::string& moduleName, const Coins& amt) const {
  auto acc = GetModuleAccount(ctx, moduleName);
  if (!acc) NoModule(moduleName);
  if (!acc->HasPermission(types::Burner)) {
    NoPermission("module account {} does not have permissions to burn tokens", moduleName);
  }
  if (auto r = bk_->SubtractCoins(ctx, acc->GetAddress(), amt); !r) return std::unexpected(r.error());
  SetSupply(ctx, GetSupply(ctx).Deflate(amt));
  Logger(ctx)->Info(fmt::format("burned {} from {} module account", amt.String(), moduleName));
  return {};
}

types::Supply Keeper::GetSupply(const Context& ctx) const {
  auto bz = ctx.KVStore(*storeKey_)->Get(platform::Bytes{types::SupplyKey});
  if (!bz) throw platform::Panic("stored supply should not have been nil");
  std::shared_ptr<const types::SupplyI> supply;
  if (auto r = cdc_->UnmarshalBinaryLengthPrefixed(*bz, supply); !r) throw platform::ErrorPanic(r.error());
  if (!supply) throw platform::Panic("stored supply should not have been nil");
  return types::NewSupply(supply->GetTotal());
}

void Keeper::SetSupply(const Context& ctx, const types::Supply& supply) const {
  std::shared_ptr<const types::SupplyI> s = std::make_shared<types::Supply>(supply);
  ctx.KVStore(*storeKey_)->Set(platform::Bytes{types::SupplyKey}, cdc_->MustMarshalBinaryLengthPrefixed(s));
}

platform::Result<void> Keeper::ValidatePermissions(const types::ModuleAccountI& macc) const {
  auto it = permAddrs_.find(macc.GetName());
  for (const auto& perm : macc.GetPermissions()) {
    if (it == permAddrs_.end() || !it->second.HasPermission(perm)) {
      return platform::Err(fmt::format("invalid module permission {}", perm));
    }
  }
  return {};
}

// ---- Querier ----------------------------------------------------------------------------------

framework::types::Querier NewQuerier(std::shared_ptr<const Keeper> k) {
  return [k](Context ctx, const std::vector<std::string>& path,
             const engine::abci::types::RequestQuery& req) -> platform::Result<platform::Bytes> {
    const std::string endpoint = path.empty() ? std::string() : path[0];
    std::string_view body(reinterpret_cast<const char*>(req.Data.data()), req.Data.size());
    if (endpoint == types::QueryTotalSupply) {
      types::QueryTotalSupplyParams params;
      if (auto r = types::ModuleCdc().UnmarshalJSON(body, params); !r) {
        return platform::Err(errs::Wrap(errs::ErrJSONUnmarshal, r.error().Text()));
      }
      Coins total = k->GetSupply(ctx).GetTotal();
      Coins page;
      if (params.Page > 0) {
        const int64_t limit = params.Limit == 0 ? 100 : params.Limit;
        const int64_t n = static_cast<int64_t>(total.size());
        // Products of outside numbers are bounded before use: a huge page is simply past the end.
        if (limit > 0 && params.Page - 1 <= n / limit) {
          const int64_t start = (params.Page - 1) * limit;
          const int64_t end = std::min(start + std::min(limit, n), n);
          if (start >= 0 && start < n && end >= 0) page.assign(total.begin() + start, total.begin() + end);
        }
      }
      return platform::ToBytes(ft::FormatCoins2Stands(page).MarshalJSON());
    }
    if (endpoint == types::QuerySupplyOf) {
      types::QuerySupplyOfParams params;
      if (auto r = types::ModuleCdc().UnmarshalJSON(body, params); !r) {
        return platform::Err(errs::Wrap(errs::ErrJSONUnmarshal, r.error().Text()));
      }
      if (auto r = ft::ValidateDenom(params.Denom); !r) {
        return platform::Err(errs::Wrap(errs::ErrInvalidCoins, r.error().Text()));
      }
      ft::Int amount = k->GetSupply(ctx).GetTotal().AmountOf(params.Denom);
      return platform::ToBytes(amount.MarshalJSON());
    }
    return platform::Err(errs::Wrap(errs::ErrUnknownRequest,
                                    fmt::format("unknown {} query endpoint: {}", types::ModuleName, endpoint)));
  };
}

// ---- Invariants -------------------------------------------------------------------------------

framework::types::module::Invariant TotalSupply(std::shared_ptr<const Keeper> k) {
  return [k](Context ctx) -> std::pair<std::string, bool> {
    Coins expected;
    k->AccountKeeper().IterateAccounts(ctx, [&](auth::types::AccountPtr acc) {
      expected = expected.Add(acc->GetCoins());
      return false;
    });
    Coins total = k->GetSupply(ctx).GetTotal();
    const bool broken = !expected.IsEqual(total);
    return {fmt::format("{}: {} invariant\n{}\n", types::ModuleName, "total supply",
                        fmt::format("\tsum of accounts coins: {}\n\tsupply.Total:          {}\n", expected.String(),
                                    total.String())),
            broken};
  };
}

void RegisterInvariants(framework::types::module::InvariantRegistry& ir, std::shared_ptr<const Keeper> k) {
  ir.RegisterRoute(types::ModuleName, "total-supply", TotalSupply(std::move(k)));
}

}  // namespace framework::x::supply::keeper
