#include "framework/x/staking/client/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/types/dec.h"
#include "framework/types/staking.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/cli_common.h"
#include "framework/x/staking/types/delegation.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/staking/types/keys.h"
#include "framework/x/staking/types/params.h"
#include "framework/x/staking/types/querier.h"
#include "framework/x/staking/types/validator.h"
#include "platform/gotext/strconv.h"

namespace framework::x::staking::client::cli {

namespace flags = framework::client::flags;
namespace ft = framework::types;
namespace st = framework::x::staking::types;
namespace xc = framework::x::cli;
using platform::Err;
using platform::Result;

// ---- Flag sets

const Flag* FlagSet::Lookup(const std::string& name) const {
  for (const auto& f : Flags) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

namespace {

FlagSets BuildFlagSets() {
  FlagSets s;
  s.FsPk.AddString(FlagPubKey, "", "The Bech32 encoded PubKey of the validator");
  s.FsAmount.AddString(FlagAmount, "", "Amount of coins to bond");
  s.fsShares.AddString(FlagSharesAmount, "",
                       "Amount of source-shares to either unbond or redelegate as a positive integer or decimal");
  s.fsShares.AddString(
      FlagSharesFraction, "",
      "Fraction of source-shares to either unbond or redelegate as a positive integer or decimal >0 and <=1");
  s.fsDescriptionCreate.AddString(FlagMoniker, "", "The validator's name");
  s.fsDescriptionCreate.AddString(FlagIdentity, "", "The optional identity signature (ex. UPort or Keybase)");
  s.fsDescriptionCreate.AddString(FlagWebsite, "", "The validator's (optional) website");
  s.fsDescriptionCreate.AddString(FlagSecurityContact, "", "The validator's (optional) security contact email");
  s.fsDescriptionCreate.AddString(FlagDetails, "", "The validator's (optional) details");
  s.fsCommissionUpdate.AddString(FlagCommissionRate, "", "The new commission rate percentage");
  s.FsCommissionCreate.AddString(FlagCommissionRate, "", "The initial commission rate percentage");
  s.FsCommissionCreate.AddString(FlagCommissionMaxRate, "", "The maximum commission rate percentage");
  s.FsCommissionCreate.AddString(FlagCommissionMaxChangeRate, "",
                                 "The maximum commission change rate percentage (per day)");
  s.FsMinSelfDelegation.AddString(FlagMinSelfDelegation, "", "The minimum self delegation required on the validator");
  s.fsDescriptionEdit.AddString(FlagMoniker, st::DoNotModifyDesc, "The validator's name");
  s.fsDescriptionEdit.AddString(FlagIdentity, st::DoNotModifyDesc,
                                "The (optional) identity signature (ex. UPort or Keybase)");
  s.fsDescriptionEdit.AddString(FlagWebsite, st::DoNotModifyDesc, "The validator's (optional) website");
  s.fsDescriptionEdit.AddString(FlagSecurityContact, st::DoNotModifyDesc,
                                "The validator's (optional) security contact email");
  s.fsDescriptionEdit.AddString(FlagDetails, st::DoNotModifyDesc, "The validator's (optional) details");
  s.fsValidator.AddString(FlagAddressValidator, "", "The Bech32 address of the validator");
  s.fsRedelegation.AddString(FlagAddressValidatorSrc, "", "The Bech32 address of the source validator");
  s.fsRedelegation.AddString(FlagAddressValidatorDst, "", "The Bech32 address of the destination validator");
  return s;
}

std::string Setting(const char* name) { return flags::Settings().GetString(name); }

st::Description DescriptionFromSettings() {
  return st::Description{Setting(FlagMoniker), Setting(FlagIdentity), Setting(FlagWebsite),
                         Setting(FlagSecurityContact), Setting(FlagDetails)};
}

template <class M>
Result<void> Broadcast(const platform::amino::Codec& cdc, Result<M> (*build)(const ft::AccAddress&,
                                                                            const std::vector<std::string>&),
                       const std::vector<std::string>& args) {
  auto tx = xc::StartTx(cdc, std::cin);
  if (!tx) return std::unexpected(tx.error());
  auto msg = build(tx->ctx.GetFromAddress(), args);
  if (!msg) return std::unexpected(msg.error());
  return auth::client::utils::GenerateOrBroadcastMsgs(tx->ctx, tx->builder, {std::make_shared<M>(std::move(*msg))});
}

std::string QueryPath(const std::string& route, const char* what) { return fmt::format("custom/{}/{}", route, what); }

template <class Params>
Result<platform::Bytes> Encode(const platform::amino::Codec& cdc, const Params& p) {
  auto bz = cdc.MarshalJSON(p);
  if (!bz) return std::unexpected(bz.error());
  return platform::Bytes(bz->begin(), bz->end());
}

// A query whose parameter record comes from the words; the answer decoded as T and printed.
template <class T>
Command QueryCmd(const std::string& use, const std::string& shortText, size_t nargs, const std::string& longHelp,
                 const platform::amino::Codec& cdc, std::string path,
                 std::function<Result<platform::Bytes>(const platform::amino::Codec&, const std::vector<std::string>&)>
                     params) {
  const auto* codec = &cdc;
  return xc::NewCmd(use, shortText, nargs, nargs, longHelp,
                    [codec, path = std::move(path), params = std::move(params)](
                        const std::vector<std::string>& args) -> Result<void> {
                      auto ctx = xc::QueryContext(*codec);
                      platform::Bytes data;
                      if (params) {
                        auto bz = params(*codec, args);
                        if (!bz) return std::unexpected(bz.error());
                        data = std::move(*bz);
                      }
                      return xc::QueryAndPrint<T>(ctx, *codec, path, data);
                    });
}

std::string QueryHelp(const std::string& description, const std::string& example) {
  return xc::LongHelp(description, "query staking", {example});
}

}  // namespace

void InitFlagSets() { (void)Sets(); }

const FlagSets& Sets() {
  static const auto* sets = new FlagSets(BuildFlagSets());
  return *sets;
}

ft::Int defaultTokens() { return ft::TokensFromConsensusPower(1); }
std::string defaultAmount() { return defaultTokens().String() + st::DefaultBondDenom; }

void AddFlagSets(const Command& cmd, const std::vector<const FlagSet*>& sets, std::vector<std::string> extra) {
  for (const auto* set : sets) {
    for (const auto& f : set->Flags) {
      cmd->add_option("--" + f.Name)->description(f.Help)->default_str(f.Default);
      extra.push_back(f.Name);
    }
  }
  flags::BindFlagsOnRun(cmd, std::move(extra));
}

// ---- Groups

Command GetQueryCmd(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(st::ModuleName, "Querying commands for the staking module");
  for (auto& c : flags::GetCommands({
           GetCmdQueryDelegation(queryRoute, cdc),
           GetCmdQueryDelegations(queryRoute, cdc),
           GetCmdQueryUnbondingDelegation(queryRoute, cdc),
           GetCmdQueryUnbondingDelegations(queryRoute, cdc),
           GetCmdQueryRedelegation(queryRoute, cdc),
           GetCmdQueryRedelegations(queryRoute, cdc),
           GetCmdQueryValidator(queryRoute, cdc),
           GetCmdQueryValidators(queryRoute, cdc),
           GetCmdQueryValidatorDelegations(queryRoute, cdc),
           GetCmdQueryValidatorUnbondingDelegations(queryRoute, cdc),
           GetCmdQueryValidatorRedelegations(queryRoute, cdc),
           GetCmdQueryHistoricalInfo(queryRoute, cdc),
           GetCmdQueryParams(queryRoute, cdc),
           GetCmdQueryPool(queryRoute, cdc),
       })) {
    cmd->add_subcommand(c);
  }
  return cmd;
}

Command GetTxCmd(const std::string&, const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(st::ModuleName, "Staking transaction subcommands");
  for (auto& c : flags::PostCommands({GetCmdCreateValidator(cdc), GetCmdEditValidator(cdc), GetCmdDelegate(cdc),
                                      GetCmdRedelegate(cdc), GetCmdUnbond(cdc)})) {
    // The signer is required on create-validator; its flag arrives with the transaction flags.
    if (c->get_name() == "create-validator") {
      if (auto* from = c->get_option_no_throw(std::string("--") + flags::FlagFrom)) from->required();
    }
    cmd->add_subcommand(c);
  }
  return cmd;
}

// ---- Queries

Command GetCmdQueryDelegation(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<st::DelegationResponse>(
      "delegation [delegator-addr] [validator-addr]", "Query a delegation based on address and validator address", 2,
      QueryHelp("Query delegations for an individual delegator on an individual validator.",
                fmt::format("delegation {} {}", xc::SampleAcc, xc::SampleVal1)),
      cdc, QueryPath(queryRoute, st::QueryDelegation),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto delAddr = ft::AccAddressFromBech32(args[0]);
        if (!delAddr) return std::unexpected(delAddr.error());
        auto valAddr = ft::ValAddressFromBech32(args[1]);
        if (!valAddr) return std::unexpected(valAddr.error());
        return Encode(c, st::QueryBondsParams{*delAddr, *valAddr});
      });
}

Command GetCmdQueryDelegations(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<std::vector<st::DelegationResponse>>(
      "delegations [delegator-addr]", "Query all delegations made by one delegator", 1,
      QueryHelp("Query delegations for an individual delegator on all validators.",
                fmt::format("delegations {}", xc::SampleAcc)),
      cdc, QueryPath(queryRoute, st::QueryDelegatorDelegations),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto delAddr = ft::AccAddressFromBech32(args[0]);
        if (!delAddr) return std::unexpected(delAddr.error());
        return Encode(c, st::QueryDelegatorParams{*delAddr});
      });
}

Command GetCmdQueryUnbondingDelegation(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<st::UnbondingDelegation>(
      "unbonding-delegation [delegator-addr] [validator-addr]",
      "Query an unbonding-delegation record based on delegator and validator address", 2,
      QueryHelp("Query unbonding delegations for an individual delegator on an individual validator.",
                fmt::format("unbonding-delegation {} {}", xc::SampleAcc, xc::SampleVal1)),
      cdc, QueryPath(queryRoute, st::QueryUnbondingDelegation),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        // The operator address is read first.
        auto valAddr = ft::ValAddressFromBech32(args[1]);
        if (!valAddr) return std::unexpected(valAddr.error());
        auto delAddr = ft::AccAddressFromBech32(args[0]);
        if (!delAddr) return std::unexpected(delAddr.error());
        return Encode(c, st::QueryBondsParams{*delAddr, *valAddr});
      });
}

Command GetCmdQueryUnbondingDelegations(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<std::vector<st::UnbondingDelegation>>(
      "unbonding-delegations [delegator-addr]", "Query all unbonding-delegations records for one delegator", 1,
      QueryHelp("Query unbonding delegations for an individual delegator.",
                fmt::format("unbonding-delegations {}", xc::SampleAcc)),
      cdc, QueryPath(queryRoute, st::QueryDelegatorUnbondingDelegations),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto delAddr = ft::AccAddressFromBech32(args[0]);
        if (!delAddr) return std::unexpected(delAddr.error());
        return Encode(c, st::QueryDelegatorParams{*delAddr});
      });
}

Command GetCmdQueryRedelegation(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<std::vector<st::RedelegationResponse>>(
      "redelegation [delegator-addr] [src-validator-addr] [dst-validator-addr]",
      "Query a redelegation record based on delegator and a source and destination validator address", 3,
      QueryHelp("Query a redelegation record for an individual delegator between a source and destination validator.",
                fmt::format("redelegation {} {} {}", xc::SampleAcc, xc::SampleVal2, xc::SampleVal1)),
      cdc, QueryPath(queryRoute, st::QueryRedelegations),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto delAddr = ft::AccAddressFromBech32(args[0]);
        if (!delAddr) return std::unexpected(delAddr.error());
        auto src = ft::ValAddressFromBech32(args[1]);
        if (!src) return std::unexpected(src.error());
        auto dst = ft::ValAddressFromBech32(args[2]);
        if (!dst) return std::unexpected(dst.error());
        return Encode(c, st::QueryRedelegationParams{*delAddr, *src, *dst});
      });
}

Command GetCmdQueryRedelegations(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<std::vector<st::RedelegationResponse>>(
      "redelegations [delegator-addr]", "Query all redelegations records for one delegator", 1,
      QueryHelp("Query all redelegation records for an individual delegator.",
                fmt::format("redelegations {}", xc::SampleAcc)),
      cdc, QueryPath(queryRoute, st::QueryRedelegations),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto delAddr = ft::AccAddressFromBech32(args[0]);
        if (!delAddr) return std::unexpected(delAddr.error());
        return Encode(c, st::QueryRedelegationParams{*delAddr, {}, {}});
      });
}

Command GetCmdQueryValidator(const std::string& storeName, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd("validator [validator-addr]", "Query a validator", 1, 1,
                    QueryHelp("Query details about an individual validator.",
                              fmt::format("validator {}", xc::SampleVal1)),
                    [codec, storeName](const std::vector<std::string>& args) -> Result<void> {
                      auto ctx = xc::QueryContext(*codec);
                      auto addr = ft::ValAddressFromBech32(args[0]);
                      if (!addr) return std::unexpected(addr.error());
                      auto res = ctx.QueryStore(st::GetValidatorKey(*addr), storeName);
                      if (!res) return std::unexpected(res.error());
                      if (res->value.empty()) return Err(fmt::format("no validator found with address {}", addr->String()));
                      auto v = st::UnmarshalValidator(*codec, res->value);
                      if (!v) return std::unexpected(v.error());
                      return ctx.PrintOutput(*v);
                    });
}

Command GetCmdQueryValidators(const std::string& storeName, const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd("validators", "Query for all validators", 0, 0,
                    QueryHelp("Query details about all validators on a network.", "validators"),
                    [codec, storeName](const std::vector<std::string>&) -> Result<void> {
                      auto ctx = xc::QueryContext(*codec);
                      const platform::Bytes prefix{st::ValidatorsKey};
                      auto res = ctx.QuerySubspace(prefix, storeName);
                      if (!res) return std::unexpected(res.error());
                      std::vector<st::Validator> validators;
                      for (const auto& kv : res->first) {
                        auto v = st::UnmarshalValidator(*codec, kv.Value);
                        if (!v) return std::unexpected(v.error());
                        validators.push_back(std::move(*v));
                      }
                      return ctx.PrintOutput(validators);
                    });
}

Command GetCmdQueryValidatorDelegations(const std::string&, const platform::amino::Codec& cdc) {
  return QueryCmd<std::vector<st::DelegationResponse>>(
      "delegations-to [validator-addr]", "Query all delegations made to one validator", 1,
      QueryHelp("Query delegations on an individual validator.", fmt::format("delegations-to {}", xc::SampleVal1)),
      // Always the module's own path, whatever route the group was built with.
      cdc, "custom/staking/validatorDelegations",
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto valAddr = ft::ValAddressFromBech32(args[0]);
        if (!valAddr) return std::unexpected(valAddr.error());
        return Encode(c, st::QueryValidatorParams{*valAddr});
      });
}

Command GetCmdQueryValidatorUnbondingDelegations(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<std::vector<st::UnbondingDelegation>>(
      "unbonding-delegations-from [validator-addr]", "Query all unbonding delegatations from a validator", 1,
      QueryHelp("Query delegations that are unbonding _from_ a validator.",
                fmt::format("unbonding-delegations-from {}", xc::SampleVal1)),
      cdc, QueryPath(queryRoute, st::QueryValidatorUnbondingDelegations),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto valAddr = ft::ValAddressFromBech32(args[0]);
        if (!valAddr) return std::unexpected(valAddr.error());
        return Encode(c, st::QueryValidatorParams{*valAddr});
      });
}

Command GetCmdQueryValidatorRedelegations(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<std::vector<st::RedelegationResponse>>(
      "redelegations-from [validator-addr]", "Query all outgoing redelegatations from a validator", 1,
      QueryHelp("Query delegations that are redelegating _from_ a validator.",
                fmt::format("redelegations-from {}", xc::SampleVal1)),
      cdc, QueryPath(queryRoute, st::QueryRedelegations),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto valAddr = ft::ValAddressFromBech32(args[0]);
        if (!valAddr) return std::unexpected(valAddr.error());
        return Encode(c, st::QueryRedelegationParams{{}, *valAddr, {}});
      });
}

Command GetCmdQueryHistoricalInfo(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<st::HistoricalInfo>(
      "historical-info [height]", "Query historical info at given height", 1,
      QueryHelp("Query historical info at given height.", "historical-info 5"), cdc,
      QueryPath(queryRoute, st::QueryHistoricalInfo),
      [](const platform::amino::Codec& c, const std::vector<std::string>& args) -> Result<platform::Bytes> {
        auto height = platform::gotext::ParseInt(args[0], 10, 64);
        if (!height) {
          return Err(fmt::format("height argument provided must be a non-negative-integer: {}", height.error().Text()));
        }
        if (*height < 0) return Err("height argument provided must be a non-negative-integer: <nil>");
        return Encode(c, st::QueryHistoricalInfoParams{*height});
      });
}

Command GetCmdQueryParams(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<st::Params>("params", "Query the current staking parameters information", 0,
                              QueryHelp("Query values set as staking parameters.", "params"), cdc,
                              QueryPath(queryRoute, st::QueryParameters), nullptr);
}

Command GetCmdQueryPool(const std::string& queryRoute, const platform::amino::Codec& cdc) {
  return QueryCmd<st::Pool>("pool", "Query the current staking pool values", 0,
                            QueryHelp("Query values for amounts stored in the staking pool.", "pool"), cdc,
                            QueryPath(queryRoute, st::QueryPool), nullptr);
}

// ---- Transactions

Command GetCmdCreateValidator(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  auto cmd = std::make_shared<CLI::App>("create new validator initialized with a self-delegation to it",
                                        "create-validator");
  const auto& s = Sets();
  cmd->add_option(std::string("--") + FlagIP)
      ->description(fmt::format("The node's public IP. It takes effect only when used in combination with --{}",
                                flags::FlagGenerateOnly))
      ->default_str("");
  cmd->add_option(std::string("--") + FlagNodeID, "The node's ID")->default_str("");
  AddFlagSets(cmd, {&s.FsPk, &s.FsAmount, &s.fsDescriptionCreate, &s.FsCommissionCreate, &s.FsMinSelfDelegation},
              {FlagIP, FlagNodeID});
  for (const char* required : {FlagAmount, FlagPubKey, FlagMoniker}) {
    cmd->get_option(std::string("--") + required)->required();
  }
  cmd->callback([codec] {
    flags::RaiseCommandFailure([&]() -> Result<void> {
      auto tx = xc::StartTx(*codec, std::cin);
      if (!tx) return std::unexpected(tx.error());
      auto built = BuildCreateValidatorMsg(tx->ctx, tx->builder);
      if (!built) return std::unexpected(built.error());
      return auth::client::utils::GenerateOrBroadcastMsgs(tx->ctx, built->builder,
                                                          {std::make_shared<st::MsgCreateValidator>(built->msg)});
    }());
  });
  return cmd;
}

Command GetCmdEditValidator(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  auto cmd = std::make_shared<CLI::App>("edit an existing validator account", "edit-validator");
  const auto& s = Sets();
  AddFlagSets(cmd, {&s.fsDescriptionEdit, &s.fsCommissionUpdate, &s.FsMinSelfDelegation});
  cmd->callback([codec] {
    flags::RaiseCommandFailure([&]() -> Result<void> {
      auto tx = xc::StartTx(*codec, std::cin);
      if (!tx) return std::unexpected(tx.error());
      auto msg = BuildEditValidatorMsg(tx->ctx.GetFromAddress());
      if (!msg) return std::unexpected(msg.error());
      return auth::client::utils::GenerateOrBroadcastMsgs(tx->ctx, tx->builder,
                                                          {std::make_shared<st::MsgEditValidator>(std::move(*msg))});
    }());
  });
  return cmd;
}

Command GetCmdDelegate(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd("delegate [validator-addr] [amount]", "Delegate liquid tokens to a validator", 2, 2,
                    xc::LongHelp("Delegate an amount of liquid coins to a validator from your wallet.", "tx staking",
                                 {fmt::format("delegate {} 1000stake --from mykey", xc::SampleVal2)}),
                    [codec](const std::vector<std::string>& args) {
                      return Broadcast<st::MsgDelegate>(*codec, &BuildDelegateMsg, args);
                    });
}

Command GetCmdRedelegate(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd(
      "redelegate [src-validator-addr] [dst-validator-addr] [amount]",
      "Redelegate illiquid tokens from one validator to another", 3, 3,
      xc::LongHelp("Redelegate an amount of illiquid staking tokens from one validator to another.", "tx staking",
                   {fmt::format("redelegate {} {} 100stake --from mykey", xc::SampleVal1, xc::SampleVal2)}),
      [codec](const std::vector<std::string>& args) {
        return Broadcast<st::MsgBeginRedelegate>(*codec, &BuildRedelegateMsg, args);
      });
}

Command GetCmdUnbond(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  return xc::NewCmd("unbond [validator-addr] [amount]", "Unbond shares from a validator", 2, 2,
                    xc::LongHelp("Unbond an amount of bonded shares from a validator.", "tx staking",
                                 {fmt::format("unbond {} 100stake --from mykey", xc::SampleVal1)}),
                    [codec](const std::vector<std::string>& args) {
                      return Broadcast<st::MsgUndelegate>(*codec, &BuildUnbondMsg, args);
                    });
}

Result<st::MsgDelegate> BuildDelegateMsg(const ft::AccAddress& from, const std::vector<std::string>& args) {
  auto amount = ft::ParseCoin(args.at(1));
  if (!amount) return std::unexpected(amount.error());
  auto valAddr = ft::ValAddressFromBech32(args.at(0));
  if (!valAddr) return std::unexpected(valAddr.error());
  return st::NewMsgDelegate(from, *valAddr, *amount);
}

Result<st::MsgBeginRedelegate> BuildRedelegateMsg(const ft::AccAddress& from, const std::vector<std::string>& args) {
  auto src = ft::ValAddressFromBech32(args.at(0));
  if (!src) return std::unexpected(src.error());
  auto dst = ft::ValAddressFromBech32(args.at(1));
  if (!dst) return std::unexpected(dst.error());
  auto amount = ft::ParseCoin(args.at(2));
  if (!amount) return std::unexpected(amount.error());
  return st::NewMsgBeginRedelegate(from, *src, *dst, *amount);
}

Result<st::MsgUndelegate> BuildUnbondMsg(const ft::AccAddress& from, const std::vector<std::string>& args) {
  auto valAddr = ft::ValAddressFromBech32(args.at(0));
  if (!valAddr) return std::unexpected(valAddr.error());
  auto amount = ft::ParseCoin(args.at(1));
  if (!amount) return std::unexpected(amount.error());
  return st::NewMsgUndelegate(from, *valAddr, *amount);
}

Result<st::MsgEditValidator> BuildEditValidatorMsg(const ft::AccAddress& from) {
  const ft::ValAddress valAddr(platform::Bytes(from.Bytes().begin(), from.Bytes().end()));
  std::optional<ft::Dec> newRate;
  if (const auto rate = Setting(FlagCommissionRate); !rate.empty()) {
    auto r = ft::Dec::NewDecFromStr(rate);
    if (!r) return Err(fmt::format("invalid new commission rate: {}", r.error().Text()));
    newRate = *r;
  }
  std::optional<ft::Int> newMin;
  if (const auto min = Setting(FlagMinSelfDelegation); !min.empty()) {
    auto [v, ok] = ft::Int::NewIntFromString(min);
    if (!ok) return Err(st::ErrMinSelfDelegationInvalid);
    newMin = v;
  }
  return st::NewMsgEditValidator(valAddr, DescriptionFromSettings(), newRate, newMin);
}

// ---- Genesis-transaction builders

CreateValidatorHelpers CreateValidatorMsgHelpers(const std::string& ipDefault) {
  CreateValidatorHelpers h;
  h.Flags.AddString(FlagIP, ipDefault, "The node's public IP");
  h.Flags.AddString(FlagNodeID, "", "The node's NodeID");
  h.Flags.AddString(FlagWebsite, "", "The validator's (optional) website");
  h.Flags.AddString(FlagSecurityContact, "", "The validator's (optional) security contact email");
  h.Flags.AddString(FlagDetails, "", "The validator's (optional) details");
  h.Flags.AddString(FlagIdentity, "", "The (optional) identity signature (ex. UPort or Keybase)");
  const auto& s = Sets();
  h.Flags.AddFlagSet(s.FsCommissionCreate);
  h.Flags.AddFlagSet(s.FsMinSelfDelegation);
  h.Flags.AddFlagSet(s.FsAmount);
  h.Flags.AddFlagSet(s.FsPk);
  h.NodeIDFlag = FlagNodeID;
  h.PubkeyFlag = FlagPubKey;
  h.AmountFlag = FlagAmount;
  h.DefaultsDesc = fmt::format(
      "\n\tdelegation amount:           {}\n\tcommission rate:             {}\n\tcommission max rate:         {}"
      "\n\tcommission max change rate:  {}\n\tminimum self delegation:     {}\n",
      defaultAmount(), defaultCommissionRate, defaultCommissionMaxRate, defaultCommissionMaxChangeRate,
      defaultMinSelfDelegation);
  return h;
}

void PrepareFlagsForTxCreateValidator(const engine::config::Config& config, const std::string& nodeID,
                                      const std::string& chainID, const engine::crypto::PubKey& valPubKey) {
  auto& reg = flags::Settings();
  const std::string ip = reg.GetString(FlagIP);
  if (ip.empty()) std::cerr << "couldn't retrieve an external IP; the tx's memo field will be unset";
  const std::string website = reg.GetString(FlagWebsite);
  const std::string securityContact = reg.GetString(FlagSecurityContact);
  const std::string details = reg.GetString(FlagDetails);
  const std::string identity = reg.GetString(FlagIdentity);

  reg.Set(flags::FlagChainID, chainID);
  reg.Set(flags::FlagFrom, reg.GetString(flags::FlagName));
  reg.Set(FlagNodeID, nodeID);
  reg.Set(FlagIP, ip);
  // A key the bech32 form cannot carry leaves the flag empty; the message builder then reports it.
  reg.Set(FlagPubKey, ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeConsPub, valPubKey).value_or(""));
  reg.Set(FlagMoniker, config.Moniker);
  reg.Set(FlagWebsite, website);
  reg.Set(FlagSecurityContact, securityContact);
  reg.Set(FlagDetails, details);
  reg.Set(FlagIdentity, identity);
  if (config.Moniker.empty()) reg.Set(FlagMoniker, reg.GetString(flags::FlagName));

  const std::pair<const char*, std::string> defaults[] = {
      {FlagAmount, defaultAmount()},
      {FlagCommissionRate, defaultCommissionRate},
      {FlagCommissionMaxRate, defaultCommissionMaxRate},
      {FlagCommissionMaxChangeRate, defaultCommissionMaxChangeRate},
      {FlagMinSelfDelegation, defaultMinSelfDelegation},
  };
  for (const auto& [name, value] : defaults) {
    if (reg.GetString(name).empty()) reg.Set(name, value);
  }
}

Result<CreateValidatorBuild> BuildCreateValidatorMsg(const CLIContext& cliCtx, const auth::types::TxBuilder& txBldr) {
  auto amount = ft::ParseCoin(Setting(FlagAmount));
  if (!amount) return std::unexpected(amount.error());
  const auto& from = cliCtx.GetFromAddress();
  const ft::ValAddress valAddr(platform::Bytes(from.Bytes().begin(), from.Bytes().end()));
  auto pk = ft::GetPubKeyFromBech32(ft::Bech32PubKeyTypeConsPub, Setting(FlagPubKey));
  if (!pk) return std::unexpected(pk.error());
  auto commission =
      buildCommissionRates(Setting(FlagCommissionRate), Setting(FlagCommissionMaxRate), Setting(FlagCommissionMaxChangeRate));
  if (!commission) return std::unexpected(commission.error());
  auto [minSelf, ok] = ft::Int::NewIntFromString(Setting(FlagMinSelfDelegation));
  if (!ok) return Err(st::ErrMinSelfDelegationInvalid);

  CreateValidatorBuild out{txBldr, st::NewMsgCreateValidator(valAddr, *pk, *amount, DescriptionFromSettings(),
                                                             *commission, minSelf)};
  const std::string nodeID = Setting(FlagNodeID);
  const std::string ip = Setting(FlagIP);
  if (flags::Settings().GetBool(flags::FlagGenerateOnly) && !nodeID.empty() && !ip.empty()) {
    out.builder = out.builder.WithMemo(fmt::format("{}@{}:26656", nodeID, ip));
  }
  return out;
}

Result<st::CommissionRates> buildCommissionRates(const std::string& rateStr, const std::string& maxRateStr,
                                                 const std::string& maxChangeRateStr) {
  if (rateStr.empty() || maxRateStr.empty() || maxChangeRateStr.empty()) {
    return Err("must specify all validator commission parameters");
  }
  auto rate = ft::Dec::NewDecFromStr(rateStr);
  if (!rate) return std::unexpected(rate.error());
  auto maxRate = ft::Dec::NewDecFromStr(maxRateStr);
  if (!maxRate) return std::unexpected(maxRate.error());
  auto maxChangeRate = ft::Dec::NewDecFromStr(maxChangeRateStr);
  if (!maxChangeRate) return std::unexpected(maxChangeRate.error());
  return st::CommissionRates{*rate, *maxRate, *maxChangeRate};
}

}  // namespace framework::x::staking::client::cli
