// The slashing module's commands: the query group "slashing" (signing-info, params) and the
// transaction group "slashing" (unjail). Nothing mounts them in the running program; they are
// the command set that goes with the module. Commands belong to the thread that parses them.
#pragma once

#include <string>

#include "framework/client/flags/flags.h"
#include "platform/amino/amino.h"

namespace framework::x::slashing::client::cli {

framework::client::flags::Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc);
framework::client::flags::Command GetTxCmd(const platform::amino::Codec& cdc);
framework::client::flags::Command GetCmdQuerySigningInfo(const std::string& storeName, const platform::amino::Codec& cdc);
framework::client::flags::Command GetCmdQueryParams(const platform::amino::Codec& cdc);
framework::client::flags::Command GetCmdUnjail(const platform::amino::Codec& cdc);

// The actions: the stored signing information of the consensus public key (bech32), printed
// in the context's output form ("validator <cons address> not found in slashing store" when
// there is none); the parameters; the unjail transaction of the sender's own validator.
platform::Result<void> RunQuerySigningInfo(const std::string& storeName, const platform::amino::Codec& cdc,
                                           const std::string& consPub);
platform::Result<void> RunQueryParams(const platform::amino::Codec& cdc);
platform::Result<void> RunUnjail(const platform::amino::Codec& cdc, std::istream& input);

}  // namespace framework::x::slashing::client::cli
