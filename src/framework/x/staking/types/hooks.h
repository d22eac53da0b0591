// The staking hooks: twelve notifications that the staking keeper sends about validators and
// delegations, and the fan-out that forwards each to a list of receivers in list order. A
// receiver cannot stop the others; only an exception raised inside one ends the fan-out.
#pragma once

#include <memory>
#include <vector>

#include "framework/types/coin.h"
#include "framework/types/context.h"
#include "framework/x/staking/types/validator.h"

namespace framework::x::staking::types {

using framework::types::Context;

class StakingHooks {
 public:
  virtual ~StakingHooks() = default;
  virtual void AfterValidatorCreated(const Context& ctx, const ValAddress& valAddr) = 0;
  virtual void BeforeValidatorModified(const Context& ctx, const ValAddress& valAddr) = 0;
  virtual void AfterValidatorRemoved(const Context& ctx, const ConsAddress& consAddr, const ValAddress& valAddr) = 0;
  virtual void AfterValidatorBonded(const Context& ctx, const ConsAddress& consAddr, const ValAddress& valAddr) = 0;
  virtual void AfterValidatorBeginUnbonding(const Context& ctx, const ConsAddress& consAddr,
                                            const ValAddress& valAddr) = 0;
  virtual void BeforeDelegationCreated(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr) = 0;
  virtual void BeforeDelegationSharesModified(const Context& ctx, const AccAddress& delAddr,
                                              const ValAddress& valAddr) = 0;
  virtual void BeforeDelegationRemoved(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr) = 0;
  virtual void AfterDelegationModified(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr) = 0;
  virtual void BeforeValidatorSlashed(const Context& ctx, const ValAddress& valAddr, const Dec& fraction) = 0;
  virtual void BeforeDelegationSlashed(const Context& ctx, const AccAddress& delAddr, const ValAddress& valAddr,
                                       const Int& amount) = 0;
  // Note the order: validator first, then delegator.
  virtual void AfterDelegationUnbondingDone(const Context& ctx, const ValAddress& valAddr, const AccAddress& delAddr,
                                            const framework::types::Coin& amount, const Dec& balance) = 0;
};
using StakingHooksPtr = std::shared_ptr<StakingHooks>;

// A receiver that ignores every hook; receivers derive from it and override what they need.
class NoopStakingHooks : public StakingHooks {
 public:
  void AfterValidatorCreated(const Context&, const ValAddress&) override {}
  void BeforeValidatorModified(const Context&, const ValAddress&) override {}
  void AfterValidatorRemoved(const Context&, const ConsAddress&, const ValAddress&) override {}
  void AfterValidatorBonded(const Context&, const ConsAddress&, const ValAddress&) override {}
  void AfterValidatorBeginUnbonding(const Context&, const ConsAddress&, const ValAddress&) override {}
  void BeforeDelegationCreated(const Context&, const AccAddress&, const ValAddress&) override {}
  void BeforeDelegationSharesModified(const Context&, const AccAddress&, const ValAddress&) override {}
  void BeforeDelegationRemoved(const Context&, const AccAddress&, const ValAddress&) override {}
  void AfterDelegationModified(const Context&, const AccAddress&, const ValAddress&) override {}
  void BeforeValidatorSlashed(const Context&, const ValAddress&, const Dec&) override {}
  void BeforeDelegationSlashed(const Context&, const AccAddress&, const ValAddress&, const Int&) override {}
  void AfterDelegationUnbondingDone(const Context&, const ValAddress&, const AccAddress&,
                                    const framework::types::Coin&, const Dec&) override {}
};

class MultiStakingHooks final : public StakingHooks {
 public:
  explicit MultiStakingHooks(std::vector<StakingHooksPtr> hooks) : hooks_(std::move(hooks)) {}

  void AfterValidatorCreated(const Context& ctx, const ValAddress& v) override {
    for (auto& h : hooks_) h->AfterValidatorCreated(ctx, v);
  }
  void BeforeValidatorModified(const Context& ctx, const ValAddress& v) override {
    for (auto& h : hooks_) h->BeforeValidatorModified(ctx, v);
  }
  void AfterValidatorRemoved(const Context& ctx, const ConsAddress& c, const ValAddress& v) override {
    for (auto& h : hooks_) h->AfterValidatorRemoved(ctx, c, v);
  }
  void AfterValidatorBonded(const Context& ctx, const ConsAddress& c, const ValAddress& v) override {
    for (auto& h : hooks_) h->AfterValidatorBonded(ctx, c, v);
  }
  void AfterValidatorBeginUnbonding(const Context& ctx, const ConsAddress& c, const ValAddress& v) override {
    for (auto& h : hooks_) h->AfterValidatorBeginUnbonding(ctx, c, v);
  }
  void BeforeDelegationCreated(const Context& ctx, const AccAddress& d, const ValAddress& v) override {
    for (auto& h : hooks_) h->BeforeDelegationCreated(ctx, d, v);
  }
  void BeforeDelegationSharesModified(const Context& ctx, const AccAddress& d, const ValAddress& v) override {
    for (auto& h : hooks_) h->BeforeDelegationSharesModified(ctx, d, v);
  }
  void BeforeDelegationRemoved(const Context& ctx, const AccAddress& d, const ValAddress& v) override {
    for (auto& h : hooks_) h->BeforeDelegationRemoved(ctx, d, v);
  }
  void AfterDelegationModified(const Context& ctx, const AccAddress& d, const ValAddress& v) override {
    for (auto& h : hooks_) h->AfterDelegationModified(ctx, d, v);
  }
  void BeforeValidatorSlashed(const Context& ctx, const ValAddress& v, const Dec& f) override {
    for (auto& h : hooks_) h->BeforeValidatorSlashed(ctx, v, f);
  }
  void BeforeDelegationSlashed(const Context& ctx, const AccAddress& d, const ValAddress& v, const Int& a) override {
    for (auto& h : hooks_) h->BeforeDelegationSlashed(ctx, d, v, a);
  }
  void AfterDelegationUnbondingDone(const Context& ctx, const ValAddress& v, const AccAddress& d,
                                    const framework::types::Coin& c, const Dec& b) override {
    for (auto& h : hooks_) h->AfterDelegationUnbondingDone(ctx, v, d, c, b);
  }

 private:
  std::vector<StakingHooksPtr> hooks_;
};

inline StakingHooksPtr NewMultiStakingHooks(std::vector<StakingHooksPtr> hooks) {
  return std::make_shared<MultiStakingHooks>(std::move(hooks));
}

}  // namespace framework::x::staking::types
