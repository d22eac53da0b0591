// The upgrade module's commands: the query group "upgrade" ("plan", "applied"), the empty
// transaction group "upgrade", and the software-upgrade proposal command that the governance
// commands place under their submit-proposal command. Nothing mounts them in this system.
// Commands belong to the thread that parses them.
#pragma once

#include <istream>
#include <string>

#include "framework/client/flags/flags.h"
#include "platform/amino/amino.h"
#include "platform/gotext/time.h"

namespace framework::x::upgrade::client::cli {

using framework::client::flags::Command;

inline constexpr const char* FlagTitle = "title";
inline constexpr const char* FlagDescription = "description";
inline constexpr const char* FlagDeposit = "deposit";
inline constexpr const char* FlagUpgradeHeight = "upgrade-height";
inline constexpr const char* FlagUpgradeTime = "time";
inline constexpr const char* FlagUpgradeInfo = "info";
// The time form the command reads: UTC only, with a closing "Z".
inline constexpr std::string_view TimeFormat = "2006-01-02T15:04:05Z";

Command GetQueryCmd(const std::string& storeName, const platform::amino::Codec& cdc);
Command GetCurrentPlanCmd(const std::string& storeName, const platform::amino::Codec& cdc);
Command GetAppliedHeightCmd(const std::string& storeName, const platform::amino::Codec& cdc);
// "upgrade" with no sub-commands.
Command GetTxCmd(const platform::amino::Codec& cdc);
Command GetCmdSubmitUpgradeProposal(const platform::amino::Codec& cdc);

// The actions. The proposal reads its flags from the settings registry; a height and a time
// together fail with "only one of --upgrade-time or --upgrade-height should be specified" before
// the time is read, and nothing is sent unless the message passes its checks.
platform::Result<void> RunCurrentPlan(const std::string& storeName, const platform::amino::Codec& cdc);
platform::Result<void> RunAppliedHeight(const std::string& storeName, const platform::amino::Codec& cdc,
                                        const std::string& name);
platform::Result<void> RunSubmitUpgradeProposal(const platform::amino::Codec& cdc, std::istream& input,
                                                const std::string& name);

}  // namespace framework::x::upgrade::client::cli
