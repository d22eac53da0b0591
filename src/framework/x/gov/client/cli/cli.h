// The governance module's commands: the query group "gov" (proposal, proposals, vote, votes,
// param, params, proposer, deposit, deposits, tally) and the transaction group "gov" (deposit,
// vote, submit-proposal, with the proposal kinds of other modules as sub-commands of
// submit-proposal). The chain does not mount the governance module and nothing mounts these
// commands. Commands belong to the thread that parses them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/client/flags/flags.h"
#include "framework/x/gov/types/types.h"
#include "platform/amino/amino.h"
#include "platform/error.h"

namespace framework::x::gov::client::cli {

using framework::client::flags::Command;

inline constexpr const char* FlagTitle = "title";
inline constexpr const char* FlagDescription = "description";
inline constexpr const char* flagProposalType = "type";
inline constexpr const char* FlagDeposit = "deposit";
inline constexpr const char* flagVoter = "voter";
inline constexpr const char* flagDepositor = "depositor";
inline constexpr const char* flagStatus = "status";
inline constexpr const char* flagNumLimit = "limit";
inline constexpr const char* FlagProposal = "proposal";
inline constexpr const char* flagPage = "page";

// The proposal flags that "proposal" excludes, in the order they are checked.
inline constexpr const char* ProposalFlags[] = {FlagTitle, FlagDescription, flagProposalType, FlagDeposit};

// What a proposal file or the proposal flags give. A file's keys match the field names without
// regard to case; other keys are ignored.
struct proposal {
  std::string Title;
  std::string Description;
  std::string Type;
  std::string Deposit;
  bool operator==(const proposal&) const = default;
};

Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc);
// `pcmds` are the proposal kinds' commands; each gets the transaction flags and becomes a
// sub-command of submit-proposal, in order.
Command GetTxCmd(const std::string& storeKey, const platform::amino::Codec& cdc, std::vector<Command> pcmds);

Command GetCmdQueryProposal(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryProposals(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryVote(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryVotes(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryParam(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryParams(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryProposer(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryDeposit(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryDeposits(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryTally(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdSubmitProposal(const platform::amino::Codec& cdc);
Command GetCmdDeposit(const platform::amino::Codec& cdc);
Command GetCmdVote(const platform::amino::Codec& cdc);

// The record from the settings: from the flags when "proposal" is empty (the type normalised),
// else "--<flag> flag provided alongside --proposal, which is a noop" for the first proposal
// flag that has a value, else the file read and decoded (its type kept as written).
platform::Result<proposal> parseSubmitProposalFlags();

// "Text" gives a text proposal; any other type no content.
types::ContentPtr ContentFromProposalType(const std::string& title, const std::string& desc, std::string_view ptype);

// The messages the transaction commands send, built from their words and the settings and
// checked with ValidateBasic; `from` is the signer.
platform::Result<types::MsgSubmitProposal> BuildSubmitProposalMsg(const framework::types::AccAddress& from);
platform::Result<types::MsgDeposit> BuildDepositMsg(const framework::types::AccAddress& from,
                                                    const std::vector<std::string>& args);
platform::Result<types::MsgVote> BuildVoteMsg(const framework::types::AccAddress& from,
                                              const std::vector<std::string>& args);

}  // namespace framework::x::gov::client::cli
