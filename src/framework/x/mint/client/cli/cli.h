// The minting module's query group "mint": "params", "inflation" and "annual-provisions". Nothing
// mounts it in this system. Commands belong to the thread that parses them.
#pragma once

#include "framework/client/flags/flags.h"
#include "platform/amino/amino.h"

namespace framework::x::mint::client::cli {

framework::client::flags::Command GetQueryCmd(const platform::amino::Codec& cdc);
framework::client::flags::Command GetCmdQueryParams(const platform::amino::Codec& cdc);
framework::client::flags::Command GetCmdQueryInflation(const platform::amino::Codec& cdc);
framework::client::flags::Command GetCmdQueryAnnualProvisions(const platform::amino::Codec& cdc);

}  // namespace framework::x::mint::client::cli
