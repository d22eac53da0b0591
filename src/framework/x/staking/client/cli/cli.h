// The staking module's commands: the query group "staking" (fourteen queries), the transaction
// group "staking" (create-validator, edit-validator, delegate, redelegate, unbond), the named flag
// sets those commands share, and the builders a genesis-transaction command would use to make a
// create-validator message. Nothing mounts them in this system; only the flag sets are built at
// start. Commands belong to the thread that parses them.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "engine/config/config.h"
#include "framework/client/context/context.h"
#include "framework/client/flags/flags.h"
#include "framework/types/int.h"
#include "framework/x/auth/types/txbuilder.h"
#include "framework/x/staking/types/msgs.h"
#include "platform/amino/amino.h"

namespace framework::x::staking::client::cli {

using framework::client::context::CLIContext;
using framework::client::flags::Command;

inline constexpr const char* FlagAddressValidator = "validator";
inline constexpr const char* FlagAddressValidatorSrc = "addr-validator-source";
inline constexpr const char* FlagAddressValidatorDst = "addr-validator-dest";
inline constexpr const char* FlagPubKey = "pubkey";
inline constexpr const char* FlagAmount = "amount";
inline constexpr const char* FlagSharesAmount = "shares-amount";
inline constexpr const char* FlagSharesFraction = "shares-fraction";
inline constexpr const char* FlagMoniker = "moniker";
inline constexpr const char* FlagIdentity = "identity";
inline constexpr const char* FlagWebsite = "website";
inline constexpr const char* FlagSecurityContact = "security-contact";
inline constexpr const char* FlagDetails = "details";
inline constexpr const char* FlagCommissionRate = "commission-rate";
inline constexpr const char* FlagCommissionMaxRate = "commission-max-rate";
inline constexpr const char* FlagCommissionMaxChangeRate = "commission-max-change-rate";
inline constexpr const char* FlagMinSelfDelegation = "min-self-delegation";
inline constexpr const char* FlagNodeID = "node-id";
inline constexpr const char* FlagIP = "ip";

inline constexpr const char* defaultCommissionRate = "0.1";
inline constexpr const char* defaultCommissionMaxRate = "0.2";
inline constexpr const char* defaultCommissionMaxChangeRate = "0.01";
inline constexpr const char* defaultMinSelfDelegation = "1";

// A named group of text flags that commands add whole: the same names, defaults and help texts
// on every command that uses it, each value read from the settings registry by its name.
struct Flag {
  std::string Name;
  std::string Default;
  std::string Help;
};
struct FlagSet {
  std::vector<Flag> Flags;
  void AddString(std::string name, std::string def, std::string help) {
    Flags.push_back({std::move(name), std::move(def), std::move(help)});
  }
  void AddFlagSet(const FlagSet& other) { Flags.insert(Flags.end(), other.Flags.begin(), other.Flags.end()); }
  const Flag* Lookup(const std::string& name) const;
};

// The ten sets, built once by InitFlagSets (process start) and read-only after.
struct FlagSets {
  FlagSet FsPk, FsAmount, fsShares, fsDescriptionCreate, fsCommissionUpdate, FsCommissionCreate,
      FsMinSelfDelegation, fsDescriptionEdit, fsValidator, fsRedelegation;
};
void InitFlagSets();
const FlagSets& Sets();

// The token amount of one unit of consensus power (1,000,000 base units), and its decimal text
// followed by the bond denomination: "1000000kqz", which the coin parser reads in standard units.
framework::types::Int defaultTokens();
std::string defaultAmount();

// Adds the sets' flags to the command and binds them (with `extra` names the command adds itself)
// to the settings registry when the command line reaches the command.
void AddFlagSets(const Command& cmd, const std::vector<const FlagSet*>& sets, std::vector<std::string> extra = {});

Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetTxCmd(const std::string& storeKey, const platform::amino::Codec& cdc);

Command GetCmdQueryDelegation(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryDelegations(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryUnbondingDelegation(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryUnbondingDelegations(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryRedelegation(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryRedelegations(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryValidator(const std::string& storeName, const platform::amino::Codec& cdc);
Command GetCmdQueryValidators(const std::string& storeName, const platform::amino::Codec& cdc);
Command GetCmdQueryValidatorDelegations(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryValidatorUnbondingDelegations(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryValidatorRedelegations(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryHistoricalInfo(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryParams(const std::string& queryRoute, const platform::amino::Codec& cdc);
Command GetCmdQueryPool(const std::string& queryRoute, const platform::amino::Codec& cdc);

Command GetCmdCreateValidator(const platform::amino::Codec& cdc);
Command GetCmdEditValidator(const platform::amino::Codec& cdc);
Command GetCmdDelegate(const platform::amino::Codec& cdc);
Command GetCmdRedelegate(const platform::amino::Codec& cdc);
Command GetCmdUnbond(const platform::amino::Codec& cdc);

// The messages the transaction commands build from their words and the settings, before they
// are handed to GenerateOrBroadcastMsgs; `from` is the signer's address.
platform::Result<types::MsgDelegate> BuildDelegateMsg(const framework::types::AccAddress& from,
                                                      const std::vector<std::string>& args);
platform::Result<types::MsgBeginRedelegate> BuildRedelegateMsg(const framework::types::AccAddress& from,
                                                               const std::vector<std::string>& args);
platform::Result<types::MsgUndelegate> BuildUnbondMsg(const framework::types::AccAddress& from,
                                                      const std::vector<std::string>& args);
platform::Result<types::MsgEditValidator> BuildEditValidatorMsg(const framework::types::AccAddress& from);

// ---- Genesis-transaction builders

struct CreateValidatorHelpers {
  FlagSet Flags;
  std::string NodeIDFlag;
  std::string PubkeyFlag;
  std::string AmountFlag;
  std::string DefaultsDesc;
};
CreateValidatorHelpers CreateValidatorMsgHelpers(const std::string& ipDefault);
// Writes the create-validator values into the settings registry (see the command's flags); an
// empty "ip" warns on standard error that the memo stays unset.
void PrepareFlagsForTxCreateValidator(const engine::config::Config& config, const std::string& nodeID,
                                      const std::string& chainID, const engine::crypto::PubKey& valPubKey);
struct CreateValidatorBuild {
  auth::types::TxBuilder builder;
  types::MsgCreateValidator msg;
};
// The message from the settings; with "generate-only" and both "node-id" and "ip" set, the
// builder's memo becomes "<node-id>@<ip>:26656".
platform::Result<CreateValidatorBuild> BuildCreateValidatorMsg(const CLIContext& cliCtx,
                                                               const auth::types::TxBuilder& txBldr);
// "must specify all validator commission parameters" when any text is empty, else the decimal
// parser's first error.
platform::Result<types::CommissionRates> buildCommissionRates(const std::string& rateStr,
                                                              const std::string& maxRateStr,
                                                              const std::string& maxChangeRateStr);

}  // namespace framework::x::staking::client::cli
