// The staking routes of the copyright REST interface: a delegator's history read from the chain
// event index, live delegation figures and previews from the staking module, validator creation
// and the node's own validator, delegation, undelegation and unjail transactions, reward
// withdrawal and queries, and the POS report.
//
// Each constructor takes the server's client context (and, where the route reads the index or
// broadcasts, the shared services) and returns the handler, which keeps copies of both. Handlers
// run on any number of request threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/rest.h"
#include "chain/node/types/post_params.h"
#include "framework/types/stand_coin.h"
#include "platform/http/handler.h"

namespace chain::node::client::rest {

using platform::http::Handler;

// --- A delegator's history in the index (Response envelope; rewardTotal its own record).
Handler queryDelegationSlashListIdHandler(CLIContext ctx, ServicesPtr s);
Handler queryValidatorsByDelAddrHandler(CLIContext ctx, ServicesPtr s);
Handler queryDelegationListIdHandler(CLIContext ctx, ServicesPtr s);
Handler queryUnbondedDelegationListIdHandler(CLIContext ctx, ServicesPtr s);
Handler queryDelegationRewardListHandler(CLIContext ctx, ServicesPtr s);
Handler queryDelegationRewardTotalHandler(CLIContext ctx, ServicesPtr s);

// --- Live delegation figures and previews (Response envelope).
Handler queryDeletatorDeletatorDetail(CLIContext ctx);
Handler delegationPreview(CLIContext ctx);
Handler unbondingDelegationPreview(CLIContext ctx);

// --- Validator creation and the node's own validator.
Handler currentValidatorMort(CLIContext ctx);
Handler currentValidatorInfor(CLIContext ctx);
Handler validatorsCreate(CLIContext ctx, ServicesPtr s);

// --- Delegation, undelegation, unjail.
Handler validatorDelegation(CLIContext ctx, ServicesPtr s);
Handler validatorUnbondingDelegations(CLIContext ctx, ServicesPtr s);
Handler validatorUnjail(CLIContext ctx, ServicesPtr s);

// --- Rewards.
Handler queryDistributionInfo(CLIContext ctx);
Handler getDistributionReward(CLIContext ctx, ServicesPtr s);
Handler delegatorRewards(CLIContext ctx, ServicesPtr s);
Handler validatorsRewards(CLIContext ctx, ServicesPtr s);

// --- The POS report (Response envelope).
Handler posMinerReportForm(CLIContext ctx, ServicesPtr s);

// Total size and free space in bytes over the distinct block-device file systems listed in
// `mounts` (a file in the form of /proc/self/mounts); (0, 0) when none can be read.
struct DiskInfo {
  uint64_t size = 0;
  uint64_t free = 0;
};
DiskInfo GetDiskInfo(const std::filesystem::path& mounts = "/proc/self/mounts");

// The pending commission (only for the validator's own operator) and delegation reward of the
// pair, each the zero kqz coin when below 0.000001; the error of an address, a query or a
// decoding. On an error both are zero, except that a failed commission query keeps the reward.
struct PendingRewards {
  framework::types::StandardCoin commission;
  framework::types::StandardCoin reward;
  std::optional<platform::Error> err;
};
PendingRewards queryValidatorRewardStandardCoin(const CLIContext& ctx, std::string_view delegator,
                                                std::string_view validator);

// --- Shared by the staking route files.

// The body as `PostParams`; nullopt after answering the envelope "parse param error" when it
// cannot be read or decoded.
std::optional<types::PostParams> ReadPostParams(Request& r, ResponseWriter& w);

// Asks the application path `path` with `params` encoded by the context's codec; the answer as
// text, or the error of the encoding or the query.
template <class P>
platform::Result<std::string> QueryJSON(const CLIContext& ctx, const std::string& path, const P& params) {
  auto bz = ctx.Codec->MarshalJSON(params);
  if (!bz) return std::unexpected(bz.error());
  auto res = ctx.QueryWithData(path, platform::AsBytes(*bz));
  if (!res) return std::unexpected(res.error());
  return std::string(res->value.begin(), res->value.end());
}

// The operator address of the validator whose consensus address is `cons`, or the error of the
// encoding, the query or the decoding.
platform::Result<framework::types::ValAddress> queryValidatorByConsAddress(const CLIContext& ctx,
                                                                           const framework::types::ConsAddress& cons);

// A sum over index amounts as SQLite hands it over (plain or exponent text) with six fraction
// digits, rounded half to even; nullopt when the text is no decimal.
std::optional<std::string> SumText6(std::string_view text);

}  // namespace chain::node::client::rest
