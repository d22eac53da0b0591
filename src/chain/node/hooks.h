// The copyright module's staking hooks. Two of them record index rows: a slashed delegation
// becomes a `delegation_slash` row and a finished unbonding an "unbonded" `trade_infor` row. The
// rows go into the index writes of the height being executed (IndexBatch), so they commit with
// that height's other rows or not at all, and a height executed again adds none twice. Nothing
// here can fail the staking operation that calls it. The other ten hooks do nothing.
//
// Hooks run inside the staking module's operations on the application's one execution path.
#pragma once

#include <functional>

#include "chain/node/index_batch.h"
#include "framework/x/staking/types/hooks.h"

namespace chain::node {

class CopyrightHooks final : public framework::x::staking::types::NoopStakingHooks {
 public:
  // `batch` answers where the current height's index writes go, or null when nothing is to be
  // indexed (index off, or a mempool check or simulation context).
  using BatchSource = std::function<IndexBatch*(const framework::types::Context& ctx)>;
  explicit CopyrightHooks(BatchSource batch) : batch_(std::move(batch)) {}

  void BeforeDelegationSlashed(const framework::types::Context& ctx, const framework::types::AccAddress& delAddr,
                               const framework::types::ValAddress& valAddr, const framework::types::Int& amount) override;
  void AfterDelegationUnbondingDone(const framework::types::Context& ctx, const framework::types::ValAddress& valAddr,
                                    const framework::types::AccAddress& delAddr, const framework::types::Coin& amount,
                                    const framework::types::Dec& balance) override;

 private:
  BatchSource batch_;
};

}  // namespace chain::node
