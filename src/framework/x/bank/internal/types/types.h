// The bank module's records: the transfer messages, their inputs and outputs, the genesis state,
// the send-enabled parameter, the balance query's body, the signing-wallet record, the module's
// errors and its codec.
//
// Messages are values and travel behind the Msg interface; their sign bytes are their Amino JSON
// through ModuleCdc with keys sorted. InitCodec (the codec) and RegisterErrors (codespace
// "bank") run once at start on the start-up thread.
#pragma once

#include <string>
#include <vector>

#include "framework/types/address.h"
#include "framework/types/coin_amino.h"
#include "framework/types/tx_msg.h"
#include "framework/x/params/subspace/param_set.h"
#include "platform/amino/amino.h"

namespace framework::x::bank::types {

using framework::types::AccAddress;
using framework::types::Coins;

inline constexpr const char* ModuleName = "bank";
inline constexpr const char* RouterKey = "bank";
inline constexpr const char* QuerierRoute = "bank";
inline constexpr const char* DefaultParamspace = "bank";
inline constexpr const char* QueryBalance = "balances";
inline constexpr const char* ParamStoreKeySendEnabled = "sendenabled";
inline constexpr bool DefaultSendEnabled = true;

inline constexpr const char* EventTypeTransfer = "transfer";
inline constexpr const char* AttributeKeyRecipient = "recipient";
inline constexpr const char* AttributeValueCategory = "bank";

extern const platform::Error ErrNoInputs;             // bank 1
extern const platform::Error ErrNoOutputs;            // bank 2
extern const platform::Error ErrInputOutputMismatch;  // bank 3
extern const platform::Error ErrSendDisabled;         // bank 4
// Enters the four errors in the registry; later calls do nothing.
void RegisterErrors();

class MsgSend final : public framework::types::Msg {
 public:
  AccAddress FromAddress;
  AccAddress ToAddress;
  Coins Amount;

  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "send"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgSend", a::Field(1, "from_address", &MsgSend::FromAddress),
                     a::Field(2, "to_address", &MsgSend::ToAddress),
                     a::Field(3, "amount", &MsgSend::Amount));
  }
};
MsgSend NewMsgSend(AccAddress from, AccAddress to, Coins amount);

struct Input {
  AccAddress Address;
  framework::types::Coins Coins;
  // "input address missing", then the coin checks.
  platform::Result<void> ValidateBasic() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Input", a::Field(1, "address", &Input::Address),
                     a::Field(2, "coins", &Input::Coins));
  }
};

struct Output {
  AccAddress Address;
  framework::types::Coins Coins;
  // "output address missing", then the coin checks.
  platform::Result<void> ValidateBasic() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Output", a::Field(1, "address", &Output::Address),
                     a::Field(2, "coins", &Output::Coins));
  }
};
Input NewInput(AccAddress addr, Coins coins);
Output NewOutput(AccAddress addr, Coins coins);

class MsgMultiSend final : public framework::types::Msg {
 public:
  std::vector<Input> Inputs;
  std::vector<Output> Outputs;

  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "multisend"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  // Every input's address in input order, repeats kept.
  std::vector<AccAddress> GetSigners() const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgMultiSend", a::Field(1, "inputs", &MsgMultiSend::Inputs),
                     a::Field(2, "outputs", &MsgMultiSend::Outputs));
  }
};
MsgMultiSend NewMsgMultiSend(std::vector<Input> in, std::vector<Output> out);

// Each input's and output's checks, then equal totals (ErrInputOutputMismatch). Totals that
// differ in a denomination at the same position raise "invalid coin denominations; <a>, <b>".
platform::Result<void> ValidateInputsOutputs(const std::vector<Input>& inputs,
                                             const std::vector<Output>& outputs);

struct GenesisState {
  bool SendEnabled = false;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("bank.GenesisState", a::Field(1, "send_enabled", &GenesisState::SendEnabled));
  }
};
GenesisState NewGenesisState(bool sendEnabled);
GenesisState DefaultGenesisState();
// Every state is valid.
platform::Result<void> ValidateGenesis(const GenesisState& data);

struct QueryBalanceParams {
  AccAddress Address;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryBalanceParams", a::Field(1, "Address", &QueryBalanceParams::Address));
  }
};
QueryBalanceParams NewQueryBalanceParams(AccAddress addr);

// The key that signs a server-side transfer: its name and passphrase.
struct Wallet {
  std::string FromName;
  std::string Passphrase;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Wallet", a::Field(1, "from_name", &Wallet::FromName),
                     a::Field(2, "passphrase", &Wallet::Passphrase));
  }
};

// "invalid parameter type: <type>" for anything but a boolean.
platform::Result<void> validateSendEnabled(const std::any& v);
// The one pair: "sendenabled", a boolean.
params::subspace::KeyTable ParamKeyTable();

// MsgSend as "framework/MsgSend", then MsgMultiSend as "framework/MsgMultiSend".
void RegisterCodec(platform::amino::Codec& cdc);
// Builds and seals ModuleCdc; later calls do nothing.
void InitCodec();
const platform::amino::Codec& ModuleCdc();

}  // namespace framework::x::bank::types
