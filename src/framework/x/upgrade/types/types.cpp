#include "framework/x/upgrade/types/types.h"

#include <mutex>

#include <fmt/format.h>

#include "framework/types/errors/errors.h"
#include "framework/x/module_codec.h"

namespace framework::x::upgrade::types {

namespace ft = framework::types;

platform::Result<void> Plan::ValidateBasic() const {
  auto invalid = [](std::string_view what) { return platform::Err(ft::errors::Wrap(ft::errors::ErrInvalidRequest, what)); };
  if (Name.empty()) return invalid("name cannot be empty");
  if (Height < 0) return invalid("height cannot be negative");
  if (Time_.IsZero() && Height == 0) return invalid("must set either time or height");
  if (!Time_.IsZero() && Height != 0) return invalid("cannot set both time and height");
  return {};
}

bool Plan::ShouldExecute(const ft::Context& ctx) const {
  if (!Time_.IsZero()) {
    const auto bt = ctx.BlockTime();
    const Time block = Time::Unix(bt.seconds, bt.nanos);
    return block.Sub(Time_) >= 0;
  }
  if (Height > 0) return Height <= ctx.BlockHeight();
  return false;
}

std::string Plan::DueAt() const {
  if (!Time_.IsZero()) return "time: " + Time_.UTC().Format("2006-01-02T15:04:05Z07:00");
  return fmt::format("height: {}", Height);
}

std::string Plan::String() const {
  std::string due = DueAt();
  due[0] = static_cast<char>(due[0] - 'a' + 'A');
  return fmt::format("Upgrade Plan\n  Name: {}\n  {}\n  Info: {}", Name, due, Info);
}

platform::Result<void> SoftwareUpgradeProposal::ValidateBasic() const {
  if (auto r = Plan_.ValidateBasic(); !r) return r;
  return gov::types::ValidateAbstract(*this);
}

std::string SoftwareUpgradeProposal::String() const {
  return fmt::format("Software Upgrade Proposal:\n  Title:       {}\n  Description: {}\n", Title, Description);
}

std::string CancelSoftwareUpgradeProposal::String() const {
  return fmt::format("Cancel Software Upgrade Proposal:\n  Title:       {}\n  Description: {}\n", Title, Description);
}

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterConcrete<Plan>("framework/Plan");
  cdc.RegisterConcrete<SoftwareUpgradeProposal>("framework/SoftwareUpgradeProposal");
  cdc.RegisterConcrete<CancelSoftwareUpgradeProposal>("framework/CancelSoftwareUpgradeProposal");
}

void RegisterProposalKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    gov::types::RegisterProposalType(ProposalTypeSoftwareUpgrade);
    gov::types::RegisterProposalTypeCodec<SoftwareUpgradeProposal>("framework/SoftwareUpgradeProposal");
    gov::types::RegisterProposalType(ProposalTypeCancelSoftwareUpgrade);
    gov::types::RegisterProposalTypeCodec<CancelSoftwareUpgradeProposal>("framework/CancelSoftwareUpgradeProposal");
  });
}

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("upgrade ModuleCdc");
  return cdc;
}
}  // namespace

void InitCodec() { Slot().Init([](platform::amino::Codec& cdc) { RegisterCodec(cdc); }, false); }

platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

}  // namespace framework::x::upgrade::types
