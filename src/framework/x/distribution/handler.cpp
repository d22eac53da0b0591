#include "framework/x/distribution/handler.h"

#include <fmt/format.h>

#include "framework/types/errors/errors.h"
#include "framework/x/distribution/types/msgs.h"

namespace framework::x::distribution {

namespace ft = framework::types;
namespace errs = framework::types::errors;
namespace dt = distribution::types;

namespace {

platform::Result<ft::Result> Done(const ft::Context& ctx, const std::string& sender) {
  ctx.EventManager()->EmitEvent(ft::NewEvent(
      ft::EventTypeMessage, {{ft::AttributeKeyModule, dt::ModuleName}, {ft::AttributeKeySender, sender}}));
  return ft::Result{{}, {}, ctx.EventManager()->events()};
}

}  // namespace

ft::Handler NewHandler(keeper::Keeper k) {
  return [k = std::move(k)](ft::Context ctx, const ft::MsgPtr& msg) -> platform::Result<ft::Result> {
    ctx = ctx.WithEventManager(std::make_shared<ft::EventManager>());
    const ft::Msg* m = msg.get();
    if (const auto* x = dynamic_cast<const dt::MsgSetWithdrawAddress*>(m)) {
      if (auto r = k.SetWithdrawAddr(ctx, x->DelegatorAddress, x->WithdrawAddress); !r) return std::unexpected(r.error());
      return Done(ctx, x->DelegatorAddress.String());
    }
    if (const auto* x = dynamic_cast<const dt::MsgWithdrawDelegatorReward*>(m)) {
      if (auto r = k.WithdrawDelegationRewards(ctx, x->DelegatorAddress, x->ValidatorAddress); !r) {
        return std::unexpected(r.error());
      }
      return Done(ctx, x->DelegatorAddress.String());
    }
    if (const auto* x = dynamic_cast<const dt::MsgWithdrawValidatorCommission*>(m)) {
      if (auto r = k.WithdrawValidatorCommission(ctx, x->ValidatorAddress); !r) return std::unexpected(r.error());
      return Done(ctx, x->ValidatorAddress.String());
    }
    if (const auto* x = dynamic_cast<const dt::MsgFundCommunityPool*>(m)) {
      if (auto r = k.FundCommunityPool(ctx, x->Amount, x->Depositor); !r) return std::unexpected(r.error());
      return Done(ctx, x->Depositor.String());
    }
    return platform::Err(errs::Wrap(errs::ErrUnknownRequest,
                                    fmt::format("unrecognized distribution message type: {}", typeid(*m).name())));
  };
}

}  // namespace framework::x::distribution
