// The crisis module's transaction group "crisis" with "invariant-broken". Nothing mounts it in
// this system. Commands belong to the thread that parses them.
#pragma once

#include "framework/client/flags/flags.h"
#include "platform/amino/amino.h"

namespace framework::x::crisis::client::cli {

framework::client::flags::Command GetTxCmd(const platform::amino::Codec& cdc);
// "invariant-broken [module-name] [invariant-route]": the message with the sender's address.
framework::client::flags::Command GetCmdInvariantBroken(const platform::amino::Codec& cdc);

}  // namespace framework::x::crisis::client::cli
