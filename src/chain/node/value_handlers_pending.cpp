// Placeholders for the purchase, complaint, mortgage and staking handlers and the begin-block
// steps, which live in their own files; these keep the module linkable until they are in.
#include "chain/node/handler.h"

namespace chain::node {

namespace {
HandlerResult Pending(const char* what) { return platform::Err(platform::Error(std::string(what) + " is not available")); }
}  // namespace

HandlerResult handleCopyrightDown(Context, const keeper::Keeper&, const t::MsgCopyrightDown&) {
  return Pending("copyright_down");
}
HandlerResult handleCopyrightDownAndBonus(Context, const keeper::Keeper&, const t::MsgCopyrightDownAndBonus&) {
  return Pending("copyright_down_and_bonus");
}
HandlerResult handleCopyrightComplain(Context, const keeper::Keeper&, const t::MsgCopyrightComplain&) {
  return Pending("copyright_complain");
}
HandlerResult handleCopyrightComplainResponse(Context, const keeper::Keeper&, const t::MsgCopyrightComplainResponse&) {
  return Pending("copyright_complain_response");
}
HandlerResult handleCopyrightComplainVote(Context, const keeper::Keeper&, const t::MsgCopyrightComplainVote&) {
  return Pending("copyright_complain_vote");
}
HandlerResult handleMsgMortgageNew(Context, const keeper::Keeper&, const t::MsgMortgage&) {
  return Pending("account_mortgage");
}
HandlerResult handleCopyrightDelegate(Context, const keeper::Keeper&, const t::MsgCopyrightDelegate&) {
  return Pending("delegate");
}
HandlerResult handleCopyrightUndelegate(Context, const keeper::Keeper&, const t::MsgCopyrightUndelegate&) {
  return Pending("begin_unbonding");
}
HandlerResult handleMsgCopyrightWithdrawDelegatorReward(Context, const keeper::Keeper&,
                                                        const t::MsgCopyrightWithdrawDelegatorReward&) {
  return Pending("withdraw_delegator_reward");
}
HandlerResult handleMsgCopyrightWithdrawValidatorCommission(Context, const keeper::Keeper&,
                                                            const t::MsgCopyrightWithdrawValidatorCommission&) {
  return Pending("withdraw_validator_commission");
}
HandlerResult handleMsgUnjail(Context, const keeper::Keeper&, const t::MsgUnjail&) { return Pending("unjail"); }
HandlerResult handleMsgCreateValidator(Context, const keeper::Keeper&, const t::MsgCopyrightCreateValidator&) {
  return Pending("copyright_create_validator");
}
HandlerResult handleMsgWithdrawCommunityReward(Context, const keeper::Keeper&, const t::MsgWithdrawCommunityReward&) {
  return Pending("withdraw_community_reward");
}

void PayRecordedDues(Context, const keeper::Keeper&, IndexBatch*) {}
void ComplainSettlement(Context, const keeper::Keeper&, IndexBatch*) {}
void MortgageRelease(Context, const keeper::Keeper&, IndexBatch*) {}

}  // namespace chain::node
