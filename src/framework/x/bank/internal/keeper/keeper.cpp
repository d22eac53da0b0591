#include "framework/x/bank/internal/keeper/keeper.h"

#include <typeinfo>

#include <fmt/format.h>

#include "engine/abci/types/types.h"
#include "framework/codec/codec.h"
#include "framework/types/errors/errors.h"
#include "framework/types/events.h"
#include "framework/x/auth/vesting/types.h"

namespace framework::x::bank::keeper {

namespace errs = framework::types::errors;
namespace ft = framework::types;

namespace {

platform::Error InvalidCoins(const Coins& amt) { return errs::Wrap(errs::ErrInvalidCoins, amt.String()); }

platform::Error Insufficient(const Coins& have, const Coins& amt) {
  return errs::Wrap(errs::ErrInsufficientFunds,
                    fmt::format("insufficient account funds; {} < {}", have.String(), amt.String()));
}

}  // namespace

BaseKeeper::BaseKeeper(auth::keeper::AccountKeeper ak, params::subspace::Subspace paramSpace,
                       std::map<std::string, bool> blacklistedAddrs)
    : ak_(std::move(ak)), paramSpace_(paramSpace.WithKeyTable(types::ParamKeyTable())),
      blacklistedAddrs_(std::move(blacklistedAddrs)) {}

framework::types::Logger BaseKeeper::Logger(const Context& ctx) const {
  return ctx.Logger()->With({std::string("module"), std::string("x/") + types::ModuleName});
}

Coins BaseKeeper::GetCoins(const Context& ctx, const AccAddress& addr) const {
  auto acc = ak_.ReadAccount(ctx, addr);
  if (!acc) return Coins{};
  return acc->GetCoins();
}

bool BaseKeeper::HasCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const {
  return GetCoins(ctx, addr).IsAllGTE(amt);
}

platform::Result<void> BaseKeeper::SetCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const {
  if (!amt.IsValid()) return platform::Err(InvalidCoins(amt));
  auto acc = ak_.GetAccount(ctx, addr);
  // An address becomes an account on the first write of its balance.
  if (!acc) acc = ak_.NewAccountWithAddress(ctx, addr);
  if (auto r = acc->SetCoins(amt); !r) throw platform::ErrorPanic(r.error());
  ak_.SetAccount(ctx, *acc);
  return {};
}

platform::Result<Coins> BaseKeeper::AddCoins(const Context& ctx, const AccAddress& addr, const Coins& amt) const {
  if (!amt.IsValid()) return platform::Err(InvalidCoins(amt));
  Coins oldCoins = GetCoins(ctx, addr);
  Coins newCoins = oldCoins.Add(amt);
  if (newCoins.IsAnyNegative()) return platform::Err(Insufficient(oldCoins, amt));
  if (auto r = SetCoins(ctx, addr, newCoins); !r) return std::unexpected(r.error());
  return newCoins;
}

platform::Result<Coins> BaseKeeper::SubtractCoins(const Context& ctx, const AccAddress& addr,
                                                  const Coins& amt) const {
  if (!amt.IsValid()) return platform::Err(InvalidCoins(amt));
  Coins oldCoins, vestingSpendable;
  // What may be spent now: a plain account (or none) can spend all it holds.
  const Coins* spendableCoins = &oldCoins;
  if (auto acc = ak_.ReadAccount(ctx, addr)) {
    oldCoins = acc->GetCoins();
    if (typeid(*acc) != typeid(auth::types::BaseAccount)) {
      vestingSpendable = acc->SpendableCoins(ctx.BlockTime());
      spendableCoins = &vestingSpendable;
    }
  }
  // Only what may be spent now counts: coins still vesting stay where they are.
  auto [rest, neg] = spendableCoins->SafeSub(amt);
  if (neg) return platform::Err(Insufficient(*spendableCoins, amt));
  // When everything held may be spent, that subtraction is the new balance already.
  Coins newCoins = spendableCoins == &oldCoins ? std::move(rest) : oldCoins.Sub(amt);
  if (auto r = SetCoins(ctx, addr, newCoins); !r) return std::unexpected(r.error());
  return newCoins;
}

platform::Result<void> BaseKeeper::SendCoins(const Context& ctx, const AccAddress& from, const AccAddress& to,
                                             const Coins& amt) const {
  if (ctx.EventManager()->Keeps()) {
    ctx.EventManager()->EmitEvent(ft::NewEvent(
        types::EventTypeTransfer,
        {{types::AttributeKeyRecipient, to.String()}, {ft::AttributeKeyAmount, amt.String()}}));
    ctx.EventManager()->EmitEvent(ft::NewEvent(ft::EventTypeMessage, {{ft::AttributeKeySender, from.String()}}));
  }
  if (auto r = SubtractCoins(ctx, from, amt); !r) return std::unexpected(r.error());
  if (auto r = AddCoins(ctx, to, amt); !r) return std::unexpected(r.error());
  return {};
}

platform::Result<void> BaseKeeper::InputOutputCoins(const Context& ctx, const std::vector<types::Input>& inputs,
                                                    const std::vector<types::Output>& outputs) const {
  if (auto r = types::ValidateInputsOutputs(inputs, outputs); !r) return r;
  for (const auto& in : inputs) {
    if (auto r = SubtractCoins(ctx, in.Address, in.Coins); !r) return std::unexpected(r.error());
    ctx.EventManager()->EmitEvent(ft::NewEvent(ft::EventTypeMessage, {{ft::AttributeKeySender, in.Address.String()}}));
  }
  for (const auto& out : outputs) {
    if (auto r = AddCoins(ctx, out.Address, out.Coins); !r) return std::unexpected(r.error());
    ctx.EventManager()->EmitEvent(
        ft::NewEvent(types::EventTypeTransfer, {{types::AttributeKeyRecipient, out.Address.String()}}));
  }
  return {};
}

platform::Result<void> BaseKeeper::DelegateCoins(const Context& ctx, const AccAddress& delegatorAddr,
                                                 const AccAddress& moduleAccAddr, const Coins& amt) const {
  auto delegatorAcc = ak_.GetAccount(ctx, delegatorAddr);
  if (!delegatorAcc) {
    return platform::Err(errs::Wrap(errs::ErrUnknownAddress,
                                    fmt::format("account {} does not exist", delegatorAddr.String())));
  }
  if (!ak_.GetAccount(ctx, moduleAccAddr)) {
    return platform::Err(errs::Wrap(errs::ErrUnknownAddress,
                                    fmt::format("module account {} does not exist", moduleAccAddr.String())));
  }
  if (!amt.IsValid()) return platform::Err(InvalidCoins(amt));
  Coins oldCoins = delegatorAcc->GetCoins();
  // The whole balance counts here: coins still vesting may be delegated.
  auto [_, neg] = oldCoins.SafeSub(amt);
  if (neg) return platform::Err(Insufficient(oldCoins, amt));
  if (auto* va = dynamic_cast<auth::vesting::VestingAccount*>(delegatorAcc.get())) {
    va->TrackDelegation(ctx.BlockTime(), amt);
  }
  if (auto r = delegatorAcc->SetCoins(oldCoins.Sub(amt)); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "failed to track delegation"));
  }
  ak_.SetAccount(ctx, *delegatorAcc);
  if (auto r = AddCoins(ctx, moduleAccAddr, amt); !r) return std::unexpected(r.error());
  return {};
}

platform::Result<void> BaseKeeper::UndelegateCoins(const Context& ctx, const AccAddress& moduleAccAddr,
                                                   const AccAddress& delegatorAddr, const Coins& amt) const {
  auto delegatorAcc = ak_.GetAccount(ctx, delegatorAddr);
  if (!delegatorAcc) {
    return platform::Err(errs::Wrap(errs::ErrUnknownAddress,
                                    fmt::format("account {} does not exist", delegatorAddr.String())));
  }
  auto moduleAcc = ak_.GetAccount(ctx, moduleAccAddr);
  if (!moduleAcc) {
    return platform::Err(errs::Wrap(errs::ErrUnknownAddress,
                                    fmt::format("module account {} does not exist", moduleAccAddr.String())));
  }
  if (!amt.IsValid()) return platform::Err(InvalidCoins(amt));
  Coins oldCoins = moduleAcc->GetCoins();
  auto [newCoins, neg] = oldCoins.SafeSub(amt);
  if (neg) return platform::Err(Insufficient(oldCoins, amt));
  if (auto r = SetCoins(ctx, moduleAccAddr, newCoins); !r) return r;
  if (auto* va = dynamic_cast<auth::vesting::VestingAccount*>(delegatorAcc.get())) {
    va->TrackUndelegation(amt);
  }
  if (auto r = delegatorAcc->SetCoins(delegatorAcc->GetCoins().Add(amt)); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "failed to track undelegation"));
  }
  ak_.SetAccount(ctx, *delegatorAcc);
  return {};
}

bool BaseKeeper::GetSendEnabled(const Context& ctx) const {
  bool enabled = false;
  paramSpace_.Get(ctx, types::ParamStoreKeySendEnabled, enabled);
  return enabled;
}

void BaseKeeper::SetSendEnabled(const Context& ctx, bool enabled) const {
  paramSpace_.Set(ctx, types::ParamStoreKeySendEnabled, enabled);
}

bool BaseKeeper::BlacklistedAddr(const AccAddress& addr) const {
  auto it = blacklistedAddrs_.find(addr.String());
  return it != blacklistedAddrs_.end() && it->second;
}

// ---- Querier ----------------------------------------------------------------------------------

framework::types::Querier NewQuerier(std::shared_ptr<const Keeper> k) {
  return [k](Context ctx, const std::vector<std::string>& path,
             const engine::abci::types::RequestQuery& req) -> platform::Result<platform::Bytes> {
    const std::string first = path.empty() ? std::string() : path[0];
    if (first != types::QueryBalance) {
      return platform::Err(errs::Wrap(errs::ErrUnknownRequest, fmt::format("unknown query path: {}", first)));
    }
    types::QueryBalanceParams params;
    std::string_view body(reinterpret_cast<const char*>(req.Data.data()), req.Data.size());
    if (auto r = types::ModuleCdc().UnmarshalJSON(body, params); !r) {
      return platform::Err(errs::Wrap(errs::ErrJSONUnmarshal, r.error().Text()));
    }
    Coins coins = k->GetCoins(ctx, params.Address);
    auto bz = codec::MarshalJSONIndent(types::ModuleCdc(), coins);
    if (!bz) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, bz.error().Text()));
    return platform::ToBytes(*bz);
  };
}

// ---- Invariants -------------------------------------------------------------------------------

framework::types::module::Invariant NonnegativeBalanceInvariant(const auth::keeper::AccountKeeper& ak) {
  return [ak](Context ctx) -> std::pair<std::string, bool> {
    std::string msg;
    int count = 0;
    for (const auto& acc : ak.GetAllAccounts(ctx)) {
      if (acc->GetCoins().IsAnyNegative()) {
        ++count;
        msg += fmt::format("\t{} has a negative denomination of {}\n", acc->GetAddress().String(),
                           acc->GetCoins().String());
      }
    }
    return {fmt::format("{}: {} invariant\n{}\n", types::ModuleName, "nonnegative-outstanding",
                        fmt::format("amount of negative accounts found {}\n{}", count, msg)),
            count != 0};
  };
}

void RegisterInvariants(framework::types::module::InvariantRegistry& ir, const auth::keeper::AccountKeeper& ak) {
  ir.RegisterRoute(types::ModuleName, "nonnegative-outstanding", NonnegativeBalanceInvariant(ak));
}

}  // namespace framework::x::bank::keeper
