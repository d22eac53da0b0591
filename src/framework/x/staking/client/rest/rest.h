// The staking module's REST routes: eighteen reads (delegations, validators, pool, parameters,
// the delegator's staking transactions) and three writes that answer an unsigned delegate,
// undelegate or redelegate transaction for the caller to sign.
//
// Each handler keeps its own copy of the server's client context; every request works on a copy
// of it, so heights never leak between requests. Any number run at once.
#pragma once

#include <string>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/types/coin.h"
#include "framework/types/rest/rest.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace framework::x::staking::client::rest {

using framework::client::context::CLIContext;
using framework::types::AccAddress;
using framework::types::ValAddress;

struct DelegateRequest {
  framework::types::rest::BaseReq BaseReq;
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  framework::types::Coin Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.DelegateRequest", a::Field(1, "base_req", &DelegateRequest::BaseReq),
                     a::Field(2, "delegator_address", &DelegateRequest::DelegatorAddress),
                     a::Field(3, "validator_address", &DelegateRequest::ValidatorAddress),
                     a::Field(4, "amount", &DelegateRequest::Amount));
  }
};
struct UndelegateRequest {
  framework::types::rest::BaseReq BaseReq;
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  framework::types::Coin Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.UndelegateRequest", a::Field(1, "base_req", &UndelegateRequest::BaseReq),
                     a::Field(2, "delegator_address", &UndelegateRequest::DelegatorAddress),
                     a::Field(3, "validator_address", &UndelegateRequest::ValidatorAddress),
                     a::Field(4, "amount", &UndelegateRequest::Amount));
  }
};
struct RedelegateRequest {
  framework::types::rest::BaseReq BaseReq;
  AccAddress DelegatorAddress;
  ValAddress ValidatorSrcAddress;
  ValAddress ValidatorDstAddress;
  framework::types::Coin Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.RedelegateRequest", a::Field(1, "base_req", &RedelegateRequest::BaseReq),
                     a::Field(2, "delegator_address", &RedelegateRequest::DelegatorAddress),
                     a::Field(3, "validator_src_address", &RedelegateRequest::ValidatorSrcAddress),
                     a::Field(4, "validator_dst_address", &RedelegateRequest::ValidatorDstAddress),
                     a::Field(5, "amount", &RedelegateRequest::Amount));
  }
};

// The query routes, then the transaction routes.
void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r);
void registerQueryRoutes(const CLIContext& cliCtx, platform::http::Router& r);
void registerTxRoutes(const CLIContext& cliCtx, platform::http::Router& r);

bool contains(const std::vector<std::string>& stringSlice, const std::string& txType);

}  // namespace framework::x::staking::client::rest
