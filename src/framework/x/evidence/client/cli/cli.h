// The evidence module's commands: the query command "evidence" (one piece of evidence by its hash,
// or every piece a page at a time) with its "params" sub-command, and the transaction group
// "evidence", which gathers the evidence kinds' submission commands under "submit". Nothing mounts
// them in this system. Commands belong to the thread that parses them.
#pragma once

#include <string>
#include <vector>

#include "framework/client/flags/flags.h"
#include "platform/amino/amino.h"

namespace framework::x::evidence::client::cli {

using framework::client::flags::Command;

inline constexpr const char* FlagPage = "page";
inline constexpr const char* FlagLimit = "limit";

// The query command for the querier route, with the common query flags on it and on "params".
Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command QueryParamsCmd(const platform::amino::Codec& cdc);
// The group "evidence"; with submission commands they go, with the transaction flags, under
// "submit" (SubmitEvidenceCmd).
Command GetTxCmd(const platform::amino::Codec& cdc, const std::vector<Command>& childCmds);
Command SubmitEvidenceCmd(const platform::amino::Codec& cdc);

// The actions. A hash that is not hexadecimal fails with "invalid evidence hash: <cause>" before
// anything is sent; page and limit come from the settings registry.
platform::Result<void> RunQueryEvidence(const platform::amino::Codec& cdc, const std::string& hash);
platform::Result<void> RunQueryAllEvidence(const platform::amino::Codec& cdc);
platform::Result<void> RunQueryParams(const platform::amino::Codec& cdc);

}  // namespace framework::x::evidence::client::cli
