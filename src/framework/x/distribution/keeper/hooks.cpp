// The distribution module's receiver of the staking hooks: it keeps reward periods in step with
// every change of a validator or a delegation.
#include "framework/x/distribution/keeper/keeper.h"

namespace framework::x::distribution::keeper {

namespace {

class DistributionHooks final : public st::NoopStakingHooks {
 public:
  explicit DistributionHooks(Keeper k) : k_(std::move(k)) {}

  void AfterValidatorCreated(const Context& ctx, const ValAddress& valAddr) override {
    auto val = k_.StakingKeeper().Validator(ctx, valAddr);
    if (!val) throw platform::Panic("validator does not exist: " + valAddr.String());
    k_.initializeValidator(ctx, *val);
  }

  void AfterValidatorRemoved(const Context& ctx, const ConsAddress&, const ValAddress& valAddr) override {
    auto outstanding = k_.GetValidatorOutstandingRewards(ctx, valAddr);
    auto commission = k_.GetValidatorAccumulatedCommission(ctx, valAddr);
    if (!commission.IsZero()) {
      outstanding = outstanding.Sub(commission);
      auto [coins, remainder] = commission.TruncateDecimal();
      auto pool = k_.GetFeePool(ctx);
      pool.CommunityPool = pool.CommunityPool.Add(remainder);
      k_.SetFeePool(ctx, pool);
      if (!coins.IsZero()) {
        auto b = valAddr.Bytes();
        auto withdrawAddr = k_.GetDelegatorWithdrawAddr(ctx, AccAddress(platform::Bytes(b.begin(), b.end())));
        if (auto r = k_.SupplyKeeper().SendCoinsFromModuleToAccount(ctx, "distribution", withdrawAddr, coins); !r) {
          throw platform::ErrorPanic(r.error());
        }
      }
    }
    auto pool = k_.GetFeePool(ctx);
    pool.CommunityPool = pool.CommunityPool.Add(outstanding);
    k_.SetFeePool(ctx, pool);

    k_.DeleteValidatorOutstandingRewards(ctx, valAddr);
    k_.DeleteValidatorAccumulatedCommission(ctx, valAddr);
    k_.DeleteValidatorSlashEvents(ctx, valAddr);
    k_.DeleteValidatorHistoricalRewards(ctx, valAddr);
    k_.DeleteValidatorCurrentRewards(ctx, valAddr);
  }

  void BeforeDelegationCreated(const Context& ctx, const AccAddress&, const ValAddress& valAddr) override {
    auto val = k_.StakingKeeper().Validator(ctx, valAddr);
    if (!val) throw platform::Panic("validator does not exist: " + valAddr.String());
    (void)k_.incrementValidatorPeriod(ctx, *val);
  }

  void BeforeDelegationSharesModified(const Context& ctx, const AccAddress& delAddr,
                                      const ValAddress& valAddr) override {
    auto val = k_.StakingKeeper().Validator(ctx, valAddr);
    auto del = k_.StakingKeeper().Delegation(ctx, delAddr, valAddr);
    if (!val || !del) throw platform::ErrorPanic(dt::ErrEmptyDelegationDistInfo);
    if (auto r = k_.withdrawDelegationRewards(ctx, *val, *del); !r) throw platform::ErrorPanic(r.error());
  }

  void AfterDelegationModified(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr) override {
    k_.initializeDelegation(ctx, valAddr, delAddr);
  }

  void BeforeValidatorSlashed(const Context& ctx, const ValAddress& valAddr, const Dec& fraction) override {
    k_.updateValidatorSlashFraction(ctx, valAddr, fraction);
  }

 private:
  Keeper k_;
};

}  // namespace

st::StakingHooksPtr Keeper::Hooks() const { return std::make_shared<DistributionHooks>(*this); }

}  // namespace framework::x::distribution::keeper
