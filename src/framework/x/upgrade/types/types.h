// The upgrade module's records: the upgrade plan (a name, the time or the height at which it is
// due, free information) and the two governance proposals that schedule and cancel one.
//
// The chain does not mount this module: no keeper, begin-block step, handler or querier exists.
// What runs is the start-up work: the two proposal kinds join the governance registry and codec
// (RegisterProposalKinds), and the module's own codec is made (InitCodec).
#pragma once

#include <cstdint>
#include <string>

#include "framework/types/context.h"
#include "framework/x/gov/types/types.h"
#include "platform/amino/amino.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace framework::x::upgrade::types {

using Time = platform::gotext::Time;

inline constexpr const char* ModuleName = "upgrade";
inline constexpr const char* RouterKey = ModuleName;
inline constexpr const char* QuerierKey = ModuleName;
inline constexpr const char* QueryCurrent = "current";
inline constexpr const char* QueryApplied = "applied";
inline constexpr const char* ProposalTypeSoftwareUpgrade = "SoftwareUpgrade";
inline constexpr const char* ProposalTypeCancelSoftwareUpgrade = "CancelSoftwareUpgrade";

struct Plan {
  std::string Name;
  Time Time_;  // the zero time: not set
  int64_t Height = 0;  // 0: not set
  std::string Info;

  // ErrInvalidRequest wrapped with the first failure: an empty name, a negative height, neither
  // or both of time and height.
  platform::Result<void> ValidateBasic() const;
  // Due once the block time reaches Time (when set), else once the block height reaches Height
  // (when at least 1); never otherwise.
  bool ShouldExecute(const framework::types::Context& ctx) const;
  // "time: <RFC 3339 UTC, whole seconds>" when Time is set, else "height: <Height>".
  std::string DueAt() const;
  // "Upgrade Plan", the name, DueAt with a capital first letter and the info; no closing line break.
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Plan", a::Field(1, "name", &Plan::Name).OmitEmpty(),
                     a::Field(2, "time", &Plan::Time_).OmitEmpty(), a::Field(3, "height", &Plan::Height).OmitEmpty(),
                     a::Field(4, "info", &Plan::Info).OmitEmpty());
  }
};

class SoftwareUpgradeProposal final : public gov::types::Content {
 public:
  std::string Title;
  std::string Description;
  Plan Plan_;

  std::string GetTitle() const override { return Title; }
  std::string GetDescription() const override { return Description; }
  std::string ProposalRoute() const override { return RouterKey; }
  std::string ProposalType() const override { return ProposalTypeSoftwareUpgrade; }
  // The plan's check, then the title and description check.
  platform::Result<void> ValidateBasic() const override;
  // The title and description; the plan is not printed.
  std::string String() const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.SoftwareUpgradeProposal", a::Field(1, "title", &SoftwareUpgradeProposal::Title),
                     a::Field(2, "description", &SoftwareUpgradeProposal::Description),
                     a::Field(3, "plan", &SoftwareUpgradeProposal::Plan_));
  }
};

class CancelSoftwareUpgradeProposal final : public gov::types::Content {
 public:
  std::string Title;
  std::string Description;

  std::string GetTitle() const override { return Title; }
  std::string GetDescription() const override { return Description; }
  std::string ProposalRoute() const override { return RouterKey; }
  std::string ProposalType() const override { return ProposalTypeCancelSoftwareUpgrade; }
  platform::Result<void> ValidateBasic() const override { return gov::types::ValidateAbstract(*this); }
  std::string String() const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CancelSoftwareUpgradeProposal",
                     a::Field(1, "title", &CancelSoftwareUpgradeProposal::Title),
                     a::Field(2, "description", &CancelSoftwareUpgradeProposal::Description));
  }
};

struct QueryAppliedParams {
  std::string Name;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryAppliedParams", a::Field(1, "Name", &QueryAppliedParams::Name));
  }
};

// Plan, then the two proposals.
void RegisterCodec(platform::amino::Codec& cdc);
// Registers the two proposal kinds with the governance registry and their types on the
// governance codec, once. Runs after the governance types' own start-up; a kind that another
// module registered first raises "already registered proposal type: <kind>".
void RegisterProposalKinds();
// Makes the module's codec (open) and runs RegisterCodec on it; later calls do nothing.
void InitCodec();
platform::amino::Codec& ModuleCdc();

}  // namespace framework::x::upgrade::types
