// Parameter change proposals: the governance content that asks to change parameters of named
// subspaces, its checks and text form, the errors of codespace "params", the proposal file's
// records and the params module's basic form. The governance module that would carry such a
// proposal is not mounted in this chain; the records exist so that codecs know them.
#pragma once

#include <string>
#include <vector>

#include "framework/types/coin_amino.h"
#include "framework/types/module/module.h"
#include "framework/x/gov/types/types.h"
#include "framework/x/module_base.h"
#include "platform/amino/amino.h"

namespace framework::x::params::types {

inline constexpr const char* RouterKey = "params";
inline constexpr const char* ProposalTypeChange = "ParameterChange";

extern const platform::Error ErrUnknownSubspace;   // params 1
extern const platform::Error ErrSettingParameter;  // params 2
extern const platform::Error ErrEmptyChanges;      // params 3
extern const platform::Error ErrEmptySubspace;     // params 4
extern const platform::Error ErrEmptyKey;          // params 5
extern const platform::Error ErrEmptyValue;        // params 6
// Enters the six errors in the registry; later calls do nothing.
void RegisterErrors();

struct ParamChange {
  std::string Subspace;
  std::string Key;
  std::string Value;  // the new value as JSON text
  // "Param Change:\n  Subspace: ...\n  Key:      ...\n  Value:    <HEX>\n"
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("proposal.ParamChange", a::Field(1, "subspace", &ParamChange::Subspace),
                     a::Field(2, "key", &ParamChange::Key), a::Field(3, "value", &ParamChange::Value));
  }
};
ParamChange NewParamChange(std::string subspace, std::string key, std::string value);

class ParameterChangeProposal final : public gov::types::Content {
 public:
  std::string Title;
  std::string Description;
  std::vector<ParamChange> Changes;

  std::string GetTitle() const override { return Title; }
  std::string GetDescription() const override { return Description; }
  std::string ProposalRoute() const override { return RouterKey; }
  std::string ProposalType() const override { return ProposalTypeChange; }
  // The content checks of every proposal (title and description), then ValidateChanges.
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("proposal.ParameterChangeProposal", a::Field(1, "title", &ParameterChangeProposal::Title),
                     a::Field(2, "description", &ParameterChangeProposal::Description),
                     a::Field(3, "changes", &ParameterChangeProposal::Changes));
  }
};
ParameterChangeProposal NewParameterChangeProposal(std::string title, std::string description,
                                                   std::vector<ParamChange> changes);

// Empty list: ErrEmptyChanges; then per change an empty subspace, key or value.
platform::Result<void> ValidateChanges(const std::vector<ParamChange>& changes);

// A change of the proposal file: the value is whatever JSON stands there, kept as its text.
struct ParamChangeJSON {
  std::string Subspace;
  std::string Key;
  std::string Value;
};
ParamChange ToParamChange(const ParamChangeJSON& c);
std::vector<ParamChange> ToParamChanges(const std::vector<ParamChangeJSON>& cs);

struct ParamChangeProposalJSON {
  std::string Title;
  std::string Description;
  std::vector<ParamChangeJSON> Changes;
  framework::types::Coins Deposit;
};
// The "changes" member of a JSON object (a proposal file or request body), each value kept as
// its JSON text; other members are not read.
platform::Result<std::vector<ParamChangeJSON>> ParamChangesFromJSON(std::string_view objectText);
// Reads the file (its error unchanged) and decodes it (the decoder's error).
platform::Result<ParamChangeProposalJSON> ParseParamChangeProposalJSON(const std::string& path);

void RegisterCodec(platform::amino::Codec& cdc);
// Adds the kind "ParameterChange" to the governance registry and its Amino name to the governance
// codec. Runs once at start, after the governance types are initialised; later calls do nothing.
void RegisterProposalKind();
// Builds and seals ModuleCdc; later calls do nothing.
void InitCodec();
const platform::amino::Codec& ModuleCdc();

}  // namespace framework::x::params::types

namespace framework::x::params {

// The params module's basic form: it registers the proposal and has no genesis or routes.
class AppModuleBasic final : public ServerModuleBasic {
 public:
  std::string Name() const override { return "params"; }
  void RegisterCodec(framework::types::module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  framework::types::module::RawJSON DefaultGenesis() const override { return {}; }
  platform::Result<void> ValidateGenesis(const framework::types::module::RawJSON&) const override { return {}; }
};

}  // namespace framework::x::params
