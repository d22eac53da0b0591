// The governance client's read helpers: the deposits, votes and proposer of a proposal rebuilt
// from the transactions that carried them (for proposals whose records the store no longer holds
// once they finished), the query of one proposal, and the normalisation of the texts that users
// type for vote options, proposal kinds and statuses.
//
// The searches go through the engine's transaction search, 30 transactions a page, with the
// conditions "<event>.<attribute>='<value>'" joined with " AND ". Transactions are walked in the
// order of the result and their messages in order; a message of the right kind that is not the
// governance message of that kind is skipped. A search error is returned unchanged.
//
// No state; any thread. The `search` parameter exists so tests can stand in for the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/gov/types/types.h"

namespace framework::x::gov::client::utils {

using framework::client::context::CLIContext;

// Transactions searched per page.
inline constexpr int defaultLimit = 30;

// The transaction search of the queries below: conditions, page, limit.
using TxSearch = std::function<platform::Result<auth::client::utils::SearchTxsResult>(
    const CLIContext&, const std::vector<std::string>&, int, int)>;
// The engine's search (`QueryTxsByEvents`).
TxSearch EngineTxSearch();

// Who submitted a proposal. Text form "Proposal with ID <id> was proposed by <address>".
struct Proposer {
  uint64_t ProposalID = 0;
  std::string Proposer_;
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("utils.Proposer", a::Field(1, "proposal_id", &Proposer::ProposalID),
                     a::Field(2, "proposer", &Proposer::Proposer_));
  }
};

// Each answers the context codec's Amino JSON (indented by two blanks when the context says so).
// The deposits of the first page of 30 matching transactions; none found is the empty list.
platform::Result<std::string> QueryDepositsByTxQuery(const CLIContext& cliCtx, const types::QueryProposalParams& params,
                                                     const TxSearch& search = EngineTxSearch());
// One page (`Page`, `Limit`; a limit of 0 counts as 100) of the votes collected over search pages
// until enough are found or a page holds fewer than 30 transactions; out of range is the empty list.
platform::Result<std::string> QueryVotesByTxQuery(const CLIContext& cliCtx,
                                                  const types::QueryProposalVotesParams& params,
                                                  const TxSearch& search = EngineTxSearch());
// The first vote of the voter; "address '<voter>' did not vote on proposalID <id>" when none.
platform::Result<std::string> QueryVoteByTxQuery(const CLIContext& cliCtx, const types::QueryVoteParams& params,
                                                 const TxSearch& search = EngineTxSearch());
// The first deposit of the depositor; "address '<depositor>' did not deposit to proposalID <id>"
// when none.
platform::Result<std::string> QueryDepositByTxQuery(const CLIContext& cliCtx, const types::QueryDepositParams& params,
                                                    const TxSearch& search = EngineTxSearch());
// The proposer from the submitting transaction; "failed to find the proposer for proposalID <id>"
// when none.
platform::Result<Proposer> QueryProposerByTxQuery(const CLIContext& cliCtx, uint64_t proposalID,
                                                  const TxSearch& search = EngineTxSearch());

// The answer of "custom/<queryRoute>/proposal" for the id.
platform::Result<platform::Bytes> QueryProposalByID(uint64_t proposalID, const CLIContext& cliCtx,
                                                    const std::string& queryRoute);

// "Yes"/"yes", "Abstain"/"abstain", "No"/"no", "NoWithVeto"/"no_with_veto" give the option's name;
// any other text the empty text.
std::string NormalizeVoteOption(std::string_view option);
// "Text"/"text" give "Text"; any other text the empty text.
std::string NormalizeProposalType(std::string_view proposalType);
// "DepositPeriod"/"deposit_period", "VotingPeriod"/"voting_period", "Passed"/"passed",
// "Rejected"/"rejected" give the status name; any other text the empty text.
std::string NormalizeProposalStatus(std::string_view status);

}  // namespace framework::x::gov::client::utils
