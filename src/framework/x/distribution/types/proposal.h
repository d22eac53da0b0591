// The community-pool spend proposal: governance content asking to pay an amount from the
// community pool to a recipient. Governance is not mounted in this chain; the kind is registered
// with the governance types at start so that their codec and registry know it.
#pragma once

#include <string>

#include "framework/types/coin.h"
#include "framework/types/coin_amino.h"
#include "framework/x/distribution/types/types.h"
#include "framework/x/gov/types/types.h"

namespace framework::x::distribution::types {

inline constexpr const char* ProposalTypeCommunityPoolSpend = "CommunityPoolSpend";

class CommunityPoolSpendProposal final : public gov::types::Content {
 public:
  std::string Title;
  std::string Description;
  AccAddress Recipient;
  framework::types::Coins Amount;

  std::string GetDescription() const override { return Description; }
  std::string GetTitle() const override { return Title; }
  std::string ProposalRoute() const override { return RouterKey; }
  std::string ProposalType() const override { return ProposalTypeCommunityPoolSpend; }
  std::string String() const override;
  // The shared title and description check, then a valid amount (code 9) and a
  // recipient (code 10).
  platform::Result<void> ValidateBasic() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CommunityPoolSpendProposal", a::Field(1, "title", &CommunityPoolSpendProposal::Title),
                     a::Field(2, "description", &CommunityPoolSpendProposal::Description),
                     a::Field(3, "recipient", &CommunityPoolSpendProposal::Recipient),
                     a::Field(4, "amount", &CommunityPoolSpendProposal::Amount));
  }
};
CommunityPoolSpendProposal NewCommunityPoolSpendProposal(std::string title, std::string description,
                                                         AccAddress recipient, framework::types::Coins amount);

// Adds the kind "CommunityPoolSpend" to the governance registry and its Amino name to the
// governance codec. Runs once at start, after the governance types are initialised; later calls
// do nothing.
void RegisterProposalKind();

}  // namespace framework::x::distribution::types
