// The distribution module's commands: the query group "distribution" (params, outstanding
// rewards, commission, slashes, rewards, community pool), the transaction group "distribution"
// (withdraw-rewards, set-withdraw-addr, withdraw-all-rewards, fund-community-pool) and the
// community-pool-spend proposal command that the governance commands take through the proposal
// handler. Nothing mounts them in this system. Commands belong to the thread that parses them.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/client/flags/flags.h"
#include "framework/types/coin.h"
#include "framework/types/coin_amino.h"
#include "framework/types/tx_msg.h"
#include "framework/x/auth/types/txbuilder.h"
#include "platform/amino/amino.h"

namespace framework::x::distribution::client::cli {

using framework::client::context::CLIContext;
using framework::client::flags::Command;

inline constexpr const char* flagCommission = "commission";
inline constexpr const char* flagMaxMessagesPerTx = "max-msgs";

Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetTxCmd(const std::string& storeKey, const platform::amino::Codec& cdc);

Command GetCmdQueryParams(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryValidatorOutstandingRewards(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryValidatorCommission(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryValidatorSlashes(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryDelegatorRewards(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryCommunityPool(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdWithdrawRewards(const platform::amino::Codec& cdc);
Command GetCmdSetWithdrawAddr(const platform::amino::Codec& cdc);
Command GetCmdWithdrawAllRewards(const platform::amino::Codec& cdc, const std::string& queryRoute);
Command GetCmdFundCommunityPool(const platform::amino::Codec& cdc);
Command GetCmdSubmitProposal(const platform::amino::Codec& cdc);

// The proposal file of "community-pool-spend"; amounts are coins in base units.
struct CommunityPoolSpendProposalJSON {
  std::string Title;
  std::string Description;
  framework::types::AccAddress Recipient;
  framework::types::Coins Amount;
  framework::types::Coins Deposit;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using P = CommunityPoolSpendProposalJSON;
    return a::Fields("utils.CommunityPoolSpendProposalJSON", a::Field(1, "title", &P::Title),
                     a::Field(2, "description", &P::Description), a::Field(3, "recipient", &P::Recipient),
                     a::Field(4, "amount", &P::Amount), a::Field(5, "deposit", &P::Deposit));
  }
};
// The file read whole and decoded as Amino JSON; the reader's or decoder's error unchanged.
platform::Result<CommunityPoolSpendProposalJSON> ParseCommunityPoolSpendProposalJSON(const platform::amino::Codec& cdc,
                                                                                     const std::string& path);

// The form of GenerateOrBroadcastMsgs.
using SendFn = std::function<platform::Result<void>(const CLIContext&, const auth::types::TxBuilder&,
                                                    const std::vector<framework::types::MsgPtr>&)>;
// Sends the messages in transactions of at most `chunkSize` (0: all in one, also when there are
// none); the first failing chunk ends the run with its error, chunks sent before it stay sent.
// A negative size is refused before anything is sent.
platform::Result<void> splitAndApply(const SendFn& send, const CLIContext& cliCtx, const auth::types::TxBuilder& txBldr,
                                     const std::vector<framework::types::MsgPtr>& msgs, int64_t chunkSize);

// The run steps, for callers that hold the arguments already. Query steps print the answer;
// transaction steps hand their messages to `send` (GenerateOrBroadcastMsgs by default).
platform::Result<void> RunQuerySlashes(const std::string& queryRoute, const platform::amino::Codec& cdc,
                                       const std::vector<std::string>& args);
platform::Result<void> RunQueryRewards(const std::string& queryRoute, const platform::amino::Codec& cdc,
                                       const std::vector<std::string>& args);
platform::Result<void> RunWithdrawAllRewards(const platform::amino::Codec& cdc, const std::string& queryRoute,
                                             std::istream& input, const SendFn& send);
platform::Result<void> RunFundCommunityPool(const platform::amino::Codec& cdc, std::istream& input,
                                            const std::string& amount, const SendFn& send);
platform::Result<void> RunSubmitProposal(const platform::amino::Codec& cdc, std::istream& input,
                                         const std::string& path, const SendFn& send);

}  // namespace framework::x::distribution::client::cli
