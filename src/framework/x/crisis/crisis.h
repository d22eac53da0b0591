// The crisis module's records: the message asking the chain to check one registered invariant,
// the genesis state (the constant fee of that message), its errors and its basic form. The chain
// does not mount the module; only the codec and the errors are made at start.
#pragma once

#include <string>

#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/types/module/module.h"
#include "framework/x/module_base.h"
#include "framework/types/tx_msg.h"
#include "platform/amino/amino.h"

namespace framework::x::crisis {

inline constexpr const char* ModuleName = "crisis";
inline constexpr const char* ParamStoreKeyConstantFee = "ConstantFee";

extern const platform::Error ErrNoSender;          // crisis 1
extern const platform::Error ErrUnknownInvariant;  // crisis 2
// Enters the two errors in the registry; later calls do nothing.
void RegisterErrors();

class MsgVerifyInvariant final : public framework::types::Msg {
 public:
  framework::types::AccAddress Sender;
  std::string InvariantModuleName;
  std::string InvariantRoute;

  std::string Route() const override { return ModuleName; }
  std::string Type() const override { return "verify_invariant"; }
  std::vector<framework::types::AccAddress> GetSigners() const override { return {Sender}; }
  platform::Bytes GetSignBytes() const override;
  // ErrNoSender for an empty sender.
  platform::Result<void> ValidateBasic() const override;
  // "<module>/<route>"
  std::string FullInvariantRoute() const { return InvariantModuleName + "/" + InvariantRoute; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgVerifyInvariant", a::Field(1, "sender", &MsgVerifyInvariant::Sender),
                     a::Field(2, "invariant_module_name", &MsgVerifyInvariant::InvariantModuleName),
                     a::Field(3, "invariant_route", &MsgVerifyInvariant::InvariantRoute));
  }
};
MsgVerifyInvariant NewMsgVerifyInvariant(framework::types::AccAddress sender, std::string module, std::string route);

struct GenesisState {
  framework::types::Coin ConstantFee;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "constant_fee", &GenesisState::ConstantFee));
  }
};
// A constant fee of 1000 base units of "kqz".
GenesisState DefaultGenesisState();
// "constant fee must be positive: <coin>" for a fee that is zero or negative.
platform::Result<void> ValidateGenesis(const GenesisState& data);

void RegisterCodec(platform::amino::Codec& cdc);
// Builds and seals ModuleCdc (the message and the key kinds); later calls do nothing.
void InitCodec();
const platform::amino::Codec& ModuleCdc();

class AppModuleBasic final : public ServerModuleBasic {
 public:
  std::string Name() const override { return ModuleName; }
  void RegisterCodec(framework::types::module::Codec& cdc) const override { crisis::RegisterCodec(cdc); }
  framework::types::module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal crisis genesis state: <error>", then ValidateGenesis.
  platform::Result<void> ValidateGenesis(const framework::types::module::RawJSON& bz) const override;
  // The group "crisis" with "invariant-broken"; no query commands.
  framework::types::module::Command GetTxCmd(framework::types::module::Codec& cdc) const override;
};

}  // namespace framework::x::crisis
