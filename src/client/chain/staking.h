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
// POST copyright/delegators/delegationPreview (`HttpCall`).
platform::Result<DelegationPreviewResponse> DelegationPreview(const Bridge& b, const std::string& account,
                                                              const std::string& validator,
                                                              const std::string& amount);
// POST copyright/delegators/unbondingDelegationPreview (`HttpCall`).
platform::Result<UnbondingDelegationPreviewResponse> UnDelegationPreview(const Bridge& b, const std::string& account,
                                                                         const std::string& validator,
                                                                         const std::string& shares);
// POST copyright/delegators/detail (`HttpCall`): the payload with amount and shares trimmed.
platform::Result<nlohmann::ordered_json> GetDelegationsDetail(const Bridge& b, const std::string& validator,
                                                              const std::string& account);
// POST copyright/validator/posMinerReportForm (`HttpCall`): every text trimmed.
platform::Result<nlohmann::ordered_json> GetPosMinerReportForm(const Bridge& b, const std::string& validator,
                                                               const std::string& account);

// A page of staking rows as the chain lists them, `amount` and `shares` trimmed.
struct StakingPage {
  int64_t total = 0;
  std::vector<nlohmann::ordered_json> rows;
};
platform::Result<StakingPage> GetDelegationList(const Bridge& b, const std::string& account,
                                                const std::string& validator, int page, int page_size);
platform::Result<StakingPage> GetUnDelegationList(const Bridge& b, const std::string& account,
                                                  const std::string& validator, int page, int page_size);
platform::Result<StakingPage> RewardList(const Bridge& b, const std::string& account, const std::string& validator,
                                         int page, int page_size);
platform::Result<StakingPage> GetDelegationSlashList(const Bridge& b, const std::string& account,
                                                     const std::string& validator, int page, int page_size);

// GET staking/delegators/{account}/delegationsForVote (`HttpCall`): the framework's answer.
platform::Result<HeightResult> DelegationSum(const Bridge& b, const std::string& account);
// GET staking/delegators/{account}/unbonding_delegations (`HttpCall`).
platform::Result<HeightResult> UnDelegationSum(const Bridge& b, const std::string& account);
// POST copyright/delegators/rewardTotal/{validator}/{account} (`HttpCall`). On failure the
// figure is "0" and the error is set beside it.
struct RewardSumResult {
  std::string total = "0";
  std::optional<platform::Error> error;
};
RewardSumResult RewardSum(const Bridge& b, const std::string& account, const std::string& validator);

struct ValidatorsPage {
  int64_t total = 0;
  std::vector<std::string> validators;
};
// POST copyright/delegators/queryValidatorsByDelAddr (`HttpCall`).
platform::Result<ValidatorsPage> QueryValidatorsByDelAddr(const Bridge& b, const std::string& account);

}  // namespace client::chain
