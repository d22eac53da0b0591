#include "framework/x/bank/internal/types/types.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

constexpr const char* kMsgSendName = "framework/MsgSend";
constexpr const char* kMsgMultiSendName = "framework/MsgMultiSend";

template <class T>
platform::Bytes SortedSignBytes(const T& msg) {
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(msg)));
}

// Sign bytes are signed and verified with every transfer, and reading the codec's JSON back only
// to sort its keys costs more than writing them. The writers below put the canonical form (keys
// sorted, no white space) straight into one buffer for the values that are written as they stand
// (printable ASCII with nothing to escape, non-empty lists and addresses: every valid transfer);
// anything else goes through the codec and the sort, so the bytes are the same either way.
bool Plain(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

bool AppendText(std::string& out, const std::string& s) {
  if (s.empty() || !Plain(s)) return false;
  out.push_back('"');
  out += s;
  out.push_back('"');
  return true;
}

bool AppendAddress(std::string& out, const AccAddress& addr) { return !addr.Empty() && AppendText(out, addr.String()); }

// [item,item,...] for a list that must not be empty, each item written by `item`.
template <class List, class Item>
bool AppendList(std::string& out, const List& list, Item item) {
  if (list.empty()) return false;
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!item(list[i])) return false;
  }
  out.push_back(']');
  return true;
}

// [{"amount":"<digits>","denom":"<denom>"},...]
bool AppendCoins(std::string& out, const Coins& coins) {
  return AppendList(out, coins, [&](const auto& coin) {
    out += R"({"amount":)";
    // An integer's text is digits and perhaps a sign: nothing in it is escaped.
    out.push_back('"');
    out += coin.Amount.MarshalAmino();
    out += R"(","denom":)";
    if (!AppendText(out, coin.Denom)) return false;
    out.push_back('}');
    return true;
  });
}

// {"address":"...","coins":[...]}, for inputs and outputs alike.
template <class Entries>
bool AppendEntries(std::string& out, const Entries& entries) {
  return AppendList(out, entries, [&](const auto& e) {
    out += R"({"address":)";
    if (!AppendAddress(out, e.Address)) return false;
    out += R"(,"coins":)";
    if (!AppendCoins(out, e.Coins)) return false;
    out.push_back('}');
    return true;
  });
}

std::optional<std::string> DirectSignBytes(const MsgSend& m) {
  std::string out;
  out.reserve(160 + 48 * m.Amount.size());
  out += R"({"type":")";
  out += kMsgSendName;
  out += R"(","value":{"amount":)";
  if (!AppendCoins(out, m.Amount)) return std::nullopt;
  out += R"(,"from_address":)";
  if (!AppendAddress(out, m.FromAddress)) return std::nullopt;
  out += R"(,"to_address":)";
  if (!AppendAddress(out, m.ToAddress)) return std::nullopt;
  out += "}}";
  return out;
}

std::optional<std::string> DirectSignBytes(const MsgMultiSend& m) {
  std::string out;
  out.reserve(64 + 128 * (m.Inputs.size() + m.Outputs.size()));
  out += R"({"type":")";
  out += kMsgMultiSendName;
  out += R"(","value":{"inputs":)";
  if (!AppendEntries(out, m.Inputs)) return std::nullopt;
  out += R"(,"outputs":)";
  if (!AppendEntries(out, m.Outputs)) return std::nullopt;
  out += "}}";
  return out;
}

template <class T>
platform::Bytes SignBytesOf(const T& msg) {
  if (auto direct = DirectSignBytes(msg)) return platform::Bytes(direct->begin(), direct->end());
  return SortedSignBytes(msg);
}

}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterConcrete<MsgSend>(kMsgSendName);
  cdc.RegisterConcrete<MsgMultiSend>(kMsgMultiSendName);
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

platform::Bytes MsgSend::GetSignBytes() const { return SignBytesOf(*this); }

std::vector<AccAddress> MsgSend::GetSigners() const {
  // Asked for several times per check: one copy of the address, straight into the list (a
  // braced list would copy it twice).
  std::vector<AccAddress> out;
  out.reserve(1);
  out.push_back(FromAddress);
  return out;
}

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

platform::Bytes MsgMultiSend::GetSignBytes() const { return SignBytesOf(*this); }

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
