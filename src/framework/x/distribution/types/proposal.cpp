#include "framework/x/distribution/types/proposal.h"

#include <mutex>

#include <fmt/format.h>

namespace framework::x::distribution::types {

CommunityPoolSpendProposal NewCommunityPoolSpendProposal(std::string title, std::string description,
                                                         AccAddress recipient, framework::types::Coins amount) {
  CommunityPoolSpendProposal p;
  p.Title = std::move(title);
  p.Description = std::move(description);
  p.Recipient = std::move(recipient);
  p.Amount = std::move(amount);
  return p;
}

std::string CommunityPoolSpendProposal::String() const {
  return fmt::format("Community Pool Spend Proposal:\n  Title:       {}\n  Description: {}\n  Recipient:   {}\n"
                     "  Amount:      {}\n",
                     Title, Description, Recipient.String(), Amount.String());
}

platform::Result<void> CommunityPoolSpendProposal::ValidateBasic() const {
  if (auto r = gov::types::ValidateAbstract(*this); !r) return r;
  if (!Amount.IsValid()) return platform::Err(ErrInvalidProposalAmount);
  if (Recipient.Empty()) return platform::Err(ErrEmptyProposalRecipient);
  return {};
}

void RegisterProposalKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    gov::types::RegisterProposalType(ProposalTypeCommunityPoolSpend);
    gov::types::RegisterProposalTypeCodec<CommunityPoolSpendProposal>("framework/CommunityPoolSpendProposal");
  });
}

}  // namespace framework::x::distribution::types
