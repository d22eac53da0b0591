#include "framework/x/distribution/keeper/invariants.h"

#include <map>

#include <fmt/format.h>

namespace framework::x::distribution::keeper {

namespace ft = framework::types;
namespace module = framework::types::module;

namespace {
std::string FormatInvariant(std::string_view name, std::string_view detail) {
  return fmt::format("{}: {} invariant\n{}\n", dt::ModuleName, name, detail);
}
}  // namespace

void RegisterInvariants(module::InvariantRegistry& ir, const Keeper& k) {
  ir.RegisterRoute(dt::ModuleName, "nonnegative-outstanding", NonNegativeOutstandingInvariant(k));
  ir.RegisterRoute(dt::ModuleName, "can-withdraw", CanWithdrawInvariant(k));
  ir.RegisterRoute(dt::ModuleName, "reference-count", ReferenceCountInvariant(k));
  ir.RegisterRoute(dt::ModuleName, "module-account", ModuleAccountInvariant(k));
}

module::Invariant NonNegativeOutstandingInvariant(Keeper k) {
  return [k](ft::Context ctx) -> std::pair<std::string, bool> {
    std::string msg;
    int count = 0;
    k.IterateValidatorOutstandingRewards(ctx, [&](const ValAddress& v, const DecCoins& r) {
      if (r.IsAnyNegative()) {
        ++count;
        msg += fmt::format("\t{} has negative outstanding coins: {}\n", v.Format('X'), r.String());
      }
      return false;
    });
    return {FormatInvariant("nonnegative outstanding",
                            fmt::format("found {} validators with negative outstanding rewards\n{}", count, msg)),
            count != 0};
  };
}

module::Invariant CanWithdrawInvariant(Keeper k) {
  return [k](ft::Context ctx) -> std::pair<std::string, bool> {
    // Everything runs on a branch of the state that is never written back.
    auto [cache, _] = ctx.CacheContext();
    std::map<std::string, std::vector<AccAddress>> byValidator;
    for (const auto& d : k.StakingKeeper().GetAllSDKDelegations(cache)) {
      byValidator[d.GetValidatorAddr().String()].push_back(d.GetDelegatorAddr());
    }
    DecCoins remaining;
    k.StakingKeeper().IterateValidators(cache, [&](int64_t, const st::ValidatorIPtr& val) {
      auto op = val->GetOperator();
      (void)k.WithdrawValidatorCommission(cache, op);
      for (const auto& del : byValidator[op.String()]) {
        if (auto r = k.WithdrawDelegationRewards(cache, del, op); !r) throw platform::Panic(r.error().Text());
      }
      remaining = k.GetValidatorOutstandingRewards(cache, op);
      return !remaining.empty() && remaining[0].Amount.IsNegative();
    });
    bool broken = !remaining.empty() && remaining[0].Amount.IsNegative();
    return {FormatInvariant("can withdraw", fmt::format("remaining coins: {}\n", remaining.String())), broken};
  };
}

module::Invariant ReferenceCountInvariant(Keeper k) {
  return [k](ft::Context ctx) -> std::pair<std::string, bool> {
    uint64_t validators = 0;
    k.StakingKeeper().IterateValidators(ctx, [&](int64_t, const st::ValidatorIPtr&) {
      ++validators;
      return false;
    });
    uint64_t delegations = k.StakingKeeper().GetAllSDKDelegations(ctx).size();
    uint64_t slashes = 0;
    k.IterateValidatorSlashEvents(ctx, [&](const ValAddress&, uint64_t, const dt::ValidatorSlashEvent&) {
      ++slashes;
      return false;
    });
    uint64_t expected = validators + delegations + slashes;
    uint64_t actual = k.GetValidatorHistoricalReferenceCount(ctx);
    return {FormatInvariant(
                "reference count",
                fmt::format("expected historical reference count: {} = {} validators + {} delegations + {} slashes\n"
                            "total validator historical reference count: {}\n",
                            expected, validators, delegations, slashes, actual)),
            expected != actual};
  };
}

module::Invariant ModuleAccountInvariant(Keeper k) {
  return [k](ft::Context ctx) -> std::pair<std::string, bool> {
    DecCoins expected = DecCoins::EmptyList();
    k.IterateValidatorOutstandingRewards(ctx, [&](const ValAddress&, const DecCoins& r) {
      expected = expected.Add(r);
      return false;
    });
    expected = expected.Add(k.GetFeePool(ctx).CommunityPool);
    auto [expectedInt, _] = expected.TruncateDecimal();
    auto account = k.SupplyKeeper().GetModuleAccount(ctx, dt::ModuleName);
    Coins held = account ? account->GetCoins() : Coins{};
    bool broken = !held.IsEqual(expectedInt);
    return {FormatInvariant("ModuleAccount coins",
                            fmt::format("\texpected ModuleAccount coins:     {}\n\tdistribution ModuleAccount coins: {}\n",
                                        expectedInt.String(), held.String())),
            broken};
  };
}

}  // namespace framework::x::distribution::keeper
