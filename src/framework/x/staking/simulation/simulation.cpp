#include "framework/x/staking/simulation/simulation.h"

#include <cstdio>

#include <fmt/format.h>

#include "framework/codec/codec.h"
#include "framework/types/address.h"
#include "framework/x/staking/keeper/random_validator.h"
#include "framework/x/staking/types/genesis.h"
#include "framework/x/staking/types/keys.h"
#include "framework/x/staking/types/msgs.h"

namespace framework::x::staking::simulation {

namespace ft = framework::types;
using ft::Dec;
using ft::Int;
using platform::Err;
using platform::Result;
using Out = std::pair<sim::OperationMsg, std::vector<sim::FutureOperation>>;

namespace {

// Both values decoded as T; an empty value reads as the empty record when `emptyIsRecord`.
template <class T>
Result<std::string> DecodePair(const platform::amino::Codec& cdc, const sim::KVPair& kvA, const sim::KVPair& kvB,
                               bool emptyIsRecord = false) {
  T a{}, b{};
  for (auto [kv, out] : {std::pair{&kvA, &a}, std::pair{&kvB, &b}}) {
    if (emptyIsRecord && kv->Value.empty()) continue;
    if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kv->Value, *out); !d) return std::unexpected(d.error());
  }
  return fmt::format("{}\n{}", a.String(), b.String());
}

ft::ValAddress AsVal(const ft::AccAddress& a) {
  const auto b = a.Bytes();
  return ft::ValAddress(platform::Bytes(b.begin(), b.end()));
}
ft::AccAddress AsAcc(const ft::ValAddress& v) {
  const auto b = v.Bytes();
  return ft::AccAddress(platform::Bytes(b.begin(), b.end()));
}

types::Description RandomDescription(sim::Rand& r) {
  types::Description d;
  d.Moniker = sim::RandStringOfLength(r, 10);
  d.Identity = sim::RandStringOfLength(r, 10);
  d.Website = sim::RandStringOfLength(r, 10);
  d.SecurityContact = sim::RandStringOfLength(r, 10);
  d.Details = sim::RandStringOfLength(r, 10);
  return d;
}

// The fees of a transaction that moves `moved` out of the signer: drawn from what is left when
// nothing goes negative, else none.
Result<ft::Coins> FeesAfter(sim::Rand& r, const ft::Context& ctx, const ft::Coins& spendable, const ft::Coins& moved) {
  auto [left, negative] = spendable.SafeSub(moved);
  if (negative) return ft::Coins{};
  return sim::RandomFees(r, ctx, left);
}

// Signs the one message with the signer's key over its stored account number and sequence and
// delivers it; the success record, or the delivery's error.
Result<Out> Deliver(baseapp::BaseApp& app, const std::string& chainID, const auth::types::AccountPtr& account,
                    const sim::Account& signer, std::shared_ptr<ft::Msg> msg, ft::Coins fees) {
  auto tx = sim::GenTx({msg}, std::move(fees), sim::DefaultGenTxGas, chainID, {account->GetAccountNumber()},
                       {account->GetSequence()}, {signer.PrivKey});
  auto res = app.Deliver(std::make_shared<auth::types::StdTx>(std::move(tx)));
  if (res.err) return std::unexpected(*res.err);
  return Out{sim::NewOperationMsg(*msg, true, ""), {}};
}

Out Skip() { return Out{sim::NoOpMsg(types::ModuleName), {}}; }

}  // namespace

Result<std::string> DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA, const sim::KVPair& kvB) {
  const uint8_t prefix = kvA.Key.empty() ? 0 : kvA.Key[0];
  switch (prefix) {
    case types::LastTotalPowerKey: {
      Int a, b;
      if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kvA.Value, a); !d) return std::unexpected(d.error());
      if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kvB.Value, b); !d) return std::unexpected(d.error());
      return fmt::format("{}\n{}", a.String(), b.String());
    }
    case types::ValidatorsKey:
      return DecodePair<types::Validator>(cdc, kvA, kvB);
    case types::LastValidatorPowerKey:
    case types::ValidatorsByConsAddrKey:
    case types::ValidatorsByPowerIndexKey:
      return fmt::format("{}\n{}", ft::ValAddress(kvA.Value).String(), ft::ValAddress(kvB.Value).String());
    case types::DelegationKey:
      return DecodePair<types::Delegation>(cdc, kvA, kvB);
    case types::UnbondingDelegationKey:
      return DecodePair<types::UnbondingDelegation>(cdc, kvA, kvB);
    case types::UnbondingDelegationByValIndexKey:
      return DecodePair<types::UnbondingDelegation>(cdc, kvA, kvB, /*emptyIsRecord=*/true);
    case types::RedelegationKey:
      return DecodePair<types::Redelegation>(cdc, kvA, kvB);
    case types::RedelegationByValSrcIndexKey:
      return DecodePair<types::Redelegation>(cdc, kvA, kvB, /*emptyIsRecord=*/true);
    default:
      return Err(fmt::format("invalid staking key prefix {:02X}", prefix));
  }
}

int64_t GenUnbondingTime(sim::Rand& r) { return (int64_t{r.Intn(518'340)} + 60) * 1'000'000'000; }

uint16_t GenMaxValidators(sim::Rand& r) { return static_cast<uint16_t>(r.Intn(250) + 1); }

Result<void> RandomizedGenState(sim::SimulationState& simState) {
  if (simState.NumBonded < 0 || static_cast<size_t>(simState.NumBonded) > simState.Accounts.size()) {
    return Err(fmt::format("number of bonded accounts {} exceeds the {} simulation accounts", simState.NumBonded,
                           simState.Accounts.size()));
  }
  sim::Rand& r = *simState.Rand;
  const auto& cdc = *simState.Cdc;
  int64_t unbondTime = 0;
  uint16_t maxValidators = 0;
  simState.AppParams.GetOrGenerate(cdc, "unbonding_time", unbondTime, r,
                                   [&](sim::Rand& rr) { unbondTime = GenUnbondingTime(rr); });
  simState.AppParams.GetOrGenerate(cdc, "max_validators", maxValidators, r,
                                   [&](sim::Rand& rr) { maxValidators = GenMaxValidators(rr); });
  simState.UnbondTime = unbondTime;

  const auto params = types::NewParams(unbondTime, maxValidators, 7, 3, types::DefaultBondDenom);
  const Int stake = Int::NewInt(simState.InitialStake);
  std::vector<types::Validator> validators;
  std::vector<types::Delegation> delegations;
  for (int64_t i = 0; i < simState.NumBonded; ++i) {
    const auto& acc = simState.Accounts[static_cast<size_t>(i)];
    const ft::ValAddress valAddr = AsVal(acc.Address);
    const Dec maxCommission = Dec::NewDecWithPrec(r.Intn(99) + 1, 2);
    const Dec rate = sim::RandomDecAmount(r, maxCommission);
    const Dec maxChange = sim::RandomDecAmount(r, maxCommission);
    auto validator = types::NewValidator(valAddr, acc.PubKey, types::Description{});
    validator.Tokens = stake;
    validator.DelegatorShares = Dec::NewDecFromInt(stake);
    validator.Commission = types::NewCommission(rate, maxCommission, maxChange);
    validators.push_back(std::move(validator));
    delegations.push_back(types::NewDelegation(acc.Address, valAddr, Dec::NewDecFromInt(stake)));
  }
  auto gs = types::NewGenesisState(params, std::move(validators), std::move(delegations));

  auto shown = framework::codec::MarshalJSONIndent(cdc, gs.Params);
  if (!shown) return std::unexpected(shown.error());
  std::printf("Selected randomly generated staking parameters:\n%s\n", shown->c_str());
  auto bz = cdc.MarshalJSON(gs);
  if (!bz) return std::unexpected(bz.error());
  (*simState.GenState)[types::ModuleName] = *bz;
  return {};
}

std::vector<sim::WeightedOperation> WeightedOperations(const sim::AppParams& appParams, const platform::amino::Codec& cdc,
                                                       const auth::keeper::AccountKeeper& ak,
                                                       std::shared_ptr<const keeper::Keeper> k) {
  sim::Rand unused(0);
  auto weight = [&](const char* key, int def) {
    int w = 0;
    appParams.GetOrGenerate(cdc, key, w, unused, [&](sim::Rand&) { w = def; });
    return w;
  };
  return {
      {weight(OpWeightMsgCreateValidator, 100), SimulateMsgCreateValidator(ak, k)},
      {weight(OpWeightMsgEditValidator, 5), SimulateMsgEditValidator(ak, k)},
      {weight(OpWeightMsgDelegate, 100), SimulateMsgDelegate(ak, k)},
      {weight(OpWeightMsgUndelegate, 100), SimulateMsgUndelegate(ak, k)},
      {weight(OpWeightMsgBeginRedelegate, 100), SimulateMsgBeginRedelegate(ak, k)},
  };
}

sim::Operation SimulateMsgCreateValidator(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k) {
  return [ak, k](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                 const std::string& chainID) -> Result<Out> {
    const sim::Account& simAccount = sim::RandomAcc(r, accs);
    const ft::ValAddress address = AsVal(simAccount.Address);
    if (k->GetValidator(ctx, address)) return Skip();
    const std::string denom = k->GetParams(ctx).BondDenom;
    auto account = ak.GetAccount(ctx, simAccount.Address);
    if (!account) return Skip();
    const Int balance = account->GetCoins().AmountOf(denom);
    if (!balance.IsPositive()) return Skip();
    auto amount = sim::RandPositiveInt(r, balance);
    if (!amount) return std::unexpected(amount.error());
    const ft::Coin selfDelegation = ft::NewCoin(denom, *amount);
    auto fees = FeesAfter(r, ctx, account->SpendableCoins(ctx.BlockTime()), ft::Coins{selfDelegation});
    if (!fees) return std::unexpected(fees.error());
    auto description = RandomDescription(r);
    const Dec maxCommission = Dec::NewDecWithPrec(r.Intn(100), 2);
    const Dec rate = sim::RandomDecAmount(r, maxCommission);
    const Dec maxChange = sim::RandomDecAmount(r, maxCommission);
    auto msg = std::make_shared<types::MsgCreateValidator>(types::NewMsgCreateValidator(
        address, simAccount.PubKey, selfDelegation, std::move(description),
        types::CommissionRates{rate, maxCommission, maxChange}, Int::OneInt()));
    return Deliver(app, chainID, account, simAccount, msg, std::move(*fees));
  };
}

sim::Operation SimulateMsgEditValidator(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k) {
  return [ak, k](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                 const std::string& chainID) -> Result<Out> {
    if (k->GetAllValidators(ctx).empty()) return Skip();
    auto validator = keeper::RandomValidator(r, *k, ctx);
    if (!validator) return Skip();
    const Dec newRate = sim::RandomDecAmount(r, validator->Commission.Rates.MaxRate);
    const auto now = ctx.BlockHeader().Time;
    if (!validator->Commission.ValidateNewRate(newRate, types::Time::Unix(now.seconds, now.nanos))) return Skip();
    const ft::ValAddress op = validator->GetOperator();
    auto [simAccount, found] = sim::FindAccount(accs, AsAcc(op));
    if (!found) return Err(fmt::format("validator {} not found", op.String()));
    auto account = ak.GetAccount(ctx, simAccount.Address);
    if (!account) return Err(fmt::format("validator {} not found", op.String()));
    auto fees = sim::RandomFees(r, ctx, account->SpendableCoins(ctx.BlockTime()));
    if (!fees) return std::unexpected(fees.error());
    auto msg = std::make_shared<types::MsgEditValidator>(
        types::NewMsgEditValidator(op, RandomDescription(r), newRate, std::nullopt));
    return Deliver(app, chainID, account, simAccount, msg, std::move(*fees));
  };
}

sim::Operation SimulateMsgDelegate(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k) {
  return [ak, k](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                 const std::string& chainID) -> Result<Out> {
    const std::string denom = k->GetParams(ctx).BondDenom;
    if (k->GetAllValidators(ctx).empty()) return Skip();
    const sim::Account& simAccount = sim::RandomAcc(r, accs);
    auto validator = keeper::RandomValidator(r, *k, ctx);
    if (!validator) return Skip();
    if (validator->InvalidExRate()) return Skip();
    auto account = ak.GetAccount(ctx, simAccount.Address);
    if (!account) return Skip();
    const Int balance = account->GetCoins().AmountOf(denom);
    if (!balance.IsPositive()) return Skip();
    auto amount = sim::RandPositiveInt(r, balance);
    if (!amount) return std::unexpected(amount.error());
    const ft::Coin bond = ft::NewCoin(denom, *amount);
    auto fees = FeesAfter(r, ctx, account->SpendableCoins(ctx.BlockTime()), ft::Coins{bond});
    if (!fees) return std::unexpected(fees.error());
    auto msg = std::make_shared<types::MsgDelegate>(
        types::NewMsgDelegate(simAccount.Address, validator->GetOperator(), bond));
    return Deliver(app, chainID, account, simAccount, msg, std::move(*fees));
  };
}

sim::Operation SimulateMsgUndelegate(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k) {
  return [ak, k](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                 const std::string& chainID) -> Result<Out> {
    auto validator = keeper::RandomValidator(r, *k, ctx);
    if (!validator) return Skip();
    const ft::ValAddress valAddr = validator->GetOperator();
    const auto delegations = k->GetValidatorDelegations(ctx, valAddr);
    // A validator nobody delegates to has nothing to undelegate.
    if (delegations.empty()) return Skip();
    const auto& delegation = delegations[static_cast<size_t>(r.Intn(static_cast<int>(delegations.size())))];
    const ft::AccAddress delAddr = delegation.GetDelegatorAddr();
    if (k->HasMaxUnbondingDelegationEntries(ctx, delAddr, valAddr)) return Skip();
    const Int totalBond = validator->TokensFromShares(delegation.GetShares()).TruncateInt();
    if (!totalBond.IsPositive()) return Skip();
    auto amount = sim::RandPositiveInt(r, totalBond);
    if (!amount) return std::unexpected(amount.error());
    if (amount->IsZero()) return Skip();
    const ft::Coin coin = ft::NewCoin(k->BondDenom(ctx), *amount);
    auto [simAccount, found] = sim::FindAccount(accs, delAddr);
    if (!found) return Err(fmt::format("delegation addr: {} does not exist in simulation accounts", delAddr.String()));
    auto account = ak.GetAccount(ctx, delAddr);
    if (!account) return Skip();
    auto fees = sim::RandomFees(r, ctx, account->SpendableCoins(ctx.BlockTime()));
    if (!fees) return std::unexpected(fees.error());
    auto msg = std::make_shared<types::MsgUndelegate>(types::NewMsgUndelegate(delAddr, valAddr, coin));
    return Deliver(app, chainID, account, simAccount, msg, std::move(*fees));
  };
}

sim::Operation SimulateMsgBeginRedelegate(const auth::keeper::AccountKeeper& ak,
                                          std::shared_ptr<const keeper::Keeper> k) {
  return [ak, k](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                 const std::string& chainID) -> Result<Out> {
    auto srcVal = keeper::RandomValidator(r, *k, ctx);
    if (!srcVal) return Skip();
    const ft::ValAddress srcAddr = srcVal->GetOperator();
    const auto delegations = k->GetValidatorDelegations(ctx, srcAddr);
    // A validator nobody delegates to has nothing to redelegate.
    if (delegations.empty()) return Skip();
    const auto& delegation = delegations[static_cast<size_t>(r.Intn(static_cast<int>(delegations.size())))];
    const ft::AccAddress delAddr = delegation.GetDelegatorAddr();
    if (k->HasReceivingRedelegation(ctx, delAddr, srcAddr)) return Skip();
    auto destVal = keeper::RandomValidator(r, *k, ctx);
    if (!destVal) return Skip();
    const ft::ValAddress destAddr = destVal->GetOperator();
    if (srcAddr == destAddr || destVal->InvalidExRate() ||
        k->HasMaxRedelegationEntries(ctx, delAddr, srcAddr, destAddr)) {
      return Skip();
    }
    const Int totalBond = srcVal->TokensFromShares(delegation.GetShares()).TruncateInt();
    if (!totalBond.IsPositive()) return Skip();
    auto amount = sim::RandPositiveInt(r, totalBond);
    if (!amount) return std::unexpected(amount.error());
    if (amount->IsZero()) return Skip();
    auto shares = srcVal->SharesFromTokens(*amount);
    if (!shares) return std::unexpected(shares.error());
    if (srcVal->TokensFromShares(*shares).TruncateInt().IsZero()) return Skip();
    auto [simAccount, found] = sim::FindAccount(accs, delAddr);
    if (!found) return Err(fmt::format("delegation addr: {} does not exist in simulation accounts", delAddr.String()));
    auto account = ak.GetAccount(ctx, delAddr);
    if (!account) return Skip();
    auto fees = sim::RandomFees(r, ctx, account->SpendableCoins(ctx.BlockTime()));
    if (!fees) return std::unexpected(fees.error());
    auto msg = std::make_shared<types::MsgBeginRedelegate>(
        types::NewMsgBeginRedelegate(delAddr, srcAddr, destAddr, ft::NewCoin(k->BondDenom(ctx), *amount)));
    return Deliver(app, chainID, account, simAccount, msg, std::move(*fees));
  };
}

std::vector<sim::ParamChange> ParamChanges(sim::Rand&) {
  return {
      sim::NewSimParamChange(types::ModuleName, types::KeyMaxValidators,
                             [](sim::Rand& r) { return fmt::format("{}", GenMaxValidators(r)); }),
      sim::NewSimParamChange(types::ModuleName, types::KeyUnbondingTime,
                             [](sim::Rand& r) { return fmt::format("\"{}\"", GenUnbondingTime(r)); }),
  };
}

}  // namespace framework::x::staking::simulation
