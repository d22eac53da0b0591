// Chain calls of staking: delegations, unbonding, rewards, previews and the staking lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/chain/bridge.h"
#include "client/chain/records.h"

namespace client::chain {

// GET copyright/distribution/{account}/rewards/{validator} (`HttpCall`): two entries, amounts
// trimmed.
platform::Result<std::vector<UnReceiveValidatorRewardRes>> UnReceivedReward(const Bridge& b,
                                                                            const std::string& validator,
                                                                            const std::string& account);
// POST copyright/delegators/{validator}/delegations (`HttpCall`): `amount` in standard units.
platform::Result<TxReply> Delegation(const Bridge& b, const std::string& account, const std::string& key_name,
                                     const std::string& password, const std::string& amount,
                                     const std::string& validator);
// POST copyright/delegators/{account}/unbonding_delegations (`HttpCall`).
platform::Result<TxReply> UnDelegation(const Bridge& b, const std::string& account, const std::string& key_name,
                                       const std::string& password, const std::string& shares,
                                       const std::string& validator);
// POST copyright/distribution/{account}/rewards/{validator} (`HttpCall`).
platform::Result<TxReply> GetReward(const Bridge& b, const std::string& validator, const std::string& account,
                                    const std::string& key_name, const std::string& password);
// POST copyright/delegators/delegationPreview (`HttpCall`): the five texts trimmed. The answer
// comes in the Base64 envelope; a status other than "1" fails with the chain's info text.
platform::Result<DelegationPreviewResponse> DelegationPreview(const Bridge& b, const std::string& account,
                                                              const std::string& validator,
                                                              const std::string& amount);
// POST copyright/delegators/unbondingDelegationPreview (`HttpCall`).
platform::Result<UnbondingDelegationPreviewResponse> UnDelegationPreview(const Bridge& b, const std::string& account,
                                                                         const std::string& validator,
                                                                         const std::string& shares);
// POST copyright/delegators/detail (`HttpCall`) with {"Data": {delAddr, valAddr}}: the payload
// with amount and shares trimmed.
platform::Result<nlohmann::ordered_json> GetDelegationsDetail(const Bridge& b, const std::string& validator,
                                                              const std::string& account);
// POST copyright/validator/posMinerReportForm (`HttpCall`) with {"Data": {delAddr, valAddr}}:
// every text trimmed.
platform::Result<nlohmann::ordered_json> GetPosMinerReportForm(const Bridge& b, const std::string& validator,
                                                               const std::string& account);

// POST copyright/delegators/delegationList, unbonding_delegationList, rewardList and
// delegationSlashList (`HttpCall`) with {"Data": {page, pageSize, delAddr, valAddr}}: the chain's
// total and the page's rows, `amount` and `shares` trimmed. An empty account or validator filter
// is left out of the query. A status other than "1" fails with the chain's info text.
platform::Result<Page<SingleDelegation>> GetDelegationList(const Bridge& b, const std::string& account,
                                                           const std::string& validator, int page, int page_size);
platform::Result<Page<SingleUnDelegation>> GetUnDelegationList(const Bridge& b, const std::string& account,
                                                               const std::string& validator, int page,
                                                               int page_size);
platform::Result<Page<RewardRecord>> RewardList(const Bridge& b, const std::string& account,
                                                const std::string& validator, int page, int page_size);
platform::Result<Page<SingleDelegationSlash>> GetDelegationSlashList(const Bridge& b, const std::string& account,
                                                                     const std::string& validator, int page,
                                                                     int page_size);

// GET staking/delegators/{account}/delegationsForVote (`HttpCall`): the framework's answer.
platform::Result<HeightResult> DelegationSum(const Bridge& b, const std::string& account);
// GET staking/delegators/{account}/unbonding_delegations (`HttpCall`).
platform::Result<HeightResult> UnDelegationSum(const Bridge& b, const std::string& account);
// POST copyright/delegators/rewardTotal/{validator}/{account} (`HttpCall`). An empty
// `validator` means every validator: the account's reward list is added up instead, written as
// the total route writes its sum. On failure the figure is "0" and the error is set beside it.
struct RewardSumResult {
  std::string total = "0";
  std::optional<platform::Error> error;
};
RewardSumResult RewardSum(const Bridge& b, const std::string& account, const std::string& validator);

// POST copyright/delegators/queryValidatorsByDelAddr (`HttpCall`) with {"Data": {delAddr}}: the
// operator addresses of the validators the account delegates to.
platform::Result<Page<std::string>> QueryValidatorsByDelAddr(const Bridge& b, const std::string& account);

}  // namespace client::chain
