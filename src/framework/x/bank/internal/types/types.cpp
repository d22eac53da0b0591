#include "framework/x/bank/internal/types/types.h"

#include <memory>
#include <mutex>

#include "framework/codec/codec.h"
#include "framework/x/module_codec.h"
#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"
#include "framework/x/params/subspace/subspace.h"

namespace framework::x::bank::types {

namespace errs = framework::types::errors;
namespace ps = params::subspace;

const platform::Error ErrNoInputs("bank", 1, "no inputs to send transaction");
const platform::Error ErrNoOutputs("bank", 2, "no outputs to send transaction");
const platform::Error ErrInputOutputMismatch("bank", 3, "sum inputs != sum outputs");
const platform::Error ErrSendDisabled("bank", 4, "send transactions are disabled");

void RegisterErrors() {
  static std::once_flag once;
  RegisterErrorsOnce(once, {&ErrNoInputs, &ErrNoOutputs, &ErrInputOutputMismatch, &ErrSendDisabled});
}

namespace {

ModuleCodec& Slot() {
  static ModuleCodec cdc("bank ModuleCdc");
  return cdc;
}

// The coin checks shared by the messages and their entries.
platform::Result<void> CheckCoins(const Coins& coins) {
  if (!coins.IsValid() || !coins.IsAllPositive()) {
    return platform::Err(errs::Wrap(errs::ErrInvalidCoins, coins.String()));
  }
  return {};
}

template <class T>
platform::Bytes SortedSignBytes(const T& msg) {
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(msg)));
}

}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterConcrete<MsgSend>("framework/MsgSend");
  cdc.RegisterConcrete<MsgMultiSend>("framework/MsgMultiSend");
}

void InitCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
      },
      true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

MsgSend NewMsgSend(AccAddress from, AccAddress to, Coins amount) {
  MsgSend m;
  m.FromAddress = std::move(from);
  m.ToAddress = std::move(to);
  m.Amount = std::move(amount);
  return m;
}

platform::Result<void> MsgSend::ValidateBasic() const {
  if (FromAddress.Empty()) return platform::Err(errs::Wrap(errs::ErrInvalidAddress, "missing sender address"));
  if (ToAddress.Empty()) return platform::Err(errs::Wrap(errs::ErrInvalidAddress, "missing recipient address"));
  return CheckCoins(Amount);
}

platform::Bytes MsgSend::GetSignBytes() const { return SortedSignBytes(*this); }

Input NewInput(AccAddress addr, Coins coins) {
  Input in;
  in.Address = std::move(addr);
  in.Coins = std::move(coins);
  return in;
}

Output NewOutput(AccAddress addr, Coins coins) {
  Output out;
  out.Address = std::move(addr);
  out.Coins = std::move(coins);
  return out;
}

platform::Result<void> Input::ValidateBasic() const {
  if (Address.Empty()) return platform::Err(errs::Wrap(errs::ErrInvalidAddress, "input address missing"));
  return CheckCoins(Coins);
}

platform::Result<void> Output::ValidateBasic() const {
  if (Address.Empty()) return platform::Err(errs::Wrap(errs::ErrInvalidAddress, "output address missing"));
  return CheckCoins(Coins);
}

MsgMultiSend NewMsgMultiSend(std::vector<Input> in, std::vector<Output> out) {
  MsgMultiSend m;
  m.Inputs = std::move(in);
  m.Outputs = std::move(out);
  return m;
}

platform::Result<void> MsgMultiSend::ValidateBasic() const {
  if (Inputs.empty()) return platform::Err(ErrNoInputs);
  if (Outputs.empty()) return platform::Err(ErrNoOutputs);
  return ValidateInputsOutputs(Inputs, Outputs);
}

platform::Bytes MsgMultiSend::GetSignBytes() const { return SortedSignBytes(*this); }

std::vector<AccAddress> MsgMultiSend::GetSigners() const {
  std::vector<AccAddress> out;
  out.reserve(Inputs.size());
  for (const auto& in : Inputs) out.push_back(in.Address);
  return out;
}

platform::Result<void> ValidateInputsOutputs(const std::vector<Input>& inputs,
                                             const std::vector<Output>& outputs) {
  Coins totalIn, totalOut;
  for (const auto& in : inputs) {
    if (auto r = in.ValidateBasic(); !r) return r;
    totalIn = totalIn.Add(in.Coins);
  }
  for (const auto& out : outputs) {
    if (auto r = out.ValidateBasic(); !r) return r;
    totalOut = totalOut.Add(out.Coins);
  }
  // Compared position by position, and the first position that differs decides: another amount
  // of the same denomination is a mismatch, another denomination is raised by the comparison
  // itself, as the chain has always done. A later position is never looked at.
  if (totalIn.size() != totalOut.size()) return platform::Err(ErrInputOutputMismatch);
  for (size_t i = 0; i < totalIn.size(); ++i) {
    if (totalIn[i].Denom != totalOut[i].Denom) {
      throw platform::Panic("invalid coin denominations; " + totalIn[i].Denom + ", " + totalOut[i].Denom);
    }
    if (!totalIn[i].Amount.Equal(totalOut[i].Amount)) return platform::Err(ErrInputOutputMismatch);
  }
  return {};
}

GenesisState NewGenesisState(bool sendEnabled) { return GenesisState{sendEnabled}; }
GenesisState DefaultGenesisState() { return NewGenesisState(DefaultSendEnabled); }
platform::Result<void> ValidateGenesis(const GenesisState&) { return {}; }

QueryBalanceParams NewQueryBalanceParams(AccAddress addr) { return QueryBalanceParams{std::move(addr)}; }

platform::Result<void> validateSendEnabled(const std::any& v) {
  if (!std::any_cast<bool>(&v)) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  return {};
}

ps::KeyTable ParamKeyTable() {
  static bool flag = false;  // only the pair's type matters; the table never reads through it
  return ps::NewKeyTable({ps::NewParamSetPair(ParamStoreKeySendEnabled, &flag, validateSendEnabled)});
}

}  // namespace framework::x::bank::types
