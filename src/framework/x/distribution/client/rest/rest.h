// The distribution module's REST routes: eight reads forwarded to the distribution querier and
// five writes answering an unsigned withdrawal, withdraw-address or community-pool transaction.
// Also the query and message helpers the routes share with the module's commands.
//
// Handlers keep their own copy of the server's client context; any number run at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/types/coin_amino.h"
#include "framework/types/dec_coin.h"
#include "framework/types/rest/rest.h"
#include "framework/types/tx_msg.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace framework::x::distribution::client {

using framework::client::context::CLIContext;

// ---- Queries and messages shared with the commands ----

// The answer and its height; address texts that do not decode fail unchanged.
platform::Result<std::pair<platform::Bytes, int64_t>> QueryDelegationRewards(const CLIContext& cliCtx,
                                                                             const std::string& queryRoute,
                                                                             const std::string& delAddr,
                                                                             const std::string& valAddr);
platform::Result<platform::Bytes> QueryDelegatorValidators(const CLIContext& cliCtx, const std::string& queryRoute,
                                                           const framework::types::AccAddress& delegatorAddr);
platform::Result<platform::Bytes> QueryValidatorCommission(const CLIContext& cliCtx, const std::string& queryRoute,
                                                           const framework::types::ValAddress& validatorAddr);
// One withdrawal per validator of the delegator, in the querier's order.
platform::Result<std::vector<framework::types::MsgPtr>> WithdrawAllDelegatorRewards(
    const CLIContext& cliCtx, const std::string& queryRoute, const framework::types::AccAddress& delegatorAddr);
// The commission withdrawal, then the self-delegation reward withdrawal.
platform::Result<std::vector<framework::types::MsgPtr>> WithdrawValidatorRewardsAndCommission(
    const framework::types::ValAddress& validatorAddr);

}  // namespace framework::x::distribution::client

namespace framework::x::distribution::client::rest {

// The validator's distribution figures; amounts as decimal coins (18 fraction digits).
struct ValidatorDistInfo {
  framework::types::AccAddress OperatorAddress;
  framework::types::DecCoins SelfBondRewards;
  framework::types::DecCoins ValidatorCommission;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.ValidatorDistInfo", a::Field(1, "operator_address", &ValidatorDistInfo::OperatorAddress),
                     a::Field(2, "self_bond_rewards", &ValidatorDistInfo::SelfBondRewards),
                     a::Field(3, "val_commission", &ValidatorDistInfo::ValidatorCommission));
  }
};

struct withdrawRewardsReq {
  framework::types::rest::BaseReq BaseReq;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.withdrawRewardsReq", a::Field(1, "base_req", &withdrawRewardsReq::BaseReq));
  }
};
struct setWithdrawalAddrReq {
  framework::types::rest::BaseReq BaseReq;
  framework::types::AccAddress WithdrawAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.setWithdrawalAddrReq", a::Field(1, "base_req", &setWithdrawalAddrReq::BaseReq),
                     a::Field(2, "withdraw_address", &setWithdrawalAddrReq::WithdrawAddress));
  }
};
struct fundCommunityPoolReq {
  framework::types::rest::BaseReq BaseReq;
  framework::types::Coins Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.fundCommunityPoolReq", a::Field(1, "base_req", &fundCommunityPoolReq::BaseReq),
                     a::Field(2, "amount", &fundCommunityPoolReq::Amount));
  }
};

// The eight reads (GET), then the five writes (POST).
void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::string& queryRoute);
void registerQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::string& queryRoute);
void registerTxRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::string& queryRoute);

}  // namespace framework::x::distribution::client::rest
