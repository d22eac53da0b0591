// The wallet's staking operations as copyright messages: each handler runs one operation of the
// staking, slashing or distribution keeper and records its outcome in events the index reads.
#include <string>

#include "chain/node/handler.h"
#include "chain/node/value_common.h"
#include "framework/types/events.h"
#include "framework/types/stand_coin.h"
#include "framework/x/staking/handler.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/staking/types/msgs.h"
#include "framework/x/staking/types/validator.h"

namespace chain::node {

namespace ft = framework::types;
namespace st = framework::x::staking::types;
using detail::Done;
using detail::Fail;

namespace {

ft::AccAddress AccountOf(const ft::ValAddress& v) {
  auto b = v.Bytes();
  return ft::AccAddress(platform::Bytes(b.begin(), b.end()));
}

void EmitMessage(const Context& ctx, const char* module, const std::string& sender) {
  ctx.EventManager()->EmitEvent(
      ft::NewEvent(ft::EventTypeMessage, {{ft::AttributeKeyModule, module}, {ft::AttributeKeySender, sender}}));
}

const keeper::StakingKeeper& Staking(const keeper::Keeper& k) {
  if (!k.GetStakingKeeper()) throw platform::Panic("copyright keeper: no staking keeper");
  return *k.GetStakingKeeper();
}
const keeper::DistributionKeeper& Distribution(const keeper::Keeper& k) {
  if (!k.GetDistributionKeeper()) throw platform::Panic("copyright keeper: no distribution keeper");
  return *k.GetDistributionKeeper();
}

}  // namespace

HandlerResult handleMsgUnjail(Context ctx, const keeper::Keeper& k, const t::MsgUnjail& msg) {
  if (!k.GetSlashingKeeper()) throw platform::Panic("copyright keeper: no slashing keeper");
  if (auto r = k.GetSlashingKeeper()->Unjail(ctx, msg.ValidatorAddr); !r) return platform::Err(r.error());
  EmitMessage(ctx, "slashing", msg.ValidatorAddr.String());
  return Done(ctx);
}

HandlerResult handleMsgCreateValidator(Context ctx, const keeper::Keeper& k,
                                       const t::MsgCopyrightCreateValidator& msg) {
  const std::string txHash = formatTxHash(ctx.TxBytes());
  const auto& d = msg.Description_;
  // The self-delegation comes from the account with the operator's bytes; the message's own
  // delegator address is only shown in the events.
  const auto create = st::NewMsgCreateValidator(
      msg.ValidatorAddress, msg.PubKey, msg.Value,
      st::NewDescription(d.Moniker, d.Identity, d.Website, d.SecurityContact, d.Details),
      st::NewCommissionRates(msg.Commission.Rate, msg.Commission.MaxRate, msg.Commission.MaxChangeRate),
      msg.MinSelfDelegation);
  auto shares = Staking(k).CreateValidator(ctx, create);
  if (!shares) return Fail(ctx, "copyright-create_validator", txHash, "create validator error", shares.error());
  const auto value = ft::FormatCoin2Stand(msg.Value);
  ctx.EventManager()->EmitEvents(
      {ft::NewEvent("create_validator",
                    {{"validator", msg.ValidatorAddress.String()}, {"amount", msg.Value.Amount.String()}}),
       ft::NewEvent(ft::EventTypeMessage,
                    {{ft::AttributeKeyModule, "staking"}, {ft::AttributeKeySender, msg.DelegatorAddress.String()}}),
       ft::NewEvent("validator_create", {{"txhash", txHash},
                                         {"validator", msg.ValidatorAddress.String()},
                                         {"delegator", msg.DelegatorAddress.String()},
                                         {"token", value.Denom},
                                         {"amount", value.Amount},
                                         {"shares", shares->FormatStandDecToString6()}})});
  return Done(ctx);
}

HandlerResult handleCopyrightDelegate(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightDelegate& msg) {
  constexpr const char* kEvent = "copyright-delegate";
  const std::string txHash = formatTxHash(ctx.TxBytes());
  const auto& staking = Staking(k);
  auto validator = staking.GetValidator(ctx, msg.ValidatorAddress);
  if (!validator) return Fail(ctx, kEvent, txHash, "validator does not exist", st::ErrNoValidatorFound);
  // Only whole base units can be bonded; the event still shows the amount as sent.
  auto shares = staking.Delegate(ctx, msg.DelegatorAddress, msg.Amount.TruncateInt(), ft::BondStatus::Unbonded,
                                 *validator, true);
  if (!shares) return Fail(ctx, kEvent, txHash, "delegate progress error", shares.error());
  ctx.EventManager()->EmitEvent(ft::NewEvent(kEvent, {{"txhash", txHash},
                                                      {"validatorAddr", msg.ValidatorAddress.String()},
                                                      {"delegateAccount", msg.DelegatorAddress.String()},
                                                      {"delegateAmount", msg.Amount.FormatStandDecToString6()},
                                                      {"delegateShares", shares->FormatStandDecToString6()}}));
  return Done(ctx);
}

HandlerResult handleCopyrightUndelegate(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightUndelegate& msg) {
  constexpr const char* kEvent = "delegator-unbonded";
  const std::string txHash = formatTxHash(ctx.TxBytes());
  auto r = Staking(k).Undelegate2020(ctx, msg.DelegatorAddress, msg.ValidatorAddress, msg.Shares);
  if (!r) return Fail(ctx, kEvent, txHash, r.error());
  ctx.EventManager()->EmitEvent(ft::NewEvent(kEvent, {{"txhash", txHash},
                                                      {"validAddress", msg.ValidatorAddress.String()},
                                                      {"unbondedAccount", msg.DelegatorAddress.String()},
                                                      {"amount", r->Amount.FormatStandDecToString6()},
                                                      {"finishTime", std::to_string(r->CompletionTime.UnixSeconds())},
                                                      {"shares", msg.Shares.FormatStandDecToString6()}}));
  auto result = Done(ctx);
  result->Data = framework::x::staking::CompletionTimeData(r->CompletionTime);
  return result;
}

HandlerResult handleMsgCopyrightWithdrawDelegatorReward(Context ctx, const keeper::Keeper& k,
                                                        const t::MsgCopyrightWithdrawDelegatorReward& msg) {
  auto coins = Distribution(k).WithdrawDelegationRewards(ctx, msg.DelegatorAddress, msg.ValidatorAddress);
  if (!coins) return platform::Err(coins.error());
  const std::string txHash = formatTxHash(ctx.TxBytes());
  for (const auto& c : *coins) {
    const auto s = ft::FormatCoin2Stand(c);
    ctx.EventManager()->EmitEvent(ft::NewEvent("delegator-reward", {{"txhash", txHash},
                                                                    {"from", msg.ValidatorAddress.String()},
                                                                    {"to", msg.DelegatorAddress.String()},
                                                                    {"token", s.Denom},
                                                                    {"amount", s.Amount}}));
  }
  EmitMessage(ctx, "distribution", msg.DelegatorAddress.String());
  return Done(ctx);
}

HandlerResult handleMsgCopyrightWithdrawValidatorCommission(Context ctx, const keeper::Keeper& k,
                                                            const t::MsgCopyrightWithdrawValidatorCommission& msg) {
  const auto& distr = Distribution(k);
  auto coins = distr.WithdrawValidatorCommission(ctx, msg.ValidatorAddress);
  if (!coins) return platform::Err(coins.error());
  const std::string txHash = formatTxHash(ctx.TxBytes());
  const std::string to = distr.GetDelegatorWithdrawAddr(ctx, AccountOf(msg.ValidatorAddress)).String();
  for (const auto& c : *coins) {
    const auto s = ft::FormatCoin2Stand(c);
    ctx.EventManager()->EmitEvent(ft::NewEvent("validator-reward", {{"txhash", txHash},
                                                                    {"validator", msg.ValidatorAddress.String()},
                                                                    {"to", to},
                                                                    {"token", s.Denom},
                                                                    {"amount", s.Amount}}));
  }
  EmitMessage(ctx, "distribution", msg.ValidatorAddress.String());
  return Done(ctx);
}

HandlerResult handleMsgWithdrawCommunityReward(Context ctx, const keeper::Keeper& k,
                                               const t::MsgWithdrawCommunityReward& msg) {
  auto coins = Distribution(k).WithdrawCommunityPool(ctx, msg.Owner);
  if (!coins) return platform::Err(coins.error());
  const std::string txHash = formatTxHash(ctx.TxBytes());
  for (const auto& c : *coins) {
    const auto s = ft::FormatCoin2Stand(c);
    ctx.EventManager()->EmitEvent(ft::NewEvent("withdraw-community-reward", {{"txhash", txHash},
                                                                             {"amount", s.Amount},
                                                                             {"token", s.Denom},
                                                                             {"account", msg.Owner.String()}}));
  }
  return Done(ctx);
}

}  // namespace chain::node
