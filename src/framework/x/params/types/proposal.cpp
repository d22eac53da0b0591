#include "framework/x/params/types/proposal.h"

#include "framework/client/input/input.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "framework/codec/codec.h"
#include "framework/x/module_codec.h"
#include "framework/types/errors/errors.h"
#include "platform/encoding/hex.h"
#include "framework/x/coin_json.h"
#include "platform/json/record.h"

namespace framework::x::params::types {

namespace errs = framework::types::errors;

const platform::Error ErrUnknownSubspace("params", 1, "unknown subspace");
const platform::Error ErrSettingParameter("params", 2, "failed to set parameter");
const platform::Error ErrEmptyChanges("params", 3, "submitted parameter changes are empty");
const platform::Error ErrEmptySubspace("params", 4, "parameter subspace is empty");
const platform::Error ErrEmptyKey("params", 5, "parameter key is empty");
const platform::Error ErrEmptyValue("params", 6, "parameter value is empty");

void RegisterErrors() {
  static std::once_flag once;
  RegisterErrorsOnce(once, {&ErrUnknownSubspace, &ErrSettingParameter, &ErrEmptyChanges, &ErrEmptySubspace, &ErrEmptyKey, &ErrEmptyValue});
}

ParamChange NewParamChange(std::string subspace, std::string key, std::string value) {
  return ParamChange{std::move(subspace), std::move(key), std::move(value)};
}

std::string ParamChange::String() const {
  return fmt::format("Param Change:\n  Subspace: {}\n  Key:      {}\n  Value:    {}\n", Subspace, Key,
                     platform::encoding::HexEncodeUpper(platform::ToBytes(Value)));
}

ParameterChangeProposal NewParameterChangeProposal(std::string title, std::string description,
                                                   std::vector<ParamChange> changes) {
  ParameterChangeProposal p;
  p.Title = std::move(title);
  p.Description = std::move(description);
  p.Changes = std::move(changes);
  return p;
}

platform::Result<void> ValidateChanges(const std::vector<ParamChange>& changes) {
  if (changes.empty()) return platform::Err(ErrEmptyChanges);
  for (const auto& c : changes) {
    if (c.Subspace.empty()) return platform::Err(ErrEmptySubspace);
    if (c.Key.empty()) return platform::Err(ErrEmptyKey);
    if (c.Value.empty()) return platform::Err(ErrEmptyValue);
  }
  return {};
}

platform::Result<void> ParameterChangeProposal::ValidateBasic() const {
  if (auto r = gov::types::ValidateAbstract(*this); !r) return r;
  return ValidateChanges(Changes);
}

std::string ParameterChangeProposal::String() const {
  std::string s = fmt::format("Parameter Change Proposal:\n  Title:       {}\n  Description: {}\n  Changes:\n", Title,
                              Description);
  for (const auto& c : Changes) {
    s += fmt::format("    Param Change:\n      Subspace: {}\n      Key:      {}\n      Value:    {}\n", c.Subspace, c.Key,
                     platform::encoding::HexEncodeUpper(platform::ToBytes(c.Value)));
  }
  return s;
}

ParamChange ToParamChange(const ParamChangeJSON& c) { return NewParamChange(c.Subspace, c.Key, c.Value); }

std::vector<ParamChange> ToParamChanges(const std::vector<ParamChangeJSON>& cs) {
  std::vector<ParamChange> out;
  out.reserve(cs.size());
  for (const auto& c : cs) out.push_back(ToParamChange(c));
  return out;
}

namespace {

struct JChange {
  std::string subspace;
  std::string key;
  platform::json::RawMessage value;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("utils.ParamChangeJSON", j::Field("subspace", &JChange::subspace), j::Field("key", &JChange::key),
                     j::Field("value", &JChange::value));
  }
};

struct JProposal {
  std::string title;
  std::string description;
  std::vector<JChange> changes;
  CoinListJSON deposit;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("utils.ParamChangeProposalJSON", j::Field("title", &JProposal::title),
                     j::Field("description", &JProposal::description), j::Field("changes", &JProposal::changes),
                     j::Field("deposit", &JProposal::deposit));
  }
};

struct JChanges {
  std::vector<JChange> changes;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("utils.ParamChangesJSON", j::Field("changes", &JChanges::changes));
  }
};

std::vector<ParamChangeJSON> FromJSON(std::vector<JChange>& cs) {
  std::vector<ParamChangeJSON> out;
  for (auto& c : cs) out.push_back({std::move(c.subspace), std::move(c.key), std::move(c.value.text)});
  return out;
}

ModuleCodec& Slot() {
  static ModuleCodec cdc("params ModuleCdc");
  return cdc;
}

}  // namespace

void RegisterProposalKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    gov::types::RegisterProposalType(ProposalTypeChange);
    gov::types::RegisterProposalTypeCodec<ParameterChangeProposal>("framework/ParameterChangeProposal");
  });
}

platform::Result<std::vector<ParamChangeJSON>> ParamChangesFromJSON(std::string_view objectText) {
  JChanges c;
  if (auto r = platform::json::Unmarshal(objectText, c); !r) return std::unexpected(r.error());
  return FromJSON(c.changes);
}

platform::Result<ParamChangeProposalJSON> ParseParamChangeProposalJSON(const std::string& path) {
  auto contents = framework::client::input::ReadFile(path);
  if (!contents) return std::unexpected(contents.error());
  JProposal p;
  if (auto r = platform::json::Unmarshal(*contents, p); !r) return std::unexpected(r.error());
  ParamChangeProposalJSON out;
  out.Title = std::move(p.title);
  out.Description = std::move(p.description);
  out.Changes = FromJSON(p.changes);
  auto deposit = CoinsFromJSON(p.deposit);
  if (!deposit) return std::unexpected(deposit.error());
  out.Deposit = std::move(*deposit);
  return out;
}

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterConcrete<ParameterChangeProposal>("framework/ParameterChangeProposal");
}

void InitCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
      },
      true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

}  // namespace framework::x::params::types
