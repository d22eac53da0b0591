#include "framework/x/distribution/simulation/simulation.h"

#include <cstdio>

#include <fmt/format.h>

#include "framework/codec/codec.h"
#include "framework/types/address.h"
#include "framework/x/distribution/genesis.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/distribution/types/proposal.h"
#include "framework/x/distribution/types/types.h"
#include "framework/x/staking/keeper/random_validator.h"

namespace framework::x::distribution::simulation {

namespace ft = framework::types;
using ft::Dec;
using platform::Err;
using platform::Result;
using Out = std::pair<sim::OperationMsg, std::vector<sim::FutureOperation>>;

namespace {

// Both values through the store's decoder (which raises on bad bytes) and printed.
template <class Decode, class Print>
Result<std::string> DecodePair(const sim::KVPair& kvA, const sim::KVPair& kvB, Decode decode, Print print) {
  try {
    return fmt::format("{}\n{}", print(decode(kvA.Value)), print(decode(kvB.Value)));
  } catch (const platform::ErrorPanic& e) {
    return std::unexpected(e.error());
  } catch (const platform::Panic& e) {
    return Err(e.what());
  }
}

ft::AccAddress AsAcc(const ft::ValAddress& v) {
  const auto b = v.Bytes();
  return ft::AccAddress(platform::Bytes(b.begin(), b.end()));
}

Out Skip() { return Out{sim::NoOpMsg(types::ModuleName), {}}; }

Result<Out> Deliver(sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::string& chainID,
                    const auth::keeper::AccountKeeper& ak, const sim::Account& signer, std::shared_ptr<ft::Msg> msg,
                    const ft::Coins* moved = nullptr) {
  auto account = ak.GetAccount(ctx, signer.Address);
  if (!account) return Err(fmt::format("account {} does not exist", signer.Address.String()));
  const ft::Coins spendable = account->SpendableCoins(ctx.BlockTime());
  ft::Coins fees;
  if (moved) {
    auto [left, negative] = spendable.SafeSub(*moved);
    if (!negative) {
      auto f = sim::RandomFees(r, ctx, left);
      if (!f) return std::unexpected(f.error());
      fees = *f;
    }
  } else {
    auto f = sim::RandomFees(r, ctx, spendable);
    if (!f) return std::unexpected(f.error());
    fees = *f;
  }
  auto tx = sim::GenTx({msg}, fees, sim::DefaultGenTxGas, chainID, {account->GetAccountNumber()},
                       {account->GetSequence()}, {signer.PrivKey});
  auto res = app.Deliver(std::make_shared<auth::types::StdTx>(std::move(tx)));
  if (res.err) return std::unexpected(*res.err);
  return Out{sim::NewOperationMsg(*msg, true, ""), {}};
}

Dec GenReward(sim::Rand& r) { return Dec::NewDecWithPrec(1, 2).Add(Dec::NewDecWithPrec(r.Intn(30), 2)); }

}  // namespace

Result<std::string> DecodeStore(const platform::amino::Codec&, const sim::KVPair& kvA, const sim::KVPair& kvB) {
  const uint8_t prefix = kvA.Key.empty() ? 0 : kvA.Key[0];
  auto decCoins = [](const ft::DecCoins& c) { return c.String(); };
  switch (prefix) {
    case types::FeePoolKey:
      return DecodePair(kvA, kvB, types::DecodeFeePool,
                        [](const types::FeePool& p) { return "community_pool: " + p.CommunityPool.String(); });
    case types::ProposerKey:
      return fmt::format("{}\n{}", ft::ConsAddress(kvA.Value).String(), ft::ConsAddress(kvB.Value).String());
    case types::ValidatorOutstandingRewardsPrefix:
    case types::ValidatorAccumulatedCommissionPrefix:
      return DecodePair(kvA, kvB, types::DecodeDecCoins, decCoins);
    case types::DelegatorWithdrawAddrPrefix:
      return fmt::format("{}\n{}", ft::AccAddress(kvA.Value).String(), ft::AccAddress(kvB.Value).String());
    case types::DelegatorStartingInfoPrefix:
      return DecodePair(kvA, kvB, types::DecodeStartingInfo, [](const types::DelegatorStartingInfo& s) {
        return fmt::format("previous_period: {} stake: {} creation_height: {}", s.PreviousPeriod, s.Stake.String(),
                           s.Height);
      });
    case types::ValidatorHistoricalRewardsPrefix:
      return DecodePair(kvA, kvB, types::DecodeHistorical, [](const types::ValidatorHistoricalRewards& h) {
        return fmt::format("cumulative_reward_ratio: {} reference_count: {}", h.CumulativeRewardRatio.String(),
                           h.ReferenceCount);
      });
    case types::ValidatorCurrentRewardsPrefix:
      return DecodePair(kvA, kvB, types::DecodeCurrent, [](const types::ValidatorCurrentRewards& c) {
        return fmt::format("rewards: {} period: {}", c.Rewards.String(), c.Period);
      });
    case types::ValidatorSlashEventPrefix:
      return DecodePair(kvA, kvB, types::DecodeSlashEvent, [](const types::ValidatorSlashEvent& e) { return e.String(); });
    default:
      return Err(fmt::format("invalid distribution key prefix {:02X}", prefix));
  }
}

Dec GenCommunityTax(sim::Rand& r) { return GenReward(r); }
Dec GenBaseProposerReward(sim::Rand& r) { return GenReward(r); }
Dec GenBonusProposerReward(sim::Rand& r) { return GenReward(r); }
bool GenWithdrawEnabled(sim::Rand& r) { return r.Int63n(101) <= 95; }

Result<void> RandomizedGenState(sim::SimulationState& simState) {
  if (simState.Accounts.empty()) return Err("a distribution genesis needs a simulation account for the community account");
  sim::Rand& r = *simState.Rand;
  const auto& cdc = *simState.Cdc;
  Dec communityTax, baseProposerReward, bonusProposerReward;
  bool withdrawEnabled = false;
  simState.AppParams.GetOrGenerate(cdc, "community_tax", communityTax, r,
                                   [&](sim::Rand& rr) { communityTax = GenCommunityTax(rr); });
  simState.AppParams.GetOrGenerate(cdc, "base_proposer_reward", baseProposerReward, r,
                                   [&](sim::Rand& rr) { baseProposerReward = GenBaseProposerReward(rr); });
  simState.AppParams.GetOrGenerate(cdc, "bonus_proposer_reward", bonusProposerReward, r,
                                   [&](sim::Rand& rr) { bonusProposerReward = GenBonusProposerReward(rr); });
  simState.AppParams.GetOrGenerate(cdc, "withdraw_enabled", withdrawEnabled, r,
                                   [&](sim::Rand& rr) { withdrawEnabled = GenWithdrawEnabled(rr); });

  GenesisState gs;
  gs.Params.CommunityTax = communityTax;
  // The store refuses an empty community account, so the genesis names one the run knows.
  gs.Params.CommunityAccount = simState.Accounts.front().Address.String();
  gs.Params.BaseProposerReward = baseProposerReward;
  gs.Params.BonusProposerReward = bonusProposerReward;
  gs.Params.WithdrawAddrEnabled = withdrawEnabled;
  gs.FeePool.CommunityPool = {};

  auto shown = framework::codec::MarshalJSONIndent(cdc, gs);
  if (!shown) return std::unexpected(shown.error());
  std::printf("Selected randomly generated distribution parameters:\n%s\n", shown->c_str());
  auto bz = cdc.MarshalJSON(gs);
  if (!bz) return std::unexpected(bz.error());
  (*simState.GenState)[types::ModuleName] = *bz;
  return {};
}

std::vector<sim::WeightedOperation> WeightedOperations(const sim::AppParams& appParams, const platform::amino::Codec& cdc,
                                                       const auth::keeper::AccountKeeper& ak,
                                                       std::shared_ptr<const keeper::Keeper> k,
                                                       std::shared_ptr<const staking::keeper::Keeper> sk) {
  sim::Rand unused(0);
  auto weight = [&](const char* key) {
    int w = 0;
    appParams.GetOrGenerate(cdc, key, w, unused, [&](sim::Rand&) { w = 50; });
    return w;
  };
  return {
      {weight(OpWeightMsgSetWithdrawAddress), SimulateMsgSetWithdrawAddress(ak, k)},
      {weight(OpWeightMsgWithdrawDelegationReward), SimulateMsgWithdrawDelegatorReward(ak, sk)},
      {weight(OpWeightMsgWithdrawValidatorCommission), SimulateMsgWithdrawValidatorCommission(ak, k, sk)},
      {weight(OpWeightMsgFundCommunityPool), SimulateMsgFundCommunityPool(ak)},
  };
}

sim::Operation SimulateMsgSetWithdrawAddress(const auth::keeper::AccountKeeper& ak,
                                             std::shared_ptr<const keeper::Keeper> k) {
  return [ak, k](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                 const std::string& chainID) -> Result<Out> {
    if (!k->GetWithdrawAddrEnabled(ctx)) return Skip();
    const sim::Account& signer = sim::RandomAcc(r, accs);
    const sim::Account& target = sim::RandomAcc(r, accs);
    auto msg = std::make_shared<types::MsgSetWithdrawAddress>();
    msg->DelegatorAddress = signer.Address;
    msg->WithdrawAddress = target.Address;
    return Deliver(r, app, ctx, chainID, ak, signer, msg);
  };
}

sim::Operation SimulateMsgWithdrawDelegatorReward(const auth::keeper::AccountKeeper& ak,
                                                  std::shared_ptr<const staking::keeper::Keeper> sk) {
  return [ak, sk](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                  const std::string& chainID) -> Result<Out> {
    const sim::Account& signer = sim::RandomAcc(r, accs);
    const auto delegations = sk->GetAllDelegatorDelegations(ctx, signer.Address);
    if (delegations.empty()) return Skip();
    const auto& delegation = delegations[static_cast<size_t>(r.Intn(static_cast<int>(delegations.size())))];
    const ft::ValAddress valAddr = delegation.GetValidatorAddr();
    auto validator = sk->GetValidator(ctx, valAddr);
    if (!validator) return Err(fmt::format("validator {} not found", valAddr.String()));
    auto msg = std::make_shared<types::MsgWithdrawDelegatorReward>();
    msg->DelegatorAddress = signer.Address;
    msg->ValidatorAddress = validator->GetOperator();
    return Deliver(r, app, ctx, chainID, ak, signer, msg);
  };
}

sim::Operation SimulateMsgWithdrawValidatorCommission(const auth::keeper::AccountKeeper& ak,
                                                      std::shared_ptr<const keeper::Keeper> k,
                                                      std::shared_ptr<const staking::keeper::Keeper> sk) {
  return [ak, k, sk](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx,
                     const std::vector<sim::Account>& accs, const std::string& chainID) -> Result<Out> {
    auto validator = staking::keeper::RandomValidator(r, *sk, ctx);
    if (!validator) return Skip();
    const ft::ValAddress op = validator->GetOperator();
    if (k->GetValidatorAccumulatedCommission(ctx, op).IsZero()) return Skip();
    auto [signer, found] = sim::FindAccount(accs, AsAcc(op));
    if (!found) return Err(fmt::format("validator {} not found", op.String()));
    auto msg = std::make_shared<types::MsgWithdrawValidatorCommission>();
    msg->ValidatorAddress = op;
    return Deliver(r, app, ctx, chainID, ak, signer, msg);
  };
}

sim::Operation SimulateMsgFundCommunityPool(const auth::keeper::AccountKeeper& ak) {
  return [ak](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
              const std::string& chainID) -> Result<Out> {
    const sim::Account& funder = sim::RandomAcc(r, accs);
    auto account = ak.GetAccount(ctx, funder.Address);
    if (!account) return Skip();
    const ft::Coins amount = sim::RandSubsetCoins(r, account->SpendableCoins(ctx.BlockTime()));
    if (amount.empty()) return Skip();
    auto msg = std::make_shared<types::MsgFundCommunityPool>();
    msg->Amount = amount;
    msg->Depositor = funder.Address;
    return Deliver(r, app, ctx, chainID, ak, funder, msg, &amount);
  };
}

std::vector<sim::ParamChange> ParamChanges(sim::Rand&) {
  return {
      sim::NewSimParamChange(types::ModuleName, types::ParamStoreKeyCommunityTax,
                             [](sim::Rand& r) { return fmt::format("\"{}\"", GenCommunityTax(r).String()); }),
      sim::NewSimParamChange(types::ModuleName, types::ParamStoreKeyBaseProposerReward,
                             [](sim::Rand& r) { return fmt::format("\"{}\"", GenBaseProposerReward(r).String()); }),
      sim::NewSimParamChange(types::ModuleName, types::ParamStoreKeyBonusProposerReward,
                             [](sim::Rand& r) { return fmt::format("\"{}\"", GenBonusProposerReward(r).String()); }),
  };
}

sim::ContentSimulatorFn SimulateCommunityPoolSpendProposalContent(std::shared_ptr<const keeper::Keeper> k) {
  return [k](sim::Rand& r, const ft::Context& ctx,
             const std::vector<sim::Account>& accs) -> std::shared_ptr<const gov::types::Content> {
    const sim::Account& recipient = sim::RandomAcc(r, accs);
    const auto balance = k->GetFeePool(ctx).CommunityPool;
    if (balance.empty()) return nullptr;
    const auto& entry = balance[static_cast<size_t>(r.Intn(static_cast<int>(balance.size())))];
    auto amount = sim::RandPositiveInt(r, entry.Amount.TruncateInt());
    if (!amount) return nullptr;
    std::string title = sim::RandStringOfLength(r, 10);
    std::string description = sim::RandStringOfLength(r, 100);
    return std::make_shared<types::CommunityPoolSpendProposal>(types::NewCommunityPoolSpendProposal(
        std::move(title), std::move(description), recipient.Address,
        ft::NewCoins({ft::NewCoin(entry.Denom, *amount)})));
  };
}

}  // namespace framework::x::distribution::simulation
