#include "framework/x/staking/handler.h"

#include <fmt/format.h>

#include "framework/types/errors/errors.h"
#include "framework/types/events.h"
#include "framework/x/staking/types/errors.h"
#include "platform/amino/amino.h"

namespace framework::x::staking {

namespace ft = framework::types;
namespace errs = framework::types::errors;

namespace {

using keeper::Keeper;

ft::Event MessageEvent(const std::string& sender) {
  return ft::NewEvent(ft::EventTypeMessage,
                      {{ft::AttributeKeyModule, types::ModuleName}, {ft::AttributeKeySender, sender}});
}

ft::Result Done(const ft::Context& ctx, platform::Bytes data = {}) {
  return ft::Result{std::move(data), {}, ctx.EventManager()->events()};
}

platform::Result<ft::Result> HandleCreateValidator(const ft::Context& ctx, const Keeper& k,
                                                   const types::MsgCreateValidator& msg) {
  // The keeper's own creation makes exactly the handler's checks and writes, in the same order.
  auto shares = k.CreateValidator(ctx, msg);
  if (!shares) return std::unexpected(shares.error());
  auto em = ctx.EventManager();
  em->EmitEvent(ft::NewEvent("create_validator", {{"validator", msg.ValidatorAddress.String()},
                                                  {ft::AttributeKeyAmount, msg.Value.Amount.String()}}));
  em->EmitEvent(MessageEvent(msg.DelegatorAddress.String()));
  return Done(ctx);
}

platform::Result<ft::Result> HandleEditValidator(const ft::Context& ctx, const Keeper& k,
                                                 const types::MsgEditValidator& msg) {
  auto validator = k.GetValidator(ctx, msg.ValidatorAddress);
  if (!validator) return platform::Err(types::ErrNoValidatorFound);
  auto description = validator->Description.UpdateDescription(msg.Description);
  if (!description) return std::unexpected(description.error());
  validator->Description = std::move(*description);

  if (msg.CommissionRate) {
    auto commission = k.UpdateValidatorCommission(ctx, *validator, *msg.CommissionRate);
    if (!commission) return std::unexpected(commission.error());
    k.BeforeValidatorModified(ctx, msg.ValidatorAddress);
    validator->Commission = std::move(*commission);
  }
  if (msg.MinSelfDelegation) {
    if (!msg.MinSelfDelegation->GT(validator->MinSelfDelegation)) {
      return platform::Err(types::ErrMinSelfDelegationDecreased);
    }
    if (msg.MinSelfDelegation->GT(validator->Tokens)) return platform::Err(types::ErrSelfDelegationBelowMinimum);
    validator->MinSelfDelegation = *msg.MinSelfDelegation;
  }
  k.SetValidator(ctx, *validator);

  auto em = ctx.EventManager();
  em->EmitEvent(ft::NewEvent("edit_validator", {{"commission_rate", validator->Commission.String()},
                                                {"min_self_delegation", validator->MinSelfDelegation.String()}}));
  em->EmitEvent(MessageEvent(msg.ValidatorAddress.String()));
  return Done(ctx);
}

platform::Result<ft::Result> HandleDelegate(const ft::Context& ctx, const Keeper& k, const types::MsgDelegate& msg) {
  auto validator = k.GetValidator(ctx, msg.ValidatorAddress);
  if (!validator) return platform::Err(types::ErrNoValidatorFound);
  if (msg.Amount.Denom != k.BondDenom(ctx)) return platform::Err(types::ErrBadDenom);
  auto shares = k.Delegate(ctx, msg.DelegatorAddress, msg.Amount.Amount, ft::BondStatus::Unbonded, *validator, true);
  if (!shares) return std::unexpected(shares.error());
  auto em = ctx.EventManager();
  em->EmitEvent(ft::NewEvent("delegate", {{"validator", msg.ValidatorAddress.String()},
                                          {ft::AttributeKeyAmount, msg.Amount.Amount.String()}}));
  em->EmitEvent(MessageEvent(msg.DelegatorAddress.String()));
  return Done(ctx);
}

platform::Result<ft::Result> HandleUndelegate(const ft::Context& ctx, const Keeper& k,
                                              const types::MsgUndelegate& msg) {
  auto shares = k.ValidateUnbondAmount(ctx, msg.DelegatorAddress, msg.ValidatorAddress, msg.Amount.Amount);
  if (!shares) return std::unexpected(shares.error());
  if (msg.Amount.Denom != k.BondDenom(ctx)) return platform::Err(types::ErrBadDenom);
  auto completion = k.Undelegate(ctx, msg.DelegatorAddress, msg.ValidatorAddress, *shares);
  if (!completion) return std::unexpected(completion.error());
  auto em = ctx.EventManager();
  em->EmitEvent(ft::NewEvent("unbond", {{"validator", msg.ValidatorAddress.String()},
                                        {ft::AttributeKeyAmount, msg.Amount.Amount.String()},
                                        {"completion_time", CompletionTimeText(*completion)}}));
  em->EmitEvent(MessageEvent(msg.DelegatorAddress.String()));
  return Done(ctx, CompletionTimeData(*completion));
}

platform::Result<ft::Result> HandleBeginRedelegate(const ft::Context& ctx, const Keeper& k,
                                                   const types::MsgBeginRedelegate& msg) {
  auto shares = k.ValidateUnbondAmount(ctx, msg.DelegatorAddress, msg.ValidatorSrcAddress, msg.Amount.Amount);
  if (!shares) return std::unexpected(shares.error());
  if (msg.Amount.Denom != k.BondDenom(ctx)) return platform::Err(types::ErrBadDenom);
  auto completion =
      k.BeginRedelegation(ctx, msg.DelegatorAddress, msg.ValidatorSrcAddress, msg.ValidatorDstAddress, *shares);
  if (!completion) return std::unexpected(completion.error());
  auto em = ctx.EventManager();
  em->EmitEvent(ft::NewEvent("redelegate", {{"source_validator", msg.ValidatorSrcAddress.String()},
                                            {"destination_validator", msg.ValidatorDstAddress.String()},
                                            {ft::AttributeKeyAmount, msg.Amount.Amount.String()},
                                            {"completion_time", CompletionTimeText(*completion)}}));
  em->EmitEvent(MessageEvent(msg.DelegatorAddress.String()));
  return Done(ctx, CompletionTimeData(*completion));
}

}  // namespace

std::string CompletionTimeText(const types::Time& t) { return t.Format("2006-01-02T15:04:05Z07:00"); }

platform::Bytes CompletionTimeData(const types::Time& t) {
  const int64_t sec = t.UnixSeconds();
  const int32_t nanos = t.Nanosecond();
  if (sec < -62135596800 || sec >= 253402300800 || nanos < 0 ||
      nanos > 999'999'999) {
    throw platform::Panic(fmt::format("completion time out of range: {}", t.String()));
  }
  auto varint = [](platform::Bytes& out, uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  };
  platform::Bytes body;
  if (sec != 0) {
    body.push_back(0x08);
    varint(body, static_cast<uint64_t>(sec));
  }
  if (nanos != 0) {
    body.push_back(0x10);
    varint(body, static_cast<uint64_t>(nanos));
  }
  platform::Bytes out;
  varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ft::Handler NewHandler(keeper::Keeper k) {
  return [k = std::move(k)](ft::Context ctx, const ft::MsgPtr& msg) -> platform::Result<ft::Result> {
    ctx = ctx.WithEventManager(std::make_shared<ft::EventManager>());
    const ft::Msg* m = msg.get();
    if (const auto* x = dynamic_cast<const types::MsgCreateValidator*>(m)) return HandleCreateValidator(ctx, k, *x);
    if (const auto* x = dynamic_cast<const types::MsgEditValidator*>(m)) return HandleEditValidator(ctx, k, *x);
    if (const auto* x = dynamic_cast<const types::MsgDelegate*>(m)) return HandleDelegate(ctx, k, *x);
    if (const auto* x = dynamic_cast<const types::MsgBeginRedelegate*>(m)) return HandleBeginRedelegate(ctx, k, *x);
    if (const auto* x = dynamic_cast<const types::MsgUndelegate*>(m)) return HandleUndelegate(ctx, k, *x);
    return platform::Err(
        errs::Wrap(errs::ErrUnknownRequest, fmt::format("unrecognized staking message type: {}", typeid(*m).name())));
  };
}

}  // namespace framework::x::staking
