#include "framework/x/gov/client/utils/utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "framework/types/events.h"
#include "framework/x/auth/types/stdtx.h"

namespace framework::x::gov::client::utils {

namespace ft = framework::types;
namespace authutils = framework::x::auth::client::utils;
using platform::Err;
using platform::Result;

namespace {

std::string Condition(std::string_view event, std::string_view attribute, std::string_view value) {
  return fmt::format("{}.{}='{}'", event, attribute, value);
}

std::vector<std::string> Conditions(std::string_view action, std::string_view event, uint64_t proposalID) {
  return {Condition(ft::EventTypeMessage, ft::AttributeKeyAction, action),
          Condition(event, types::AttributeKeyProposalID, std::to_string(proposalID))};
}

// Calls `visit` with every governance message of type M in the search results, in order; stops
// when it answers false. A transaction that does not decode fails the whole query.
template <class M, class Visit>
Result<void> ForEachMsg(const CLIContext& cliCtx, const authutils::SearchTxsResult& found, Visit visit) {
  if (!cliCtx.Codec) return Err("client context has no codec");
  for (const auto& info : found.Txs) {
    auth::types::StdTx tx;
    if (auto r = cliCtx.Codec->UnmarshalJSON(info.Tx, tx); !r) return std::unexpected(r.error());
    for (const auto& msg : tx.GetMsgs()) {
      const auto* m = dynamic_cast<const M*>(msg.get());
      if (!m) continue;
      if (!visit(*m)) return {};
    }
  }
  return {};
}

}  // namespace

TxSearch EngineTxSearch() {
  return [](const CLIContext& ctx, const std::vector<std::string>& events, int page, int limit) {
    return authutils::QueryTxsByEvents(ctx, events, page, limit);
  };
}

std::string Proposer::String() const {
  return fmt::format("Proposal with ID {} was proposed by {}", ProposalID, Proposer_);
}

Result<std::string> QueryDepositsByTxQuery(const CLIContext& cliCtx, const types::QueryProposalParams& params,
                                           const TxSearch& search) {
  // Only the first page: the deposits of later transactions are not looked for.
  auto found = search(cliCtx, Conditions(types::MsgDeposit().Type(), types::EventTypeProposalDeposit, params.ProposalID),
                      1, defaultLimit);
  if (!found) return std::unexpected(found.error());
  std::vector<types::Deposit> deposits;
  auto walk = ForEachMsg<types::MsgDeposit>(cliCtx, *found, [&](const types::MsgDeposit& m) {
    deposits.push_back(types::Deposit{params.ProposalID, m.Depositor, m.Amount});
    return true;
  });
  if (!walk) return std::unexpected(walk.error());
  return cliCtx.MarshalJSON(deposits);
}

Result<std::string> QueryVotesByTxQuery(const CLIContext& cliCtx, const types::QueryProposalVotesParams& params,
                                        const TxSearch& search) {
  const int64_t limit = params.Limit == 0 ? 100 : params.Limit;
  const auto events = Conditions(types::MsgVote().Type(), types::EventTypeProposalVote, params.ProposalID);
  std::vector<types::Vote> votes;
  // Collect until the asked page is covered or the search runs out (a short page is the last).
  // The product is taken in 128 bits so a huge page or limit cannot wrap into a small target.
  const __int128 wanted = __int128(params.Page) * __int128(limit);
  for (int page = 1; __int128(votes.size()) < wanted; ++page) {
    auto found = search(cliCtx, events, page, defaultLimit);
    if (!found) return std::unexpected(found.error());
    auto walk = ForEachMsg<types::MsgVote>(cliCtx, *found, [&](const types::MsgVote& m) {
      votes.push_back(types::Vote{params.ProposalID, m.Voter, m.Option});
      return true;
    });
    if (!walk) return std::unexpected(walk.error());
    if (found->Txs.size() < size_t(defaultLimit)) break;
    // The engine refuses a page past the last one, so when the matches fill whole pages the
    // page after them is not asked for: it would fail the query instead of ending it.
    if (int64_t(page) * defaultLimit >= found->TotalCount) break;
  }
  std::vector<types::Vote> selected;
  const __int128 start = (__int128(params.Page) - 1) * __int128(limit);
  if (params.Page >= 1 && limit >= 0 && start < __int128(votes.size())) {
    const __int128 end = std::min<__int128>(wanted, __int128(votes.size()));
    selected.assign(votes.begin() + int64_t(start), votes.begin() + int64_t(end));
  }
  return cliCtx.MarshalJSON(selected);
}

Result<std::string> QueryVoteByTxQuery(const CLIContext& cliCtx, const types::QueryVoteParams& params,
                                       const TxSearch& search) {
  auto events = Conditions(types::MsgVote().Type(), types::EventTypeProposalVote, params.ProposalID);
  events.push_back(Condition(ft::EventTypeMessage, ft::AttributeKeySender, params.Voter.String()));
  auto found = search(cliCtx, events, 1, defaultLimit);
  if (!found) return std::unexpected(found.error());
  std::optional<types::Vote> vote;
  auto walk = ForEachMsg<types::MsgVote>(cliCtx, *found, [&](const types::MsgVote& m) {
    vote = types::Vote{params.ProposalID, m.Voter, m.Option};
    return false;
  });
  if (!walk) return std::unexpected(walk.error());
  if (!vote) {
    return Err(fmt::format("address '{}' did not vote on proposalID {}", params.Voter.String(), params.ProposalID));
  }
  return cliCtx.MarshalJSON(*vote);
}

Result<std::string> QueryDepositByTxQuery(const CLIContext& cliCtx, const types::QueryDepositParams& params,
                                          const TxSearch& search) {
  auto events = Conditions(types::MsgDeposit().Type(), types::EventTypeProposalDeposit, params.ProposalID);
  events.push_back(Condition(ft::EventTypeMessage, ft::AttributeKeySender, params.Depositor.String()));
  auto found = search(cliCtx, events, 1, defaultLimit);
  if (!found) return std::unexpected(found.error());
  std::optional<types::Deposit> deposit;
  auto walk = ForEachMsg<types::MsgDeposit>(cliCtx, *found, [&](const types::MsgDeposit& m) {
    deposit = types::Deposit{params.ProposalID, m.Depositor, m.Amount};
    return false;
  });
  if (!walk) return std::unexpected(walk.error());
  if (!deposit) {
    return Err(fmt::format("address '{}' did not deposit to proposalID {}", params.Depositor.String(),
                           params.ProposalID));
  }
  return cliCtx.MarshalJSON(*deposit);
}

Result<Proposer> QueryProposerByTxQuery(const CLIContext& cliCtx, uint64_t proposalID, const TxSearch& search) {
  auto found = search(cliCtx,
                      Conditions(types::MsgSubmitProposal().Type(), types::EventTypeSubmitProposal, proposalID), 1,
                      defaultLimit);
  if (!found) return std::unexpected(found.error());
  std::optional<Proposer> proposer;
  auto walk = ForEachMsg<types::MsgSubmitProposal>(cliCtx, *found, [&](const types::MsgSubmitProposal& m) {
    proposer = Proposer{proposalID, m.Proposer.String()};
    return false;
  });
  if (!walk) return std::unexpected(walk.error());
  if (!proposer) return Err(fmt::format("failed to find the proposer for proposalID {}", proposalID));
  return *proposer;
}

Result<platform::Bytes> QueryProposalByID(uint64_t proposalID, const CLIContext& cliCtx,
                                          const std::string& queryRoute) {
  if (!cliCtx.Codec) return Err("client context has no codec");
  auto bz = cliCtx.Codec->MarshalJSON(types::QueryProposalParams{proposalID});
  if (!bz) return std::unexpected(bz.error());
  auto res = cliCtx.QueryWithData(fmt::format("custom/{}/proposal", queryRoute), platform::AsBytes(*bz));
  if (!res) return std::unexpected(res.error());
  return std::move(res->value);
}

namespace {
std::string Pick(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  for (const auto& [from, to] : names) {
    if (text == from) return std::string(to);
  }
  return {};
}
}  // namespace

std::string NormalizeVoteOption(std::string_view option) {
  return Pick(option, {{"Yes", "Yes"},
                       {"yes", "Yes"},
                       {"Abstain", "Abstain"},
                       {"abstain", "Abstain"},
                       {"No", "No"},
                       {"no", "No"},
                       {"NoWithVeto", "NoWithVeto"},
                       {"no_with_veto", "NoWithVeto"}});
}

std::string NormalizeProposalType(std::string_view proposalType) {
  return Pick(proposalType, {{"Text", "Text"}, {"text", "Text"}});
}

std::string NormalizeProposalStatus(std::string_view status) {
  return Pick(status, {{"DepositPeriod", "DepositPeriod"},
                       {"deposit_period", "DepositPeriod"},
                       {"VotingPeriod", "VotingPeriod"},
                       {"voting_period", "VotingPeriod"},
                       {"Passed", "Passed"},
                       {"passed", "Passed"},
                       {"Rejected", "Rejected"},
                       {"rejected", "Rejected"}});
}

}  // namespace framework::x::gov::client::utils
