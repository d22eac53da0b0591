#include "framework/x/evidence/module.h"

namespace framework::x::evidence {

framework::types::module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return types::ModuleCdc().MustMarshalJSON(types::DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const framework::types::module::RawJSON& bz) const {
  auto data = DecodeGenesis<types::GenesisState>(types::ModuleCdc(), bz, ModuleName);
  if (!data) return std::unexpected(data.error());
  return types::Validate(*data);
}

}  // namespace framework::x::evidence
