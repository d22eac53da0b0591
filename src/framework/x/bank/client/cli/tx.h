// The bank module's transaction commands: the group "bank" with "send [from_key_or_address]
// [to_address] [amount]". Nothing mounts them in the running program; they are the command set
// that goes with the module. Commands belong to the thread that parses them.
#pragma once

#include <istream>
#include <string>

#include "framework/client/flags/flags.h"
#include "platform/amino/amino.h"

namespace framework::x::bank::client::cli {

// "bank": "Bank transaction subcommands", with "send".
framework::client::flags::Command GetTxCmd(const platform::amino::Codec& cdc);
// "send": exactly three arguments and the transaction flags.
framework::client::flags::Command SendTxCmd(const platform::amino::Codec& cdc);

// The send action over `input`: the transfer of `amount` (standard units, "1.5kqz") from the
// key or address `from` to `to`, printed unsigned with --generate-only, otherwise signed and
// broadcast.
platform::Result<void> RunSend(const platform::amino::Codec& cdc, std::istream& input, const std::string& from,
                               const std::string& to, const std::string& amount);

}  // namespace framework::x::bank::client::cli
